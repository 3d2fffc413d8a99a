#pragma once
// Note generators locked to the transport: "stepseq" (a 16-step pattern quantised to the current
// chord, scale or the chromatic scale) and "euclid" (three Euclidean rings), plus the helpers the
// arpeggiator shares with them: the common node base, the note-off schedule, the settings flag,
// the step clock and the pitch-set quantiser. None of them makes sound; every note goes out on
// MIDI channel 1, lasts at least 64 samples, and a repeated note-on is preceded by its note-off.
//
// Threads: applyModuleDesc/applyParams (message thread) write atomics and, under a spin flag, the
// step or lane arrays. processBlock (audio thread) tries that flag once per block and skips the
// block's sequencing when it is busy; it owns the clocks, walkers, schedules and random generator.
// Nothing is allocated while processing.

#include "modules/KnobTable.h"

#include <array>
#include <atomic>

namespace tolva::kavel
{

/** A spin flag guarding a small settings array. The writer spins, the audio thread tries once. */
class SettingsFlag
{
public:
    /** Message thread: 21 immediate attempts, then a yield between further attempts. */
    void lockSpinning() noexcept;
    /** Audio thread: one attempt. */
    bool tryLock() noexcept;
    void unlock() noexcept { flag.store (0, std::memory_order_release); }

private:
    std::atomic<int> flag{0};
};

/** Scheduled note-offs of a node's own notes, by note. Audio thread only; fixed size.
    Every note-on through play() gets exactly one note-off, and a note started again while it
    sounds is first ended at the new note-on's sample. Note-offs that fall inside the block are
    held until endBlock, so a retrigger earlier in the block can still cut them. */
class NoteOffSchedule
{
public:
    static constexpr int minimumLength = 64;

    /** Counts the previous blocks' note-offs down; those due in this block become in-block offs. */
    void beginBlock (int numSamples) noexcept;
    /** Ends (at its own time or at `at`, whichever is earlier) and forgets any scheduled note-off of the note. */
    void endNoteAt (juce::MidiBuffer& midi, int note, int at) noexcept;
    /** Note-on at `at`, note-off after max(length, 64) samples. */
    void play (juce::MidiBuffer& midi, int note, juce::uint8 velocity, int at, int length, int numSamples) noexcept;
    /** Sends every scheduled note-off at `at` and forgets them. */
    void releaseAll (juce::MidiBuffer& midi, int at) noexcept;
    /** Sends the note-offs that fall inside the block. */
    void endBlock (juce::MidiBuffer& midi) noexcept;
    bool anyScheduled() const noexcept;

private:
    // Samples up to and including the note-off, counted from the start of the next block; 0 = none.
    std::array<int, 128> pendingOffSamples{};
    // Position of a note-off inside the current block; -1 = none.
    std::array<int, 128> offInBlock = makeNone();

    static std::array<int, 128> makeNone() noexcept
    {
        std::array<int, 128> a{};
        a.fill (-1);
        return a;
    }
};

/** Base of the three note generators: silent stereo output, MIDI out, the shared prepareToPlay. */
class NoteGeneratorNode : public KavelNodeBase
{
public:
    NoteGeneratorNode (const juce::String& displayName, TransportContext* ctx) : KavelNodeBase (displayName, ctx, false)
    {
    }

    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return true; }
    /** Graph, while not processing: stores the rate (48000 when not positive) and resets nothing else. */
    void prepareToPlay (double newSampleRate, int maximumBlockSize) override;
};

/** Where the step clock stands at a beat position. */
struct StepClockPosition
{
    int index = 0;      // step index within the cycle
    double phase = 0.0; // samples elapsed inside that step
    bool fireNow = true;
};

/** Any thread. Places a swung step grid (pairs of long and short steps) on the beat position.
    swing is the fraction s (0..0.273); one unswung step lasts max(stepBeats x 60 / tempo x rate, 256) samples. */
StepClockPosition computeStepClock (double beatPosition, double stepBeats, double swing, double sampleRate,
                                    double tempo, int length);

/** Audio thread. Maps an offset -12..12 onto the notes of the pitch set between the octaves:
    mode 0 the context's chord, 1 its scale, any other all twelve classes. Returns 21..108. */
int quantizeToPitchSet (const TransportContext& context, int offset, int minOctave, int maxOctave, int mode,
                        int octaveShift);

