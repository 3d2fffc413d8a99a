/*
 * Turns notes into small groups of sine-based partials and mixes them through a filter and a
 * stereo delay. processBlock drives everything in a fixed order: note-ons and then the chord timer
 * start partials, every active partial is added to the cleared buffer, and the sum passes the tone
 * filter, the delay pair and the output stage. Pitch, envelope times and base pan are fixed when a
 * partial starts, while gains, vibrato and delay settings are recomputed for each block from the
 * current knobs and mode. A mode change therefore recolours partials already sounding but leaves
 * their envelopes alone. The pool, the random generator and the sample rate are shared by the
 * triggering and rendering steps.
 */
#include "modules/HarmonicCloudNode.h"

#include "engine/FastMath.h"
#include "modules/OscillatorMath.h"

#include <cmath>

namespace tolva::kavel
{

using namespace oscmath;

namespace
{
constexpr int minNote = 21;  // 27.5 Hz
constexpr int maxNote = 108; // 4186 Hz

int modeFromName (const juce::String& name)
{
    if (name == "shimmer")
        return HarmonicCloudNode::shimmerMode;
    if (name == "cloud")
        return HarmonicCloudNode::cloudMode;
    return HarmonicCloudNode::swellMode;
}

// Auto chord period per mode, seconds.
constexpr double chordPeriod[] = {2.1, 1.85, 2.4};

// What each mode does once per block; b, s and t are bloom, shimmer and tone.
struct ModeSettings
{
    float tone;        // one-pole coefficient of the tone filter
    float vibrato;     // fraction of the frequency the wobble bends
    float panWobble;   // how far the wobble swings the pan
    float octaveGain;  // gain of wave 1
    float fourthGain;  // gain of wave 2
    float harmonicMix; // level of the doubled phase in wave 0
    double modRate;    // Hz of the delay-time modulation
    double leftBase;   // seconds
    double rightBase;  // seconds
    double modDepth;   // seconds
    float feedback;    // cross feedback of the two delay lines
    float damping;     // one-pole coefficient of the delay taps
    float wet;         // delay mix
};

// The rows are filled by position, so their order must follow the fields of ModeSettings. With
// knobs in 0..1 the feedback peaks at 0.66, 0.72 and 0.30 for shimmer, cloud and swell. It stays
// below 1, so the echoes die away.
ModeSettings settingsFor (int mode, float b, float s, float t)
{
    // Squaring gives finer control at the low end: a knob at 0.5 contributes only 0.25, so the
    // tone opens late and the fourth harmonic enters after the octave.
    const float t2 = t * t, s2 = s * s;
    switch (mode)
    {
    case HarmonicCloudNode::shimmerMode:
        return {juce::jlimit (0.02f, 0.88f, 0.08f + 0.76f * t2),
                0.0022f,
                0.14f,
                0.28f + 1.15f * s,
                1.05f * s2,
                0.18f + 0.62f * s,
                0.68,
                0.029,
                0.038,
                0.0032,
                0.34f + 0.32f * s,
                0.42f,
                0.28f + 0.34f * s};
    case HarmonicCloudNode::cloudMode:
        return {juce::jlimit (0.02f, 0.88f, 0.04f + 0.62f * t2),
                0.0055f,
                0.26f,
                0.88f * s,
                0.42f * s2,
                0.40f * s,
                0.42,
                0.047,
                0.063,
                0.0055,
                0.48f + 0.24f * b,
                0.22f,
                0.46f + 0.24f * b};
    default:
        return {juce::jlimit (0.02f, 0.88f, 0.025f + 0.52f * t2),
                0.0012f,
                0.0f,
                0.68f * s,
                0.42f * s2,
                0.32f * s,
                0.24,
                0.019,
                0.024,
                0.0014,
                0.16f + 0.14f * b,
                0.22f,
                0.14f + 0.12f * s};
    }
}

// Linear read of a delay line at a fractional position; the sample after the last is the first.
float readLine (const std::vector<float>& line, double position)
{
    // With 10560 samples, position -100.25 becomes 10459.75 and blends sample 10459 with 10460 at
    // fraction 0.75.
    const int length = (int) line.size();
    while (position < 0.0)
        position += length;
    int index = (int) position;
    const float fraction = (float) (position - index);
    // A tiny negative position can round to exactly length once length is added; without this step
    // the read would go past the end.
    if (index >= length)
        index -= length;
    const int next = index + 1 == length ? 0 : index + 1;
    return line[(size_t) index] + (line[(size_t) next] - line[(size_t) index]) * fraction;
}

double wrapPhase (double phase)
{
    // floor also wraps negative phases upward, so -0.25 becomes 0.75.
    return phase - std::floor (phase);
}
} // namespace

HarmonicCloudNode::HarmonicCloudNode (TransportContext* ctx) : KavelNodeBase ("Harmonic Cloud", ctx, false)
{
    storeKnobDefaults (*this, knobTable);
}

void HarmonicCloudNode::prepareToPlay (double newSampleRate, int)
{
    // Later code divides by the rate, so zero or a negative value falls back to 48000.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    // The longest tap is cloud's right one, 0.063 + 0.0055 = 0.0685 s, so 0.22 s leaves ample
    // room. A longer delay in settingsFor must stay below this length, or the tap wraps round to
    // newer samples.
    const int length = std::max (2048, (int) (0.22 * sampleRate));
    delayLeft.assign ((size_t) length, 0.0f);
    delayRight.assign ((size_t) length, 0.0f);
    delayWrite = 0;
    delayModPhase = 0.0;
    toneLeft = toneRight = 0.0f;
    dampedLeft = dampedRight = 0.0f;
}

void HarmonicCloudNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    mode.store (modeFromName (desc.cloudMode));
}

