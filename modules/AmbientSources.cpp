/*
 * Synthesises two continuous stereo sources, a filtered noise bed and a three-oscillator drone. In
 * both, applyModuleDesc turns the description into stored knob and mode values, and processBlock
 * reads them once per block, so a change is heard from the next block on. prepareToPlay supplies
 * the sample rate that phase steps and hold times are divided by. Phases, filter memory and the
 * glide live in members so that the sound continues unbroken across blocks; they stand still while
 * the transport is stopped or the node is muted.
 */
#include "modules/AmbientSources.h"

#include "engine/FastMath.h"
#include "modules/OscillatorMath.h"

#include <cmath>

namespace tolva::kavel
{

//==============================================================================
// Noise Lab

NoiseLabNode::NoiseLabNode (TransportContext* ctx) : KavelNodeBase ("Noise Lab", ctx, false)
{
    storeKnobDefaults (*this, knobTable);
}

int NoiseLabNode::modeFromName (const juce::String& name)
{
    if (name == "rain")
        return rainMode;
    if (name == "crackle")
        return crackleMode;
    if (name == "wind")
        return windMode;
    return pinkMode;
}

void NoiseLabNode::prepareToPlay (double newSampleRate, int maximumBlockSize)
{
    // processBlock divides by this rate, so a zero or negative one is replaced.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    const juce::dsp::ProcessSpec setup{sampleRate, (juce::uint32) std::max (1, maximumBlockSize), 1};
    filterL.prepare (setup);
    filterR.prepare (setup);
}

void NoiseLabNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    mode.store (modeFromName (desc.noiseMode));
}

void NoiseLabNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();
    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    const bool running = context != nullptr && context->playing.load() && !muted.load();
    if (running)
    {
        const float c = knob (colorKnob), q = knob (resoKnob), d = knob (driftKnob), level = knob (levelKnob);
        const int modeNow = juce::jlimit (0, 3, mode.load());

        // The wobble moves at block rate.
        wobblePhase += ((double) n / sampleRate) * (0.18 + 0.38 * d);
        wobblePhase -= std::floor (wobblePhase);
        // The factor swings by up to 42 percent: with d at 1 it moves the cutoff between 0.58 and
        // 1.42 times its set value.
        const float m = 1.0f + 0.42f * d * (float) std::sin (juce::MathConstants<double>::twoPi * wobblePhase);

        using Type = juce::dsp::StateVariableTPTFilterType;
        Type type = Type::lowpass;
        // Squaring c leaves finer control at the dark end: c = 0.5 gives 2120 Hz, not the 3920 Hz
        // of a straight line. Pink and crackle keep these low-pass settings.
        float cutoff = 320.0f + 7200.0f * c * c;
        float resonance = 0.65f + 3.0f * q;
        if (modeNow == rainMode)
        {
            type = Type::bandpass;
            cutoff = 900.0f + 4400.0f * c;
        }
        else if (modeNow == windMode)
        {
            type = Type::bandpass;
            cutoff = 260.0f + 2400.0f * c * c;
            resonance = 2.2f + 8.0f * q;
        }
        // Below about 31 kHz the top of the range would pass Nyquist and the filter would blow up.
        const float top = std::min (14000.0f, 0.45f * (float) sampleRate);
        cutoff = juce::jlimit (140.0f, top, cutoff * m);
        for (auto* f : {&filterL, &filterR})
        {
            f->setType (type);
            f->setCutoffFrequency (cutoff);
            f->setResonance (resonance);
        }

        float* left = buffer.getWritePointer (0);
        float* right = buffer.getWritePointer (1);
        const float gain = level * 0.55f;
        for (int i = 0; i < n; ++i)
        {
            // Three leaky integrators of different speeds share one white sample, and their sum
            // tilts the noise towards the bass: a steady input is amplified about 12.8 times,
            // while a single sample enters at only 0.109.
            const float w = 2.0f * draw() - 1.0f;
            tint1 = 0.997f * tint1 + 0.029f * w;
            tint2 = 0.985f * tint2 + 0.032f * w;
            tint3 = 0.95f * tint3 + 0.048f * w;
            const float e = 0.45f * (tint1 + tint2 + tint3);

            // A click lasts one sample. It is computed in every mode but reaches the output only
            // in rain and crackle, and the second draw happens only when a click occurs.
            const float k = draw() > 0.999f ? 0.55f * (2.0f * draw() - 1.0f) : 0.0f;

            const float a = filterL.processSample (0, e);
            // The right filter gets a little extra noise of its own, so the channels differ and
            // the bed sounds wide. Channel 0 is right for both, as each filter is prepared as
            // mono.
            const float b = filterR.processSample (0, e + 0.08f * (2.0f * draw() - 1.0f));

            float l = a, r = b;
            if (modeNow == rainMode)
            {
                l += 0.14f * k;
                r += 0.14f * k;
            }
            else if (modeNow == crackleMode)
            {
                // Clicks are added after the filters and stay sharp, over a bed cut to a quarter.
                l = 0.25f * a + k;
                r = 0.25f * b + 0.8f * k;
            }
            left[i] = l * gain;
            right[i] = r * gain;
        }
    }

    // Runs for stopped or muted blocks too, which arrive here as cleared buffers.
    applyOutputStage (buffer, true);
}

//==============================================================================
// Deep Drone

DeepDroneNode::DeepDroneNode (TransportContext* ctx) : KavelNodeBase ("Deep Drone", ctx, false)
{
    storeKnobDefaults (*this, knobTable);
}

