#pragma once
// Module "cloud": an ambient pad of slowly swelling sine partials. Notes come from the node's MIDI
// input and, while the transport plays and no MIDI arrived for a while, from the current chord of
// the transport context at a fixed period. The partial sum passes a one-pole tone filter and a
// short modulated stereo delay with cross feedback, then the base output stage.
//
// Threads: applyModuleDesc (message thread) only stores atomics (knobs, mode). processBlock (audio
// thread) reads them once per block and owns the partials, timers, filters, delay lines and the
// random generator. The pool is fixed; the delay lines are sized in prepareToPlay (or once, in the
// first block, when that was skipped), so processing allocates nothing.

#include "modules/KnobTable.h"

#include <array>
#include <atomic>
#include <vector>

namespace tolva::kavel
{

class HarmonicCloudNode : public KavelNodeBase
{
public:
    // Knobs, slot = position; every knob 0..1.
    static constexpr std::array<KnobSpec, 4> knobTable{{
        {"bloom", 0.68f},   // attack and release lengths, delay feedback
        {"shimmer", 0.64f}, // level of the upper partials and harmonics
        {"tone", 0.56f},    // tone filter opening
        {"level", 0.78f},   // partial amplitude
    }};
    enum Knob
    {
        bloomKnob,
        shimmerKnob,
        toneKnob,
        levelKnob
    };

    // Record field cloudMode: "shimmer" | "cloud", anything else (the default "swell") swell.
    enum Mode
    {
        swellMode,
        shimmerMode,
        cloudMode
    };

    static constexpr int numPartials = 32;
    static constexpr double holdSeconds = 4.5;     // MIDI input pauses the auto chord this long
    static constexpr double firstChordTimer = 1.8; // chord timer at construction
    static constexpr float autoChordVelocity = 0.78f;

    struct CloudPartial
    {
        bool active = false;
        double phaseMain = 0.0; // cycle phase 0..1 of the fundamental
        double phaseSub = 0.0;  // advances at half the fundamental rate
        double phaseHarm = 0.0; // advances at twice the fundamental rate
        double frequency = 220.0;
        float age = 0.0f;   // seconds since it began sounding
        float delay = 0.0f; // seconds still to wait before it begins
        float attack = 0.6f;
        float release = 2.0f;
        float amplitude = 0.14f;
        float pan = 0.5f; // 0 left .. 1 right
        float wobblePhase = 0.0f;
        float wobbleRate = 0.35f; // Hz
        int wave = 0;             // 0 body, 1 octave, 2 fourth harmonic
    };

    explicit HarmonicCloudNode (TransportContext* ctx);
    ~HarmonicCloudNode() override = default;

    /** Graph, while not processing: stores the rate, sizes and clears the delay lines. Partials,
        timers and the mode stay as they are. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Message thread. */
    void applyModuleDesc (const ModuleDesc& desc, bool forceMute) override;

    /** Audio thread: takes partials from the pool for one note; b and s are bloom and shimmer. */
    void triggerCloudNote (int note, float velocity, float b, float s, int modeNow);

    /** Audio thread, or any thread while not processing: the partial pool as it stands. */
    const std::array<CloudPartial, numPartials>& getPartials() const noexcept { return partials; }
    /** Samples per delay line; 0 until prepared. */
    int getDelayLength() const noexcept { return (int) delayLeft.size(); }

    std::atomic<int> mode{swellMode};

private:
    CloudPartial& takePartial();
    void triggerAutoChord (int modeNow, float b, float s);

    std::array<CloudPartial, numPartials> partials;
    double chordTimer = firstChordTimer;
    double holdTimer = 0.0;
    float toneLeft = 0.0f, toneRight = 0.0f;
    std::vector<float> delayLeft, delayRight;
    int delayWrite = 0;
    double delayModPhase = 0.0;
    float dampedLeft = 0.0f, dampedRight = 0.0f;
    juce::Random random; // seeded randomly: every run's cloud differs

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HarmonicCloudNode)
};

} // namespace tolva::kavel
