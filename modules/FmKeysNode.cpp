/*
 * A polyphonic FM instrument: a sine modulator shifts the phase of a sine carrier, and some
 * presets add a short high partial. applyModuleDesc stores knobs, preset and envelope;
 * processBlock loads them, after first applying the MIDI events to the voices, and condenses them
 * into one BlockSettings. renderVoice then adds each active voice to the cleared buffer. Voices
 * hold no copy of these settings, so a changed preset or knob also reaches notes already sounding,
 * from the next block on.
 */
#include "modules/FmKeysNode.h"

#include "modules/OscillatorMath.h"

#include <cmath>

namespace tolva::kavel
{

using namespace oscmath;

namespace
{
constexpr float minPitch = 21.0f;  // 27.5 Hz
constexpr float maxPitch = 108.0f; // about 4186 Hz
// About -64 dB. An exponential fall only approaches zero, so this level decides when a voice is
// freed.
constexpr float silentLevel = 0.0006f;
constexpr float tailFall = 0.965f; // per sample: a stolen voice's last level fades in about 1 ms

int presetFromName (const juce::String& name)
{
    if (name == "glass")
        return FmKeysNode::glassPreset;
    if (name == "marimba")
        return FmKeysNode::marimbaPreset;
    if (name == "bass")
        return FmKeysNode::bassPreset;
    if (name == "metal")
        return FmKeysNode::metalPreset;
    return FmKeysNode::defaultPreset;
}

// What each preset makes of the voice; the metal ratio also follows "color".
struct PresetRow
{
    // Modulator over carrier frequency, not over the note: the bass row gives 0.5 x 2.0, a
    // modulator at the note's own pitch.
    double ratio;
    float indexScale;
    float decayBase, decayScale; // built-in decay time while held, seconds
    float modEnvBase;            // seconds added to the modulation envelope's time
    double carrierScale;         // carrier frequency over note frequency
    double tineMultiple;         // 0: no tine partial
    bool secondHarmonic;         // modulator carries 0.35 x color of its octave
};

// Indexed by the preset constants, so the row order must follow theirs.
constexpr PresetRow presetRows[] = {
    {1.0, 2.2f, 0.45f, 2.6f, 0.22f, 1.0, 8.0, false},   // default
    {3.0, 3.4f, 0.45f, 2.6f, 0.22f, 1.0, 6.0, false},   // glass
    {4.0, 2.6f, 0.14f, 0.55f, 0.055f, 1.0, 0.0, true},  // marimba
    {2.0, 4.2f, 0.24f, 2.6f, 0.045f, 0.5, 0.0, true},   // bass: an octave below the key
    {2.756, 5.2f, 0.45f, 2.6f, 0.22f, 1.0, 0.0, false}, // metal
};
} // namespace

// Everything the voices need that changes at most once per block.
struct FmKeysNode::BlockSettings
{
    double invSampleRate = 1.0 / 48000.0;
    double carrierScale = 1.0;
    double ratio = 1.0;
    double tineMultiple = 0.0;
    bool custom = false;
    bool squaredAttack = false;
    float secondHarmonicGain = 0.0f;
    float depth = 0.0f;
    float heldCoefficient = 1.0f, releasedCoefficient = 1.0f; // built-in envelope
    float attackIncrement = 0.0f, sustain = 0.0f;             // user envelope
    float decayCoefficient = 1.0f, releaseCoefficient = 1.0f;
    float modEnvCoefficient = 1.0f, tineEnvCoefficient = 1.0f;
    float tineLevel = 0.0f;
    float driveGain = 1.0f;
    float ageStep = 0.0f;
};

FmKeysNode::FmKeysNode (TransportContext* ctx) : KavelNodeBase ("FM Glass & Keys", ctx, false)
{
    storeKnobDefaults (*this, knobTable);
}

void FmKeysNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    // Held notes and fading tails are dropped; a key still down needs a new note-on.
    voices.fill (Voice{});
}

void FmKeysNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    preset.store (presetFromName (desc.synthMode));
    storeUserEnvelope (desc, customEnv, envA, envD, envS, envR);
}

