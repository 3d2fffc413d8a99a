/*
 * Plays a pool of synthesizer voices into a stereo buffer. For each block processBlock takes a
 * snapshot of the knobs and atomics, hands the MIDI events to handleMidiEvent, which starts voices
 * through startNote or moves them to release, and condenses the sound settings into one
 * BlockSettings. Then renderVoice, instantiated per wave, adds the active voices to the buffer,
 * and the sum is saturated before the output stage. MIDI has to be handled before rendering,
 * because renderVoice reads and advances the voice fields that startNote writes.
 */
#include "modules/PolyAnalogNode.h"

#include "engine/FastMath.h"
#include "modules/OscillatorMath.h"

#include <cmath>

namespace tolva::kavel
{

using namespace oscmath;

namespace
{
constexpr float minPitch = 21.0f;  // 27.5 Hz
constexpr float maxPitch = 108.0f; // about 4186 Hz

int waveFromName (const juce::String& name)
{
    if (name == "pulse")
        return PolyAnalogNode::pulseWave;
    if (name == "supersaw")
        return PolyAnalogNode::supersawWave;
    if (name == "tri")
        return PolyAnalogNode::triWave;
    if (name == "subsaw")
        return PolyAnalogNode::subsawWave;
    return PolyAnalogNode::sawWave;
}

int modeFromName (const juce::String& name)
{
    if (name == "poly")
        return PolyAnalogNode::polyMode;
    if (name == "pad")
        return PolyAnalogNode::padMode;
    if (name == "acid")
        return PolyAnalogNode::acidMode;
    return PolyAnalogNode::pluckMode;
}
} // namespace

// Everything the voices need that changes at most once per block.
struct PolyAnalogNode::BlockSettings
{
    double sampleRate = 48000.0;
    double invSampleRate = 1.0 / 48000.0;
    int wave = sawWave;
    bool acid = false;
    bool pluckEarlyRelease = false;
    bool longAttack = false;

    // The attack increment is added once per sample and gives a straight rise; the decay, release
    // and filter coefficients multiply once per sample and give exponential falls. They hold only
    // for the sample rate they were computed with.
    float sustain = 0.0f;
    float attackIncrement = 0.0f;
    float decayCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    float filterEnvCoefficient = 0.0f;
    double glideCoefficient = 0.0;
    float baseCutoff = 0.0f;
    float envelopeAmount = 0.0f;
    float damping = 1.0f;
    float voiceGain = 0.28f;
    float maxCutoff = 0.0f;
    float piOverSampleRate = 0.0f;

    float detune = 0.0f;
    SineSweep widthSweep; // pulse width sweep, stepped by one sample's age
    // Multipliers on the voice frequency, one for each entry of Voice::phase; entries the wave
    // does not use are zero.
    std::array<double, 5> ratio{};
    std::array<float, 10> panGains{}; // supersaw pan gains, left and right per saw
};

PolyAnalogNode::PolyAnalogNode (TransportContext* ctx) : KavelNodeBase ("Poly Analog", ctx, false)
{
    storeKnobDefaults (*this, knobTable);
}

void PolyAnalogNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    voices.fill (Voice{});
}

void PolyAnalogNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    // Unknown names fall back to saw and pluck. A change reaches sounding voices too, because
    // processBlock picks the render loop per block, not per note.
    wave.store (waveFromName (desc.synthWave));
    mode.store (modeFromName (desc.synthMode));
    storeUserEnvelope (desc, customEnv, envA, envD, envS, envR);
}

