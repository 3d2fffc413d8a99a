#pragma once
// Module "arp": turns the notes it receives into a pattern (up, down, up-down, in-out, random or
// repeated chords) over one to four octaves, with swing and a latch. Timing follows the tempo but
// not the beat position: a pattern starts when the first key goes down. A short grace after the
// last key is released lets a chord change carry on the running pattern.
//
// Threads: applyModuleDesc/applyParams (message thread) write atomics only. processBlock (audio
// thread) owns the held keys, the latched chord and the pattern state; all of them are fixed-size
// arrays, so nothing is allocated while processing.

#include "modules/Sequencers.h"

#include <array>
#include <atomic>

namespace tolva::kavel
{

class MidiArpeggiatorNode : public NoteGeneratorNode
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"rate", 0.08f},    // step length, a row of stepBeatsTable
        {"octaves", 0.34f}, // 1..4 octaves
        {"gate", 0.62f},    // note length factor 0.1..0.96
        {"swing", 0.1f},    // 0..0.65, times 0.4
    }};
    enum Knob
    {
        rateKnob,
        octavesKnob,
        gateKnob,
        swingKnob
    };

    // Step length by floor(rate x 6), in beats: 1/32, 1/16, dotted 1/16, 1/8, dotted 1/8, 1/4.
    static constexpr std::array<double, 6> stepBeatsTable{0.125, 0.25, 0.375, 0.5, 0.75, 1.0};

    // Record fields: arpMode "up" | "down" | "updown" | "inout" | "rnd" | "chord" (else "up"); arpLatch.
    enum Pattern
    {
        up,
        down,
        upDown,
        inOut,
        randomPattern,
        chord
    };

    /** An ascending set of distinct MIDI notes; fixed size. */
    struct NoteSet
    {
        std::array<int, 128> notes{};
        int size = 0;

        bool contains (int note) const noexcept;
        void insert (int note) noexcept;
        void remove (int note) noexcept;
        void clear() noexcept { size = 0; }
        bool empty() const noexcept { return size == 0; }
    };

    explicit MidiArpeggiatorNode (TransportContext* ctx);
    ~MidiArpeggiatorNode() override = default;

    bool acceptsMidi() const override { return true; }

    /** Audio thread. The output MIDI replaces the incoming; while muted the input passes through. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;
    /** Message thread: mute and knobs only. */
    void applyParams (const ModuleDesc& desc, bool forceMute) override;

    std::atomic<int> pattern{up};
    std::atomic<bool> latch{false};
    std::atomic<bool> unlatchRequested{false};
    /** Last note played; -1 while nothing is held. Read by telemetry. */
    std::atomic<int> currentNote{-1};
    /** Size of the set being played. Read by telemetry. */
    std::atomic<int> heldCount{0};

private:
    // Audio thread, all of them.
    void readInput (const juce::MidiBuffer& midi, bool latchOn) noexcept;
    void restart() noexcept;
    /** Builds the note order of one pattern cycle into `sequence`; returns its size. */
    int buildSequence (const NoteSet& held, int octaves, int patternNow) noexcept;

    std::array<bool, 128> keysDown{};
    NoteSet latchedNotes;
    NoteSet lastHeld;
    NoteSet playing;
    int graceSamples = 0;
    bool wasActive = false;
    float velocity = 0.82f;
    double stepSampleCounter = 1.0e9;
    int stepCounter = 0;
    NoteOffSchedule noteOffs;
    std::array<int, 128 * 4> expanded{};
    std::array<int, 2 * 128 * 4> sequence{}; // up-down walks the expanded list twice
    juce::MidiBuffer generated;
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiArpeggiatorNode)
};

} // namespace tolva::kavel