void FmKeysNode::startNote (int noteNumber, float velocity, bool custom)
{
    Voice& v = voices[(size_t) pickVoice (voices)];
    // Tails are summed, since one from an earlier takeover may still be fading.
    if (v.active)
    {
        // The old sound goes on as a short tail, so taking the voice over makes no step.
        v.tailLeft += v.lastLeft;
        v.tailRight += v.lastRight;
    }

    const float pitch = juce::jlimit (minPitch, maxPitch, (float) (noteNumber + 12 * octaveShift.load()));
    v.active = true;
    v.gate = true;
    // The unshifted key is kept, so a note-off still finds its voice after octaveShift has
    // changed.
    v.note = noteNumber;
    v.frequency = 440.0 * std::pow (2.0, ((double) pitch - 69.0) / 12.0);
    v.velocity = velocity;
    v.carrierPhase = v.modulatorPhase = v.tinePhase = 0.0;
    // The built-in envelope starts full and only falls; the user envelope climbs from zero through
    // the attack stage.
    v.env = custom ? 0.0f : 1.0f;
    v.stage = Voice::attack;
    v.modEnv = 1.0f;
    v.tineEnv = 1.0f;
    v.age = 0.0f;
    v.pan = (float) (noteNumber - 60) * 0.025f;
}

// JUCE reports a note-on with velocity 0 as a note-off. A note-off releases every active voice
// with that key, and all-sound-off likewise only clears the gates, leaving the voices to fade
// through their release.
void FmKeysNode::handleMidiEvent (const juce::MidiMessage& m, bool custom)
{
    if (m.isNoteOn())
    {
        startNote (m.getNoteNumber(), (float) m.getVelocity() / 127.0f, custom);
    }
    else if (m.isNoteOff())
    {
        for (auto& v : voices)
            if (v.active && v.note == m.getNoteNumber())
                v.gate = false;
    }
    else if (m.isAllNotesOff() || m.isAllSoundOff())
    {
        for (auto& v : voices)
            v.gate = false;
    }
}

void FmKeysNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();

    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    // Loaded once so that notes started in this block and the rendering below use the same
    // envelope.
    const bool custom = customEnv.load();

    // Sample positions inside the block are not used: every event takes effect at the block start.
    for (const auto meta : midi)
        handleMidiEvent (meta.getMessage(), custom);

    // Events are handled even when muted, so gates stay current; the voices themselves stand still
    // until unmuted.
    if (!muted.load())
    {
        const float index = knob (indexKnob);
        const float color = knob (colorKnob);
        const float decay = knob (decayKnob);
        const float drive = knob (driveKnob);
        const int presetNow = juce::jlimit (0, 4, preset.load());
        const PresetRow& row = presetRows[presetNow];
        const double sr = sampleRate > 0.0 ? sampleRate : 48000.0;

        BlockSettings s;
        s.invSampleRate = 1.0 / sr;
        s.carrierScale = row.carrierScale;
        // Color 0.35 leaves the metal ratio at 2.756; color 1 raises it to about 3.33.
        s.ratio = presetNow == metalPreset ? row.ratio * (1.0 + 0.32 * ((double) color - 0.35)) : row.ratio;
        s.tineMultiple = row.tineMultiple;
        s.custom = custom;
        s.secondHarmonicGain = row.secondHarmonic ? 0.35f * color : 0.0f;
        s.depth = (0.18f + 1.1f * index) * row.indexScale;

        // Seconds to fall to 1/e. The default preset at decay 0.5 gets 1.75 s, so a held note
        // reaches silentLevel after about 13 s.
        const double heldTime = row.decayBase + row.decayScale * decay;
        s.heldCoefficient = (float) std::exp (-1.0 / std::max (sr * heldTime, 64.0));
        s.releasedCoefficient = (float) std::exp (-1.0 / std::max (sr * (0.08 + 0.85 * decay), 32.0));

        const float a = envA.load(), d = envD.load(), r = envR.load();
        const double attackTime = 0.002 + 3.2 * a * a;
        s.attackIncrement = (float) (1.0 / std::max (sr * attackTime, 8.0));
        s.sustain = envS.load();
        // After the nominal time, exp(-3.2) or about 4 % of the distance to sustain is left; for
        // the release, about 2 % of the level.
        s.decayCoefficient = (float) std::exp (-3.2 / std::max (sr * (0.02 + 3.4 * d * d), 64.0));
        s.releaseCoefficient = (float) std::exp (-3.8 / std::max (sr * (0.02 + 4.0 * r * r), 32.0));
        s.squaredAttack = custom && attackTime > 0.025;

        const double modEnvTime = 0.65 * (custom ? d : decay) + row.modEnvBase;
        s.modEnvCoefficient = (float) std::exp (-1.0 / std::max (sr * modEnvTime, 32.0));
        s.tineEnvCoefficient = (float) std::exp (-1.0 / std::max (sr * 0.048, 32.0));
        s.tineLevel = 0.1f + 0.28f * color;
        s.driveGain = 1.0f + 2.8f * drive;
        s.ageStep = (float) s.invSampleRate;

        float* left = buffer.getWritePointer (0);
        float* right = buffer.getWritePointer (1);
        for (auto& v : voices)
            if (v.active)
                renderVoice (v, s, left, right, n);
    }

    applyOutputStage (buffer, true);
}