// Starts or retriggers one voice. The octave shift only affects the pitch, which is then clamped:
// note 100 shifted up one octave gives 112 and is held at 108. The voice keeps the unshifted
// number, so its note-off still matches if the shift changes while the key is down.
void PolyAnalogNode::startNote (int noteNumber, float velocity, int modeNow)
{
    const float pitch = juce::jlimit (minPitch, maxPitch, (float) (noteNumber + 12 * octaveShift.load()));
    const double hz = 440.0 * std::pow (2.0, ((double) pitch - 69.0) / 12.0);

    Voice* v = nullptr;
    if (modeNow == acidMode)
    {
        // Monophonic on voice 0: a legato note glides, anything else jumps.
        v = &voices[0];
        v->targetFrequency = hz;
        // Gate is cleared at note-off, so a voice in its release tail jumps to the new pitch.
        // While the gate is still on, frequency stays where it is and renderVoice moves it towards
        // the target.
        if (!(v->active && v->gate))
            v->frequency = hz;
        // Only a silent voice starts from zero. Clearing the envelope or filter of a sounding
        // voice would cut its waveform abruptly.
        if (!v->active)
        {
            v->env = 0.0f;
            v->lowL = v->bandL = v->lowR = v->bandR = 0.0f;
        }
    }
    else
    {
        v = &voices[(size_t) pickVoice (voices)];
        v->frequency = v->targetFrequency = hz;
        if (!v->active)
        {
            v->env = 0.0f;
            v->lowL = v->bandL = v->lowR = v->bandR = 0.0f;
            for (auto& p : v->phase)
                p = random.nextDouble();
        }
        else
        {
            // A stolen voice keeps its phases and filter, and starts low so the take-over does not click.
            v->env = std::min (v->env, 0.15f);
        }
    }

    v->active = true;
    v->gate = true;
    v->note = noteNumber;
    v->velocity = velocity;
    v->age = 0.0;
    // Each note restarts both envelopes, legato acid notes included. The amplitude climbs from
    // whatever level env has now, while the filter envelope starts fully open.
    v->stage = Voice::attack;
    v->filterEnv = 1.0f;
}

void PolyAnalogNode::handleMidiEvent (const juce::MidiMessage& m, int modeNow)
{
    if (m.isNoteOn())
    {
        startNote (m.getNoteNumber(), (float) m.getVelocity() / 127.0f, modeNow);
    }
    else if (m.isNoteOff())
    {
        // The same key can sound on several voices, so every match is released. In acid mode voice
        // 0 holds the newest note number, so letting go of an older key leaves the newer note
        // sounding.
        for (auto& v : voices)
            if (v.active && v.note == m.getNoteNumber())
            {
                v.gate = false;
                v.stage = Voice::release;
            }
    }
    else if (m.isAllNotesOff() || m.isAllSoundOff())
    {
        // Both messages fade the voices with the normal release instead of cutting them. Inactive
        // voices are marked too, which has no effect: rendering skips them and startNote sets the
        // stage again.
        for (auto& v : voices)
        {
            v.gate = false;
            v.stage = Voice::release;
        }
    }
}

void PolyAnalogNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    // The voices add to the buffer, so it has to start from zero.
    buffer.clear();

    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    const float cutoff = knob (cutoffKnob);
    const float reso = knob (resoKnob);
    const float detune = knob (detuneKnob);
    const float decayKnobValue = knob (decayKnob);
    // The clamps keep mode a valid index into modeRows below.
    const int waveNow = juce::jlimit (0, 4, wave.load());
    const int modeNow = juce::jlimit (0, 3, mode.load());

    // Sample positions inside the block are not used: every event takes effect at the block start.
    for (const auto meta : midi)
        handleMidiEvent (meta.getMessage(), modeNow);

    // Muting skips only the rendering. The events above have already been applied, and the
    // envelopes stand still until rendering resumes.
    if (!muted.load())
    {
        BlockSettings s;
        s.sampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
        s.invSampleRate = 1.0 / s.sampleRate;
        s.wave = waveNow;
        s.acid = modeNow == acidMode;

        struct ModeRow
        {
            float sustain, attack, decayBase, decayScale, releaseBase, releaseScale;
            bool envelopeFollowsCutoff;
            float voiceGain;
        };
        // Indexed directly by the mode, so the rows must stay in the order of the Mode enum. Times
        // are in seconds; with the decay knob at 0.48 pluck decays in 0.045 + 0.72 * 0.48 = 0.39
        // s.
        static constexpr ModeRow modeRows[] = {
            {0.04f, 0.002f, 0.045f, 0.72f, 0.08f, 0.85f, true, 0.28f}, // pluck
            {0.58f, 0.012f, 0.18f, 1.4f, 0.08f, 0.85f, false, 0.28f},  // poly
            {0.82f, 0.42f, 0.8f, 2.4f, 0.65f, 2.2f, false, 0.28f},     // pad
            {0.42f, 0.002f, 0.045f, 0.72f, 0.08f, 0.85f, true, 0.52f}, // acid
        };
        const ModeRow& row = modeRows[modeNow];

        float sustain = row.sustain;
        float attackTime = row.attack;
        float decayTime = row.decayBase + row.decayScale * decayKnobValue;
        float releaseTime = row.releaseBase + row.releaseScale * decayKnobValue;
        float filterEnvTime = 0.035f + 0.58f * decayKnobValue;
        const bool custom = customEnv.load();
        // The user envelope replaces the sustain level and the times, while voice gain, glide and
        // cutoff tracking still come from the mode. Squaring gives finer control over short times:
        // an attack of 0.06 becomes 0.002 + 3.2 * 0.0036 = 0.0135 s.
        if (custom)
        {
            const float a = envA.load(), d = envD.load(), r = envR.load();
            sustain = envS.load();
            attackTime = 0.002f + 3.2f * a * a;
            decayTime = 0.02f + 3.4f * d * d;
            releaseTime = 0.02f + 4.0f * r * r;
            filterEnvTime = 0.65f * decayTime;
        }

        const double sr = s.sampleRate;
        s.sustain = sustain;
        s.pluckEarlyRelease = modeNow == pluckMode && !custom;
        s.longAttack = attackTime > 0.025f;
        // The lower bounds of 8 and 32 samples keep very short times from becoming steps. An
        // attack of 0.002 s at 48 kHz takes 96 samples.
        s.attackIncrement = (float) (1.0 / std::max (sr * attackTime, 8.0));
        // After the decay time about 4% of the distance to sustain is left (e^-3.2). A release
        // from full level reaches the 0.0005 cut-off in renderVoice after about two release times,
        // since ln 2000 = 7.6 = 2 * 3.8.
        s.decayCoefficient = (float) std::exp (-3.2 / std::max (sr * decayTime, 32.0));
        s.releaseCoefficient = (float) std::exp (-3.8 / std::max (sr * releaseTime, 32.0));
        s.filterEnvCoefficient = (float) std::exp (-1.0 / std::max (sr * filterEnvTime, 32.0));
        // Each sample covers a fixed share of the remaining distance, so about 63% of a glide is
        // done after 45 ms.
        s.glideCoefficient = 1.0 - std::exp (-1.0 / (sr * 0.045));
        // An exponential map, so equal knob travel gives equal musical intervals: 0 is 75 Hz, 0.5
        // about 949 Hz, 1 is 12 kHz.
        s.baseCutoff = 75.0f * std::pow (160.0f, cutoff);
        // In pluck and acid the sweep shrinks with the cutoff knob, from 6200 Hz fully open to
        // 1550 Hz closed, so a closed filter stays dark. The other modes sweep by a fixed 3200 Hz.
        s.envelopeAmount = row.envelopeFollowsCutoff ? (0.25f + 0.75f * cutoff) * 6200.0f : 3200.0f;
        s.damping = juce::jlimit (0.1f, 1.85f, 1.85f - 1.68f * reso);
        s.voiceGain = row.voiceGain;
        s.maxCutoff = (float) (0.42 * sr);
        s.piOverSampleRate = (float) (juce::MathConstants<double>::pi / sr);
        s.detune = detune;

        switch (waveNow)
        {
        case sawWave:
            // The first two oscillators feed left and right separately, so their detuning is also
            // the stereo width. At detune 0.34 a 440 Hz note runs at about 439.3 and 440.7 Hz.
            s.ratio = {1.0 - 0.0048 * detune, 1.0 + 0.0048 * detune, 0, 0, 0};
            break;
        case pulseWave:
            s.ratio = {1.0 - 0.0042 * detune, 1.0 + 0.0042 * detune, 0, 0, 0};
            s.widthSweep.setStep (2.4 * s.invSampleRate);
            break;
        case supersawWave:
        {
            // The spread never reaches zero: at detune 0 the five saws are still 0.22 of the
            // nominal distance apart.
            const double spread = 0.22 + 0.92 * detune;
            s.ratio = {1.0, 1.0 - 0.0048 * spread, 1.0 + 0.0048 * spread, 1.0 - 0.0102 * spread, 1.0 + 0.0102 * spread};
            static constexpr float positions[] = {0.0f, -0.75f, 0.75f, -1.0f, 1.0f};
            for (size_t k = 0; k < 5; ++k)
            {
                // Flat saws lean left and sharp ones right, in the order of ratio. At detune 1 the
                // outermost has p = 0.35, hence gains of 0.054 and 0.306; the pair always adds up
                // to 0.36.
                const float p = positions[k] * 0.35f * (0.35f + 0.65f * detune);
                s.panGains[2 * k] = 0.36f * (0.5f - p);
                s.panGains[2 * k + 1] = 0.36f * (0.5f + p);
            }
            break;
        }
        case triWave:
            s.ratio = {1.0, 0.5, 0, 0, 0};
            break;
        case subsawWave:
        default:
            s.ratio = {1.0 - 0.0036 * detune, 1.0 + 0.0036 * detune, 0.5, 0, 0};
            break;
        }

        float* left = buffer.getWritePointer (0);
        float* right = buffer.getWritePointer (1);
        for (auto& v : voices)
        {
            if (v.active && v.frequency <= 10.0)
            {
                v.active = false;
                v.gate = false;
                v.stage = Voice::idle;
            }
            if (!v.active)
                continue;
            switch (waveNow)
            {
            case sawWave:
                renderVoice<sawWave> (v, s, left, right, n);
                break;
            case pulseWave:
                renderVoice<pulseWave> (v, s, left, right, n);
                break;
            case supersawWave:
                renderVoice<supersawWave> (v, s, left, right, n);
                break;
            case triWave:
                renderVoice<triWave> (v, s, left, right, n);
                break;
            case subsawWave:
            default:
                renderVoice<subsawWave> (v, s, left, right, n);
                break;
            }
        }

        // Saturation acts on the sum, so the more voices sound, the harder it is driven.
        for (int i = 0; i < n; ++i)
        {
            left[i] = fastmath::fastTanh (left[i]);
            right[i] = fastmath::fastTanh (right[i]);
        }
    }

    applyOutputStage (buffer, true);
}