int DeepDroneNode::intervalFromName (const juce::String& name)
{
    if (name == "octave")
        return octaveInterval;
    if (name == "sus4")
        return sus4Interval;
    if (name == "sub")
        return subInterval;
    return fifthInterval;
}

// Moves a note by octaves into 28..50, keeping its pitch class: 60 becomes 39 + 21 % 12 = 48, and
// 21 becomes 33.
int DeepDroneNode::foldNote (int note) noexcept
{
    if (note > 50)
        return 39 + (note - 39) % 12;
    while (note < 28)
        note += 12;
    return note;
}

void DeepDroneNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
}

void DeepDroneNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    interval.store (intervalFromName (desc.droneInterval));
}

void DeepDroneNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();
    const int n = buffer.getNumSamples();

    // Notes steer the pitch even while stopped or muted, so a note played before the start counts.
    for (const auto metadata : midi)
    {
        const auto message = metadata.getMessage();
        if (message.isNoteOn())
        {
            // The last note-on in the block wins and applies to the whole block, whatever its
            // position. Note 60 folds to 48, about 130.8 Hz. Note-offs are ignored; the hold time
            // ends the note instead.
            midiHz = (float) (440.0 * std::pow (2.0, (foldNote (message.getNoteNumber()) - 69) / 12.0));
            midiHold = midiHoldSeconds;
        }
    }
    if (midiHold > 0.0)
        midiHold = std::max (0.0, midiHold - (double) n / sampleRate);

    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    const bool running = context != nullptr && context->playing.load() && !muted.load();
    if (running)
    {
        const float w = knob (warmthKnob), x = knob (textureKnob), d = knob (driftKnob), level = knob (levelKnob);

        // A recent MIDI note takes priority; once its hold runs out, the drone returns to an
        // octave below the chord root, so root 48 gives note 36, about 65.4 Hz.
        double baseHz = 0.0;
        if (midiHold > 0.0 && midiHz > 20.0f)
            baseHz = midiHz;
        else
            baseHz = 440.0 * std::pow (2.0, (context->chordRootNote.load() - 12 - 69) / 12.0);
        const float target = (float) (baseHz * std::pow (2.0, (double) octaveShift.load()));

        const double ratio = intervalRatio[(size_t) juce::jlimit (0, 3, interval.load())];
        const float k = juce::jlimit (0.01f, 0.48f, 0.014f + 0.36f * w * w);
        const double invRate = 1.0 / sampleRate;
        const double pitchWobbleStep = (0.18 + 0.72 * d) * invRate;
        const double filterWobbleStep = (0.09 + 0.35 * d) * invRate;

        float* left = buffer.getWritePointer (0);
        float* right = buffer.getWritePointer (1);
        for (int i = 0; i < n; ++i)
        {
            // Closes 0.055 percent of the remaining distance per sample, a time constant of about
            // 1800 samples, so a new target is reached by gliding rather than with a jump.
            glidedHz += (target - glidedHz) * 0.00055f;

            pitchWobblePhase += pitchWobbleStep;
            pitchWobblePhase -= fastmath::floorInline (pitchWobblePhase);
            filterWobblePhase += filterWobbleStep;
            filterWobblePhase -= fastmath::floorInline (filterWobblePhase);
            const double p = oscmath::sinTurns (pitchWobblePhase) * d * 0.013;
            const float c =
                juce::jlimit (0.008f, 0.65f, (1.0f + 0.45f * d * (float) oscmath::sinTurns (filterWobblePhase)) * k);

            const double f = glidedHz;
            // The wobble pushes the two upper oscillators in opposite directions, at most 1.3
            // percent up against 1.04 percent down with d at 1, so they beat slowly. The sub below
            // stays steady.
            mainPhase += (1.0 + p) * f * invRate;
            mainPhase -= fastmath::floorInline (mainPhase);
            intervalPhase += (1.0 - 0.8 * p) * f * ratio * invRate;
            intervalPhase -= fastmath::floorInline (intervalPhase);
            subPhase += 0.5 * f * invRate;
            subPhase -= fastmath::floorInline (subPhase);

            const float saw = (float) (2.0 * mainPhase - 1.0);
            // Both shapes need phases wrapped to 0..1: the triangle gives 1 at 0, 0 at 0.25 and -1
            // at 0.5.
            const float tri = (float) (4.0 * std::abs (intervalPhase - 0.5) - 1.0);
            const float sub = 0.36f * (float) oscmath::sinTurns (subPhase);

            noiseDrift = 0.96f * noiseDrift + 0.04f * (2.0f * draw() - 1.0f);
            const float crackle = draw() > 0.9991f ? 0.34f * (2.0f * draw() - 1.0f) : 0.0f;
            const float bed = (0.68f * noiseDrift + crackle) * x * 0.3f;

            // Each side smooths its own mix of triangle and saw for width, while the sub is equal
            // on both so the low end stays centred.
            lowL += (0.34f * tri + 0.24f * saw + sub - lowL) * c;
            lowR += (0.24f * tri + 0.28f * saw + sub - lowR) * c;

            left[i] = (0.44f * lowL + bed) * level;
            // The noise bed is inverted on the right for width; at 0.72 of its level, 0.28 of it
            // survives a mono sum.
            right[i] = (0.44f * lowR - 0.72f * bed) * level;
        }
    }

    applyOutputStage (buffer, true);
}

} // namespace tolva::kavel