HarmonicCloudNode::CloudPartial& HarmonicCloudNode::takePartial()
{
    // A partial still waiting out its delay counts as active but has age 0, so when the pool is
    // full one that already sounds is taken first.
    for (auto& p : partials)
        if (!p.active)
            return p;

    // All sounding: the one that has sounded longest; on equal age the earlier.
    size_t oldest = 0;
    for (size_t i = 1; i < partials.size(); ++i)
        if (partials[i].age > partials[oldest].age)
            oldest = i;
    return partials[oldest];
}

void HarmonicCloudNode::triggerCloudNote (int note, float velocity, float b, float s, int modeNow)
{
    // The clamp follows the octave shift, so notes beyond the range collapse onto its edge: note
    // 100 shifted up one octave gives 112 and plays as 108.
    const int n = juce::jlimit (minNote, maxNote, note + 12 * octaveShift.load());
    const float f0 = 440.0f * std::pow (2.0f, (float) (n - 69) / 12.0f);
    // The floor keeps soft notes audible: MIDI velocity 10 arrives as 0.079 and plays as 0.2.
    const float v = juce::jlimit (0.2f, 1.0f, velocity);
    auto r = [this] { return random.nextFloat(); };

    struct Shape
    {
        int wave;
        double frequency;
        float delay, attack, release, amplitude, pan, wobbleRate;
        bool randomMain, randomSub, randomHarm;
    };
    // Every field is overwritten, so nothing of a reused partial carries over. A partial taken
    // while sounding stops at once, and the new one rises from zero.
    auto start = [&] (const Shape& shape)
    {
        CloudPartial& p = takePartial();
        p.active = true;
        p.wave = shape.wave;
        p.frequency = shape.frequency;
        p.age = 0.0f;
        p.delay = shape.delay;
        p.attack = shape.attack;
        p.release = shape.release;
        p.amplitude = shape.amplitude;
        p.pan = shape.pan;
        p.wobbleRate = shape.wobbleRate;
        p.phaseMain = shape.randomMain ? r() : 0.0;
        p.phaseSub = shape.randomSub ? r() : 0.0;
        p.phaseHarm = shape.randomHarm ? r() : 0.0;
        p.wobblePhase = r();
    };

    switch (modeNow)
    {
    case shimmerMode:
    {
        start ({0, f0, 0.0f, 0.045f + 0.48f * b, 0.9f + 2.4f * b, 0.14f * v, 0.5f + 0.24f * (r() - 0.5f),
                0.48f + 0.3f * r(), true, false, true});
        // The octave goes to one side at random, and the fourth harmonic below takes the mirrored
        // place, 1 - side.
        const float side = r() > 0.5f ? 0.18f : 0.82f;
        start ({1, 2.0 * f0 * (1.0 + (r() - 0.5) * 0.004), 0.03f + 0.1f * b, 0.1f + 0.65f * b, 1.35f + 2.95f * b,
                0.16f * v, side, 0.62f + 0.35f * r(), true, false, true});
        // Skips the top partial when it would come too near half the sample rate. At 44100 Hz the
        // limit is 15876 Hz: note 107 (4 x 3951 Hz) still gets it, note 108 (4 x 4186 Hz) does
        // not.
        if (4.0 * f0 < 0.36 * sampleRate && s > 0.12f)
            start ({2, 4.0 * f0 * (1.0 + (r() - 0.5) * 0.005), 0.08f + 0.18f * b, 0.16f + 0.85f * b, 1.45f + 3.1f * b,
                    0.11f * v, 1.0f - side, 0.85f + 0.45f * r(), true, false, false});
        break;
    }
    case cloudMode:
    {
        // Three detuned copies of the fundamental enter one after another. At 440 Hz the outer two
        // lie about 3 Hz either side and beat against the centre; with b at 1 the last one starts
        // 1.4 x 0.19 = 0.27 s late.
        constexpr double detune[] = {-0.0068, 0.0, 0.0068};
        constexpr float spacing[] = {0.0f, 0.09f, 0.19f};
        constexpr float pans[] = {0.14f, 0.5f, 0.86f};
        for (int k = 0; k < 3; ++k)
            start ({0, f0 * (1.0 + detune[k]), (0.5f + 0.9f * b) * spacing[k], 0.24f + 1.4f * b + 0.1f * (float) k,
                    1.6f + 3.2f * b, 0.115f * v, pans[k], 0.42f + 0.31f * (float) k + 0.25f * r(), true, true, true});
        start ({1, 2.0 * f0 * (1.0 + (r() - 0.5) * 0.011), 0.14f + 0.22f * b, 0.32f + 1.45f * b, 1.75f + 3.25f * b,
                0.125f * v, r() > 0.5f ? 0.2f : 0.8f, 0.78f + 0.4f * r(), true, false, false});
        break;
    }
    default:
        start ({0, f0 * (1.0 + (r() - 0.5) * 0.0022), 0.0f, 0.16f + 1.15f * b, 1.05f + 2.65f * b, 0.19f * v,
                0.34f + 0.32f * r(), 0.22f + 0.18f * r(), true, true, true});
        start ({1, 2.0 * f0 * (1.0 + (r() - 0.5) * 0.003), 0.06f + 0.16f * b, 0.3f + 1.35f * b, 1.25f + 2.85f * b,
                0.12f * v, 0.26f + 0.48f * r(), 0.34f + 0.22f * r(), true, false, false});
        break;
    }
}

