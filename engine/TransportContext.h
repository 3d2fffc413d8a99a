#pragma once
// The engine's shared musical state: tempo, play state, beat position, reset counter, spatial and
// glide settings, the current chord and key. One per engine; every node holds a plain pointer.
// Every field is an atomic with sequentially consistent stores: writers are the message thread and
// the audio thread (clock, host block, harmony module); readers sample them at the start of a block.
// Chord and key fields are separate atomics, so a reader may briefly see a new root with old intervals.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace tolva::kavel
{

struct TransportContext
{
    TransportContext();

    std::atomic<double> bpm{88.0};
    std::atomic<bool> playing{false};
    std::atomic<double> beatPosition{0.0};
    std::atomic<int32_t> resetCounter{1};
    std::atomic<bool> spatialEnabled{true};
    std::atomic<float> spatialIntensity{0.72f};
    std::atomic<float> transitionMs{450.0f};
    std::atomic<int32_t> chordRootNote{50};
    std::atomic<int32_t> chordNoteCount{6};
    std::array<std::atomic<int32_t>, 8> chordInterval;
    std::atomic<int32_t> keyPc{2};
    std::array<std::atomic<int32_t>, 7> scalePcs;
};

/** The engine's play head, installed on the graph so nodes and hosted plug-ins see its transport. */
class KavelPlayHead : public juce::AudioPlayHead
{
public:
    explicit KavelPlayHead (TransportContext* ctx) : context (ctx) {}
    ~KavelPlayHead() override = default;

    /** Any thread; always returns a position. */
    juce::Optional<PositionInfo> getPosition() const override;

    /** Samples, quarter notes and the stored transport position return to zero. */
    void rewind();

    TransportContext* context = nullptr;
    std::atomic<int64_t> samplePosition{0};
    std::atomic<double> ppqPosition{0.0};
    std::atomic<double> sampleRate{48000.0};
};

/** Called by the fixed MIDI injector first in every block: (numSamples, sampleRate). Audio thread. */
using TransportClockCallback = std::function<void (int, double)>;

} // namespace tolva::kavel