// Adds one voice to the buffer. Each sample goes through glide, envelopes, oscillators, filter and
// gain in that order, and the voice's fields carry the state into the next block. When the release
// runs out the voice frees itself and the loop ends early, leaving the remaining samples as the
// other voices made them.
template <int waveKind>
void PolyAnalogNode::renderVoice (Voice& v, const BlockSettings& s, float* left, float* right, int n)
{
    const double invSr = s.invSampleRate;
    const double ageStep = invSr;
    // The triangle wave does not detune, so there the detune knob sets the level of the sine an
    // octave below, from 0.1125 to 0.315.
    const float triSubGain = 0.45f * (0.25f + 0.45f * s.detune);

    // Pulse width sweep sin (2.4 age + 4 detune), at the age after this sample's step.
    SineSweep sweep = s.widthSweep;
    if constexpr (waveKind == pulseWave)
        sweep.start (2.4 * (v.age + ageStep) + 4.0 * (double) s.detune);

    StereoSvf filter;
    // The filter runs on a local copy of its state, so both ways out of this function have to
    // store it back.
    filter.load (v.lowL, v.bandL, v.lowR, v.bandR);

    auto advance = [] (double& phase, double inc)
    {
        // One subtraction is enough while the increment is below one; at 48 kHz the highest pitch
        // steps by about 0.087.
        phase += inc;
        if (phase >= 1.0)
            phase -= 1.0;
    };

    for (int i = 0; i < n; ++i)
    {
        if (s.acid)
            v.frequency += (v.targetFrequency - v.frequency) * s.glideCoefficient;

        switch (v.stage)
        {
        case Voice::attack:
            v.env += s.attackIncrement;
            if (v.env >= 1.0f)
            {
                v.env = 1.0f;
                v.stage = Voice::decay;
            }
            break;
        case Voice::decay:
            // There is no separate sustain stage: a held note stays in decay and settles towards
            // the sustain level until its note-off.
            v.env = s.sustain + (v.env - s.sustain) * s.decayCoefficient;
            // The built-in pluck sustain of 0.04 lies below this threshold, so a held pluck
            // releases itself after about 1.3 decay times and frees its voice.
            if (s.pluckEarlyRelease && v.env < 0.055f)
                v.stage = Voice::release;
            break;
        case Voice::release:
        default:
            v.env *= s.releaseCoefficient;
            if (v.env < 0.0005f)
            {
                v.active = false;
                v.gate = false;
                v.stage = Voice::idle;
                v.env = 0.0f;
                filter.store (v.lowL, v.bandL, v.lowR, v.bandR);
                return;
            }
            break;
        }

        // Read after the stage switch, so the sample that completes the attack already counts as
        // decay. Until then the filter envelope stays at 1.
        const bool inAttack = v.stage == Voice::attack;
        if (!inAttack)
            v.filterEnv *= s.filterEnvCoefficient;
        v.age += ageStep;

        // Oscillators, double precision.
        const double baseInc = v.frequency * invSr;
        float inL = 0.0f, inR = 0.0f;
        if constexpr (waveKind == sawWave)
        {
            float saw[2];
            sawBlepPair (v.phase.data(), s.ratio[0] * baseInc, s.ratio[1] * baseInc, saw);
            inL = 0.65f * saw[0];
            inR = 0.65f * saw[1];
        }
        else if constexpr (waveKind == pulseWave)
        {
            // The width moves between 0.14 and 0.5 of a cycle, one sweep taking about 2.6 s.
            const double w = 0.14 + 0.36 * (0.5 + 0.5 * sweep.value());
            float pulse[2];
            pulseBlepPair (v.phase.data(), s.ratio[0] * baseInc, s.ratio[1] * baseInc, w, pulse);
            inL = 0.55f * pulse[0];
            inR = 0.55f * pulse[1];
            sweep.advance();
        }
        else if constexpr (waveKind == supersawWave)
        {
            float saw[5];
            sawBlepPair (v.phase.data(), s.ratio[0] * baseInc, s.ratio[1] * baseInc, saw);
            sawBlepPair (v.phase.data() + 2, s.ratio[2] * baseInc, s.ratio[3] * baseInc, saw + 2);
            // The fifth saw has no partner, so it is computed singly and its phase is stepped
            // here.
            const double dtE = s.ratio[4] * baseInc;
            saw[4] = (float) sawBlep (v.phase[4], dtE);
            advance (v.phase[4], dtE);
            panSum<5> (saw, s.panGains.data(), inL, inR);
        }
        else if constexpr (waveKind == triWave)
        {
            const double tA = v.phase[0];
            // Phase 0 gives 1, 0.25 gives 0 and 0.5 gives -1.
            const float tri = (float) (4.0 * std::abs (tA - 0.5) - 1.0);
            const float sub = (float) sinTurns (v.phase[1]);
            inL = inR = 0.72f * tri + triSubGain * sub;
            advance (v.phase[0], s.ratio[0] * baseInc);
            advance (v.phase[1], s.ratio[1] * baseInc);
        }
        else
        {
            // The square an octave below goes equally to both sides, which keeps the bass centred
            // while the saws spread.
            const float square = v.phase[2] < 0.5 ? 0.55f : -0.55f;
            float saw[2];
            sawBlepPair (v.phase.data(), s.ratio[0] * baseInc, s.ratio[1] * baseInc, saw);
            inL = 0.65f * saw[0] + square;
            inR = 0.65f * saw[1] + square;
            advance (v.phase[2], s.ratio[2] * baseInc);
        }

        // Filter: a Chamberlin state-variable low-pass with the saturation inside the loop.
        const bool shapedAttack = s.longAttack && inAttack;
        // In a long attack the filter opens with the square of the amplitude envelope, so half
        // level gives 0.25. When the attack completes, both this value and filterEnv are about 1,
        // so the change-over to filterEnv is smooth.
        const float m = shapedAttack ? v.env * v.env : v.filterEnv;
        const float cutoffHz = juce::jlimit (65.0f, s.maxCutoff, s.baseCutoff + s.envelopeAmount * m);
        // A Chamberlin loop becomes unstable when f and damping are both high, so f is capped; at
        // 48 kHz the cap is reached near 6.5 kHz. A cutoff of 4824 Hz gives f = 2 * sin (0.316) =
        // 0.62.
        const float f = std::min (2.0f * sinSmall (cutoffHz * s.piOverSampleRate), 0.82f);

        float lowL, lowR;
        filter.process (inL, inR, f, s.damping, lowL, lowR);

        const float a = (shapedAttack ? v.env * v.env : v.env) * v.velocity * s.voiceGain;
        left[i] += a * lowL;
        right[i] += a * lowR;
    }
    filter.store (v.lowL, v.bandL, v.lowR, v.bandR);
}

} // namespace tolva::kavel