void HarmonicCloudNode::triggerAutoChord (int modeNow, float b, float s)
{
    // context is used without a check here; the caller has already tested it for null.
    const int root = context->chordRootNote.load();
    // The interval list holds eight entries; a count outside 1..8 must not read past it.
    const int count = juce::jlimit (1, (int) context->chordInterval.size(), (int) context->chordNoteCount.load());
    // Picks every second chord entry from a random start of 0 or 1, wrapping at count. With four
    // entries and a start of 1 the indices are 1, 3, 1, so a note can sound twice, each time with
    // its own random detune and phases.
    const int notes = modeNow == cloudMode ? 2 : 3;
    for (int i = 0; i < notes; ++i)
    {
        const int a = random.nextBool() ? 1 : 0;
        const int interval = context->chordInterval[(size_t) ((a + 2 * i) % count)].load();
        triggerCloudNote (root + 12 + interval, autoChordVelocity, b, s, modeNow);
    }
}

void HarmonicCloudNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    // Cleared before the early return, so a buffer with fewer than two channels leaves silent.
    buffer.clear();

    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    if (delayLeft.empty()) // prepareToPlay was skipped: size the lines once, here
        prepareToPlay (sampleRate, n);
    // Read only after the possible prepareToPlay above, which may replace an invalid rate.
    const double rate = sampleRate;

    const float b = knob (bloomKnob), s = knob (shimmerKnob), t = knob (toneKnob), level = knob (levelKnob);
    // mode is a public atomic and indexes chordPeriod below, so it is clamped before use.
    const int modeNow = juce::jlimit ((int) swellMode, (int) cloudMode, mode.load());

    // Every note-on starts at the beginning of the block, whatever its sample position. Note-offs
    // have no effect: a partial runs its attack and release to the end.
    for (const auto meta : midi)
    {
        const auto m = meta.getMessage();
        if (m.isNoteOn())
        {
            holdTimer = holdSeconds;
            triggerCloudNote (m.getNoteNumber(), (float) m.getVelocity() / 127.0f, b, s, modeNow);
        }
    }

    const double blockSeconds = (double) n / rate;
    if (holdTimer > 0.0)
        holdTimer = std::max (0.0, holdTimer - blockSeconds);

    // While stopped, muted or held by MIDI, the chord timer keeps its value instead of restarting.
    // Starting from 1.8, the first swell chord comes about 0.3 s into playback, since that period
    // is 2.1 s.
    if (context != nullptr && context->playing.load() && !muted.load() && holdTimer <= 0.0)
    {
        chordTimer += blockSeconds;
        if (chordTimer >= chordPeriod[modeNow])
        {
            chordTimer = 0.0;
            triggerAutoChord (modeNow, b, s);
        }
    }

    const ModeSettings ms = settingsFor (modeNow, b, s, t);
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);

    // Partial by partial into the cleared buffer: each sample still sums the partials in pool order.
    const float step = (float) (1.0 / rate);
    const bool linearAttack = modeNow == shimmerMode;
    const float s2 = s * s;
    for (auto& p : partials)
    {
        if (!p.active)
            continue;
        const float gain = p.wave == 2 ? ms.fourthGain : p.wave == 1 ? ms.octaveGain : 1.0f;
        // level acts ahead of the filter and delay, so echoes already in the lines keep their
        // loudness when the knob moves.
        const float scale = p.amplitude * gain * level * 1.45f;
        const double baseIncrement = p.frequency / rate;
        const float wobbleStep = (float) (p.wobbleRate / rate);
        for (int i = 0; i < n; ++i)
        {
            // The wait is counted per sample, so a partial can begin in mid-block; until then
            // neither its age nor its phases advance.
            if (p.delay > 0.0f)
            {
                p.delay -= step;
                continue;
            }
            p.age += step;
            // Tested before the envelope is computed, so the release position below does not run
            // past its end.
            if (p.age >= p.attack + p.release)
            {
                p.active = false;
                break;
            }

            float e;
            if (p.age < p.attack)
            {
                const float x = p.age / std::max (p.attack, 0.005f);
                // The smooth curve starts and ends flat: a quarter of the way in it gives 0.156
                // where the linear attack gives 0.25.
                e = linearAttack ? x : x * x * (3.0f - 2.0f * x);
            }
            else
            {
                // x^2.1 as 1 / e^(-2.1 ln x), inline: the library's pow ran for every grain and sample.
                const float x = 1.0f - (p.age - p.attack) / std::max (p.release, 0.01f);
                // Halfway through the release this gives 0.5^2.1 = 0.23. The first test keeps zero
                // and negative values out of the logarithm, and the cap of 80 keeps the
                // exponential within float range.
                e = x > 1.0e-30f ? 1.0f / fastmath::expInline (std::min (-2.1f * fastmath::logInline (x), 80.0f))
                                 : 0.0f;
            }

            p.wobblePhase += wobbleStep;
            if (p.wobblePhase >= 1.0f)
                p.wobblePhase -= 1.0f;
            const float w = (float) sinTurns (p.wobblePhase);

            const double increment = (1.0 + w * ms.vibrato) * baseIncrement;
            // All three phases advance from the same bent increment, so vibrato keeps the
            // harmonics in exact ratio.
            p.phaseMain = wrapPhase (p.phaseMain + increment);
            p.phaseHarm = wrapPhase (p.phaseHarm + 2.0 * increment);
            p.phaseSub = wrapPhase (p.phaseSub + 0.5 * increment);

            const float M = (float) sinTurns (p.phaseMain);
            const float H = (float) sinTurns (p.phaseHarm);
            float y;
            if (p.wave == 2)
                y = M;
            else if (p.wave == 1)
                y = 0.78f * M + 0.22f * s * H;
            else
            {
                // A triangle from the phase: 1 at phase 0, 0 at 0.25 and -1 at 0.5.
                const float T = 4.0f * (float) std::abs (p.phaseMain - 0.5) - 1.0f;
                // phaseHarm already runs at twice the fundamental, so doubling it again gives the
                // fourth harmonic. The cloud branch likewise doubles the wobble phase for a
                // tremolo between 0.36 and 1.
                if (modeNow == shimmerMode)
                    y = 0.6f * M + 0.72f * ms.harmonicMix * H + 0.34f * s2 * (float) sinTurns (2.0 * p.phaseHarm);
                else if (modeNow == cloudMode)
                    y = (0.45f * T + 0.55f * M + 0.55f * ms.harmonicMix * H)
                        * (0.68f + 0.32f * (float) sinTurns (2.0 * p.wobblePhase));
                else
                    y = 0.62f * T + 0.28f * M + 0.22f * (float) sinTurns (p.phaseSub) + 0.52f * ms.harmonicMix * H;
            }

            // Pan angle p x pi/2, as quarter turns: cos is the sine of the remaining quarter.
            const float pan = juce::jlimit (0.06f, 0.94f, p.pan + w * ms.panWobble);
            // The two pan gains keep their squares summing to 1, so loudness holds as the wobble
            // moves a partial: at pan 0.5 both are 0.707.
            const float a = y * e * scale;
            left[i] += a * (float) sinTurns (0.25 * (1.0 - pan));
            right[i] += a * (float) sinTurns (0.25 * pan);
        }
    }

    const double modStep = ms.modRate / rate;
    const int length = (int) delayLeft.size();
    for (int i = 0; i < n; ++i)
    {
        toneLeft += (left[i] - toneLeft) * ms.tone;
        toneRight += (right[i] - toneRight) * ms.tone;

        delayModPhase = wrapPhase (delayModPhase + modStep);
        // The right tap follows a quarter cycle behind or ahead of the left, so the two delay
        // times do not sweep together and the echoes stay wide.
        const double sinTheta = sinTurns (delayModPhase), cosTheta = sinTurns (delayModPhase + 0.25);
        const float tapLeft = readLine (delayLeft, delayWrite - (ms.leftBase + ms.modDepth * sinTheta) * rate);
        const float tapRight = readLine (delayRight, delayWrite - (ms.rightBase + ms.modDepth * cosTheta) * rate);
        // Both taps are read and damped before either line is written, so each side's feedback
        // comes from the same sample.
        dampedLeft += (tapLeft - dampedLeft) * ms.damping;
        dampedRight += (tapRight - dampedRight) * ms.damping;

        // Each line is fed by the other side's damped tap, so echoes alternate sides; the tanh
        // bounds what circulates.
        delayLeft[(size_t) delayWrite] = fastmath::fastTanh (ms.feedback * dampedRight + toneLeft);
        delayRight[(size_t) delayWrite] = fastmath::fastTanh (ms.feedback * dampedLeft + toneRight);
        if (++delayWrite >= length)
            delayWrite = 0;

        // The dry part gives way slightly as the delay rises: at wet 0.6 it is scaled by 0.79.
        left[i] = fastmath::fastTanh (ms.wet * dampedLeft + (1.0f - 0.35f * ms.wet) * toneLeft);
        right[i] = fastmath::fastTanh ((1.0f - 0.35f * ms.wet) * toneRight + ms.wet * dampedRight);
    }

    applyOutputStage (buffer, true);
}

} // namespace tolva::kavel
