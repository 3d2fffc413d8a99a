/*
 * Mixes four stereo inputs down to one soft-limited stereo pair. Settings arrive as separate
 * atomic stores and are picked up at the next block, so one block may see only part of an update.
 * Each block sums the channels into scratch buffers, then applies the master level and saturation
 * and writes the result over the first two buffer channels. Channel meters go the other way, from
 * the audio code to telemetry.
 */
#include "modules/StereoMixerNode.h"

#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

// Bus order fixes the channel numbering processBlock relies on: In 1 is buffer channels 0 and 1,
// In 2 is 2 and 3, and so on.
juce::AudioProcessor::BusesProperties StereoMixerNode::makeBuses()
{
    const auto stereo = juce::AudioChannelSet::stereo();
    return BusesProperties()
        .withInput ("In 1", stereo, true)
        .withInput ("In 2", stereo, true)
        .withInput ("In 3", stereo, true)
        .withInput ("In 4", stereo, true)
        .withOutput ("Mix Out", stereo, true);
}

namespace
{
constexpr float channelGainScale = 1.25f; // a channel at its default 0.8 passes at unity
constexpr float panScale = 1.414f;        // equal-power pan at about unity in the centre
// A peak of about 0.74 already fills the meter, since 0.74 x 1.35 is about 1.
constexpr float meterScale = 1.35f;
constexpr float meterFall = 0.85f; // per block
} // namespace

StereoMixerNode::StereoMixerNode (TransportContext&) : PlainProcessor (makeBuses())
{
    // The atomic arrays have no initialisers in the class, so they get their first values here.
    for (int i = 0; i < numChannels; ++i)
    {
        channelGain[(size_t) i].store (0.8f);
        channelPan[(size_t) i].store (0.0f);
        channelLevel[(size_t) i].store (0.0f);
        channelMuted[(size_t) i].store (false);
        channelSolo[(size_t) i].store (false);
    }
}

bool StereoMixerNode::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void StereoMixerNode::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    currentSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // A block of 512 still gets 4096 entries, while 4096 gets 8192; a negative size counts as
    // zero.
    const auto size = (size_t) std::max (2 * std::max (0, maximumBlockSize), 4096);
    mixLeft.assign (size, 0.0f);
    mixRight.assign (size, 0.0f);
}

void StereoMixerNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    mixerMuted.store (forceMute || desc.muted);
    masterLevel.store (desc.getParamValue ("master", defaultMaster));
    for (int i = 0; i < numChannels; ++i)
    {
        const auto& ch = desc.mixerChannels[(size_t) i];
        const juce::String key = "ch" + juce::String (i + 1);
        // A knob for the channel overrides the channel's own gain; the channel's gain is taken as
        // stored, without modulation.
        channelGain[(size_t) i].store (desc.params.count (key) != 0 ? desc.getParamValue (key, ch.gain) : ch.gain);
        // The clamp keeps the pan angle within a quarter turn, so neither side's gain turns
        // negative.
        channelPan[(size_t) i].store (juce::jlimit (-1.0f, 1.0f, ch.pan));
        channelMuted[(size_t) i].store (ch.muted);
        channelSolo[(size_t) i].store (ch.solo);
    }
}

void StereoMixerNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    if (n == 0 || channels < 2)
        return;

    if (mixLeft.size() < (size_t) n) // a block longer than announced: grow once
    {
        mixLeft.resize ((size_t) n);
        mixRight.resize ((size_t) n);
    }
    // The sums need their own buffers because the output shares channels 0 and 1 with the first
    // input.
    std::fill_n (mixLeft.data(), n, 0.0f);
    std::fill_n (mixRight.data(), n, 0.0f);

    bool anySolo = false;
    for (const auto& s : channelSolo)
        anySolo = anySolo || s.load();
    const bool moduleMuted = mixerMuted.load();
    const float master = moduleMuted ? 0.0f : masterLevel.load();

    for (int i = 0; i < numChannels; ++i)
    {
        auto& meter = channelLevel[(size_t) i];
        if (channels <= 2 * i + 1)
        {
            meter.store (0.0f);
            continue;
        }

        // Mute wins over solo: a channel with both set is silent, yet its solo still silences the
        // others.
        const bool silent =
            moduleMuted || channelMuted[(size_t) i].load() || (anySolo && !channelSolo[(size_t) i].load());
        const float g = silent ? 0.0f : channelGain[(size_t) i].load() * channelGainScale;
        // Pan -1..1 becomes an angle of 0..pi/2. Centre gives cos = sin = 0.707, about unity after
        // panScale; hard left gives 1.414 and 0.
        const float angle = (channelPan[(size_t) i].load() * 0.5f + 0.5f) * juce::MathConstants<float>::halfPi;
        const float gainL = std::cos (angle) * panScale * g;
        const float gainR = std::sin (angle) * panScale * g;

        const float* inL = buffer.getReadPointer (2 * i);
        const float* inR = buffer.getReadPointer (2 * i + 1);
        float peak = 0.0f;
        for (int s = 0; s < n; ++s)
        {
            // A bad sample from one source must not poison the whole mix.
            const float l = std::isfinite (inL[s]) ? inL[s] * gainL : 0.0f;
            const float r = std::isfinite (inR[s]) ? inR[s] * gainR : 0.0f;
            mixLeft[(size_t) s] += l;
            mixRight[(size_t) s] += r;
            peak = std::max (peak, std::max (std::abs (l), std::abs (r)));
        }

        const float t = juce::jlimit (0.0f, 1.0f, peak * meterScale);
        const float old = meter.load();
        // The meter jumps up at once but falls gradually: from 1.0 with silence it reads 0.85,
        // then 0.7225. Silenced channels still run the loop above, so their meters decay the same
        // way.
        meter.store (t > old ? t : t * (1.0f - meterFall) + old * meterFall);
    }

    float* outL = buffer.getWritePointer (0);
    float* outR = buffer.getWritePointer (1);
    for (int s = 0; s < n; ++s)
    {
        // tanh(inf) is 1, but 0 x inf is not a number: a muted mix stays silent whatever it summed.
        const float l = fastmath::fastTanh (master * mixLeft[(size_t) s]);
        const float r = fastmath::fastTanh (master * mixRight[(size_t) s]);
        outL[s] = std::isfinite (l) ? l : 0.0f;
        outR[s] = std::isfinite (r) ? r : 0.0f;
    }

    // The remaining channels still hold input audio, which must not leave with the mix.
    for (int c = 2; c < channels; ++c)
        buffer.clear (c, 0, n);
}

void StereoMixerNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    juce::Array<juce::var> levels;
    for (const auto& level : channelLevel)
        levels.add (level.load());
    out.mixers->setProperty (id, levels);
}

} // namespace tolva::kavel