class StepSequencerNode : public NoteGeneratorNode
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"rate", 0.08f},  // step length, a row of stepBeatsTable
        {"gate", 0.58f},  // note length factor 0.1..0.98
        {"swing", 0.14f}, // 0..0.65, times 0.42
        {"octave", 0.5f}, // -2..2 octaves
    }};
    enum Knob
    {
        rateKnob,
        gateKnob,
        swingKnob,
        octaveKnob
    };

    // Step length by floor(rate x 7), in beats: 1/16, 1/16 triplet, 1/8, 1/8 triplet, dotted 1/8, 1/4, 1/2.
    static constexpr std::array<double, 7> stepBeatsTable{0.25, 1.0 / 6.0, 0.5, 1.0 / 3.0, 0.75, 1.0, 2.0};
    static constexpr int maxSteps = 16;

    // Record fields: seqDir "fwd" | "rev" | "ping" | "rnd" | "drunk"; seqQuantMode "chord" | "scale" | "chrom"
    // (else harmonyLock picks chord or chromatic); seqLength 1..16; seqMinOct 1..6; seqMaxOct seqMinOct..7.
    enum Direction
    {
        forward,
        reverse,
        pingPong,
        randomOrder,
        drunk
    };
    enum QuantMode
    {
        chordQuant,
        scaleQuant,
        chromaticQuant
    };

    explicit StepSequencerNode (TransportContext* ctx);
    ~StepSequencerNode() override = default;

    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread; spins briefly on the steps flag. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;
    /** Message thread: mute and knobs only. */
    void applyParams (const ModuleDesc& desc, bool forceMute) override;

    SettingsFlag stepsLock;
    std::array<SeqStepDesc, maxSteps> steps{};
    std::atomic<int> seqLength{16};
    std::atomic<int> direction{forward};
    std::atomic<int> quantMode{chordQuant};
    std::atomic<int> minOctave{2};
    std::atomic<int> maxOctave{4};
    /** Last step chosen; -1 while stopped. Read by telemetry. */
    std::atomic<int> currentStep{-1};

private:
    // Audio thread, all of them.
    void resetClock() noexcept;
    int chooseStep (int length) noexcept;

    double stepSampleCounter = 0.0;
    int stepCounter = 0;
    int pingPosition = 0, pingDirection = 1;
    int drunkPosition = 0;
    int ratchetsLeft = 0;
    int ratchetNote = 60;
    float ratchetVelocity = 0.8f;
    double ratchetSampleCounter = 0.0;
    double ratchetInterval = 1000.0;
    double ratchetGateScale = 0.93;
    bool running = false;
    int lastResetCounter = 0;
    NoteOffSchedule noteOffs;
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StepSequencerNode)
};

class EuclideanSequencerNode : public NoteGeneratorNode
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"density", 0.78f}, // chance a hit plays, 0.05..1 (0.98 and above: always)
        {"gate", 0.42f},    // note length factor 0.1..0.92
        {"swing", 0.12f},   // 0..0.65, times 0.4
        {"human", 0.35f},   // velocity spread
    }};
    enum Knob
    {
        densityKnob,
        gateKnob,
        swingKnob,
        humanKnob
    };

    static constexpr int numLanes = 3;
    static constexpr std::array<double, 3> divisionBeats{0.25, 0.5, 1.0};
    static constexpr std::array<int, numLanes> laneDrumNote{36, 38, 42};
    static constexpr std::array<int, numLanes> laneOctaveOffset{-1, 0, 1};

    explicit EuclideanSequencerNode (TransportContext* ctx);
    ~EuclideanSequencerNode() override = default;

    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread; spins briefly on the lanes flag. Lanes are copied unclamped. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;
    /** Message thread: adds its own telemetry entries. */
    void writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const override;
    /** Message thread: mute and knobs only. */
    void applyParams (const ModuleDesc& desc, bool forceMute) override;

    /** Any thread: whether step q of a ring with the given steps, hits and rotation is a hit. */
    static bool isHit (int step, int stepCount, int hits, int rotation) noexcept;
    /** Audio thread: the note a hit of the lane plays. */
    static int laneNote (const TransportContext& context, const EuclidLaneDesc& lane, int laneIndex,
                         bool drums) noexcept;

    SettingsFlag lanesLock;
    std::array<EuclidLaneDesc, numLanes> lanes;
    std::atomic<bool> drumMode{false};
    /** Last step of each lane; -1 while stopped. Read by telemetry. */
    std::array<std::atomic<int>, numLanes> laneCurrentStep;

private:
    void resetClocks() noexcept; // audio thread

    std::array<double, numLanes> laneSampleCounter{};
    std::array<int, numLanes> laneCounter{};
    bool running = false;
    int lastResetCounter = 0;
    NoteOffSchedule noteOffs;
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EuclideanSequencerNode)
};

} // namespace tolva::kavel
