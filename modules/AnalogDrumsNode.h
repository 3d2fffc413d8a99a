#pragma once
// Module "drums": a ten-pad drum machine. Each pad plays a synthesised voice (DrumVoices.h) or a
// loaded one-shot sample; pads are played by the node's own step pattern locked to the transport
// (with swing), by MIDI notes when the pattern is off, and always by trigger requests. The pad mix
// passes a tone tilt, a drive stage and a level before the base output stage.
//
// Threads: applyModuleDesc, applyParams, requestPadTrigger and the sample operations run on the
// message thread and write atomics, or publish a new pattern or sample set through a PendingSlot.
// processBlock (audio thread) takes the newest pattern and sample set with one try per block and
// keeps what it has on a miss; it owns the voices, the sample players and the mix state.

#include "engine/PendingSlot.h"
#include "modules/DrumVoices.h"
#include "modules/KnobTable.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace tolva::kavel
{

class AnalogDrumsNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"swing", 0.14f}, // odd steps move late by up to 0.44 of a sixteenth
        {"tone", 0.55f},  // darker below 0.46, brighter above 0.56
        {"drive", 0.24f}, // saturation of the mix
        {"level", 0.84f}, // output level
    }};
    enum Knob
    {
        swingKnob,
        toneKnob,
        driveKnob,
        levelKnob
    };

    static constexpr int maxPads = 10;
    static constexpr int maxSteps = 64;
    static constexpr float hitVelocity = 0.76f;
    static constexpr float accentVelocity = 0.98f;

    /** A one-shot pad sample: immutable once published, shared by the loader and the players. */
    struct SampleData
    {
        std::vector<float> left, right; // normalised; right copies left for mono files
        double sampleRate = 48000.0;
        juce::String name;
        std::array<float, 32> peaks{}; // largest level per thirty-second, 0.04..1
    };

    /** Step values per pad: 0 rest, 1 hit, 2 accent (hats open). */
    struct Pattern
    {
        std::array<std::array<uint8_t, maxSteps>, maxPads> rows{};
    };

    /** The ten published pad samples; an empty pointer is a pad without a sample. */
    struct PadSamples
    {
        std::array<std::shared_ptr<const SampleData>, maxPads> pads;
    };

    struct SamplePlayer
    {
        bool active = false;
        bool reversed = false;
        int32_t startIndex = 0;
        std::shared_ptr<const SampleData> sample;
        double position = 0.0;
        float env = 0.0f;
        float velocity = 0.9f;
    };

    explicit AnalogDrumsNode (TransportContext* ctx);
    ~AnalogDrumsNode() override = default;

    /** Graph, while not processing: silences every voice and player; settings, pattern and samples stay. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread: knobs, kit, pattern switch and length, and (when the record has pads) pads and pattern. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: mute, output gain and the four knobs only. */
    void applyParams (const ModuleDesc& desc, bool forceMute) override;

    /** Any thread: the pad sounds on the next block; one velocity for all pending triggers. */
    void requestPadTrigger (int pad, float velocity) override;

    /** Message thread: up to 6 s of the reader's audio, peak-normalised, becomes the pad's sample and
        sounds once. Takes ownership of reader; false (pad untouched) for a bad pad, no or empty
        reader, 16 frames or fewer, or a failed read. */
    bool takesPadSamples() const override { return true; }
    bool loadPadSample (int pad, juce::AudioFormatReader* reader, const juce::String& name) override;
    /** Message thread: the pad goes back to its synthesised voice. */
    void clearPadSample (int pad) override;
    /** Message thread: samples of the pads after `pad` move down by one; pad 9 is left empty. */
    void removePadSampleSlot (int pad) override;
    /** Message thread: {"step", "pads": [{"loaded", "name", "flash", "peaks"?}]} for the page. */
    juce::var getUiStateJson() const;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;

    std::atomic<int32_t> kit{defaultKit};
    std::atomic<bool> seqEnabled{true};
    std::atomic<int32_t> lengthSteps{16};
    std::atomic<int32_t> padCount{5};
    std::atomic<uint32_t> pendingTriggers{0};
    std::atomic<float> triggerVelocity{0.9f};
    std::atomic<int32_t> currentStep{-1};

    std::array<std::atomic<int32_t>, maxPads> voiceType;
    std::array<std::atomic<float>, maxPads> pitchSt;
    std::array<std::atomic<float>, maxPads> decay;
    std::array<std::atomic<float>, maxPads> pan;
    std::array<std::atomic<float>, maxPads> level;
    std::array<std::atomic<float>, maxPads> sampleStart;
    std::array<std::atomic<bool>, maxPads> reversed;
    std::array<std::atomic<bool>, maxPads> padMuted;
    std::array<std::atomic<bool>, maxPads> padSolo;
    std::array<std::atomic<float>, maxPads> flash;

    /** Message thread: the pattern published last. */
    Pattern patternSnapshot() const;
    /** Message thread: the pad samples published last. */
    PadSamples samplesSnapshot() const;

    /** General MIDI drum note to pad, for padCount pads. */
    static int padForNote (int note, int padCount);

private:
    struct PadBlock;
    struct QueuedHit
    {
        int position;
        int pad;
        float velocity;
        bool open;
    };

    /** Sample references the players let go of, handed back so the message thread frees them.
        Fixed size, one audio-thread writer and one message-thread drainer; a full ring drops in place. */
    struct RetiredSamples
    {
        static constexpr int size = 32;
        std::array<std::shared_ptr<const SampleData>, size> slots;
        std::array<std::atomic<bool>, size> full{};

        /** Audio thread: moves the reference out of `sample` without changing its count. */
        void retire (std::shared_ptr<const SampleData>& sample) noexcept;
        /** Message thread: drops every reference handed back. */
        void drain();
    };

    // Audio thread, all of them.
    void triggerPad (int pad, float velocity, bool open, const PadBlock* pads);
    void fireStep (int step, const PadBlock* pads, int count);
    void locateStep (double sixteenth, float swingAmount, int length);
    float renderSamplePlayer (SamplePlayer& player, const PadBlock& pad, float& sumL, float& sumR);

    PendingSlot<Pattern> patternSlot;
    PendingSlot<PadSamples> sampleSlot;
    std::shared_ptr<Pattern> patternNow;    // audio thread
    std::shared_ptr<PadSamples> samplesNow; // audio thread

    std::array<DrumVoice, maxPads> voices{};
    std::array<SamplePlayer, maxPads> players{};
    mutable RetiredSamples retired;
    juce::Random random;

    bool started = false;
    double stepCounter = 0.0;
    int32_t stepIndex = 0;
    int32_t lastResetCounter = 0;
    float toneLowL = 0.0f, toneLowR = 0.0f, toneShelfL = 0.0f, toneShelfR = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AnalogDrumsNode)
};

} // namespace tolva::kavel