void FmKeysNode::renderVoice (Voice& v, const BlockSettings& s, float* left, float* right, int n)
{
    // Note 60 is centred. Note 72 has pan 0.3 and gains of about 0.40 left and 0.60 right; the
    // limits are reached at notes 20 and 100.
    const float pan = juce::jlimit (-1.0f, 1.0f, v.pan);
    const float gainL = 0.5f - 0.32f * pan;
    const float gainR = 0.5f + 0.32f * pan;

    const double carrierFrequency = v.frequency * s.carrierScale;
    const double carrierStep = carrierFrequency * s.invSampleRate;
    const double modulatorStep = carrierStep * s.ratio;
    const double tineStep = carrierStep * s.tineMultiple;
    // Velocity acts twice, here and in level, so softer notes are also less bright.
    const float depth = s.depth * v.velocity;
    const float level = v.velocity * 0.42f;

    auto silence = [&v]
    {
        // Nothing of this voice may come back later: a tail left here would sound at its next note.
        v.active = false;
        v.gate = false;
        v.env = 0.0f;
        v.lastLeft = v.lastRight = v.tailLeft = v.tailRight = 0.0f;
    };

    for (int i = 0; i < n; ++i)
    {
        if (!s.custom)
        {
            v.env *= v.gate ? s.heldCoefficient : s.releasedCoefficient;
            if (v.env < silentLevel)
                return silence();
        }
        else
        {
            if (!v.gate)
                v.stage = Voice::release;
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
                // This stage doubles as the sustain and has no silence test: with sustain at 0, a
                // held voice stays active until its gate is cleared.
                v.env = s.sustain + (v.env - s.sustain) * s.decayCoefficient;
                break;
            case Voice::release:
            default:
                v.env *= s.releaseCoefficient;
                if (v.env < silentLevel)
                    return silence();
                break;
            }
        }

        // As modEnv falls from 1 towards 0, the phase swing shrinks to 12 % of depth, so a note
        // starts bright and mellows.
        v.modEnv *= s.modEnvCoefficient;
        v.tineEnv *= s.tineEnvCoefficient;
        v.age += s.ageStep;
        const float ramp = s.custom ? 1.0f : std::min (450.0f * v.age, 1.0f); // 2.2 ms click guard

        v.carrierPhase += carrierStep;
        // Phases are in turns, and one subtraction is enough while a step is below 1. The highest
        // tine at 48000 Hz steps by 8 x 4186 / 48000, about 0.7.
        if (v.carrierPhase >= 1.0)
            v.carrierPhase -= 1.0;
        v.modulatorPhase += modulatorStep;
        if (v.modulatorPhase >= 1.0)
            v.modulatorPhase -= 1.0;

        double modulator = sinTurns (v.modulatorPhase);
        if (s.secondHarmonicGain != 0.0f)
            modulator += s.secondHarmonicGain * sinTurns (2.0 * v.modulatorPhase);

        // The phase offset is in radians; sinTurns takes turns.
        const double offset = (0.12f + 0.88f * v.modEnv) * depth * modulator;
        float out = (float) sinTurns (v.carrierPhase + offset * (1.0 / juce::MathConstants<double>::twoPi));

        if (s.tineMultiple > 0.0)
        {
            v.tinePhase += tineStep;
            if (v.tinePhase >= 1.0)
                v.tinePhase -= 1.0;
            out += (float) sinTurns (v.tinePhase) * v.tineEnv * s.tineLevel;
        }

        // Squaring softens the start of user attacks longer than 25 ms: env 0.5 gives 0.25, and
        // both curves meet at 1.
        const bool squared = s.squaredAttack && v.stage == Voice::attack;
        const float amplitude = squared ? v.env * v.env : v.env;
        // Saturation comes before envelope and level, so the amount of drive does not change as
        // the note fades; the tine passes through it too.
        const float sample = fastTanh (out * s.driveGain) * ramp * amplitude * level;

        // Kept without the tail: startNote adds these values to the tail, which would otherwise be
        // counted twice.
        v.lastLeft = sample * gainL;
        v.lastRight = sample * gainR;
        left[i] += v.lastLeft + v.tailLeft;
        right[i] += v.lastRight + v.tailRight;
        v.tailLeft *= tailFall;
        v.tailRight *= tailFall;
    }
}

} // namespace tolva::kavel
