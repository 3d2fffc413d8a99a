#include "modules/AmbientSources.h"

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
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    const juce::dsp::ProcessSpec spec{sampleRate, (juce::uint32)std::max (1, maximumBlockSize), 1};
    filterL.prepare (spec);
    filterR.prepare (spec);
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
    buffer.clear ();
    const int n = buffer.getNumSamples ();
    if (n < 1 || buffer.getNumChannels () < 2)
        return;

    const bool running = context != nullptr && context->playing.load () && !muted.load ();
    if (running)
    {
        const float c = knob (colorKnob), q = knob (resoKnob), d = knob (driftKnob), level = knob (levelKnob);
        const int modeNow = juce::jlimit (0, 3, mode.load ());

        // The wobble moves at block rate.
        wobblePhase += ((double)n / sampleRate) * (0.18 + 0.38 * d);
        wobblePhase -= std::floor (wobblePhase);
        const float m = 1.0f + 0.42f * d * (float)std::sin (juce::MathConstants<double>::twoPi * wobblePhase);

        using Type = juce::dsp::StateVariableTPTFilterType;
        Type type = Type::lowpass;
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
        const float top = std::min (14000.0f, 0.45f * (float)sampleRate);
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
            const float w = 2.0f * draw () - 1.0f;
            tint1 = 0.997f * tint1 + 0.029f * w;
            tint2 = 0.985f * tint2 + 0.032f * w;
            tint3 = 0.95f * tint3 + 0.048f * w;
            const float e = 0.45f * (tint1 + tint2 + tint3);

            const float k = draw () > 0.999f ? 0.55f * (2.0f * draw () - 1.0f) : 0.0f;

            const float a = filterL.processSample (0, e);
            const float b = filterR.processSample (0, e + 0.08f * (2.0f * draw () - 1.0f));

            float l = a, r = b;
            if (modeNow == rainMode)
            {
                l += 0.14f * k;
                r += 0.14f * k;
            }
            else if (modeNow == crackleMode)
            {
                l = 0.25f * a + k;
                r = 0.25f * b + 0.8f * k;
            }
            left[i] = l * gain;
            right[i] = r * gain;
        }
    }

    applyOutputStage (buffer, true);
}

} // namespace tolva::kavel
