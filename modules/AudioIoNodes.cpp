/*
 * Turns settings into per-block constants, then works on a stereo buffer in place. The
 * message-side methods store atomics and each render reads them near the block's start, so a
 * setting holds for the whole block. State that runs on from sample to sample, such as the gate
 * envelope, tone filters, strum voices, fade level and limiter gain, is plain data that render
 * advances. Both render methods choose a compiled variant once per block, so a sounding strum, a
 * moving fade or mono costs nothing when idle. prepareToPlay supplies the sample rate on which
 * strum timing and fade speed depend.
 */
#include "modules/AudioIoNodes.h"

#include "engine/Avx2Clone.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace tolva::kavel
{

//==============================================================================
AudioInputNode::AudioInputNode (TransportContext* ctx) : KavelNodeBase ("Audio Input", ctx, true)
{
    storeKnobDefaults (*this, knobTable);
}

void AudioInputNode::prepareToPlay (double rate, int)
{
    // Strum pitch divides by this rate, so zero, negative or NaN falls back to 48000.
    sampleRate = rate > 0.0 ? rate : 48000.0;
}

void AudioInputNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    monitor.store (desc.monitor);
}

// Runs inside render, so it may write the voices without a lock. A new strum overwrites all five
// voices, including those still sounding.
void AudioInputNode::startStrum()
{
    // The chord sounds an octave above its root; without a context the root is 50 + 12 = 62.
    const int root = (context != nullptr ? context->chordRootNote.load() : 50) + 12;
    const int count = std::max (1, context != nullptr ? (int) context->chordNoteCount.load() : 1);
    for (size_t i = 0; i < voices.size(); ++i)
    {
        auto& v = voices[i];
        // Five voices wrap round the chord: with three notes they take intervals 0, 1, 2, 0, 1.
        // The index stays below 8 and count is at least 1, so the modulo never divides by zero.
        const int interval =
            context != nullptr ? context->chordInterval[(size_t) ((int) i % std::min (count, 8))].load() : 0;
        const int note = root + interval;
        // Equal temperament around note 69 = 440 Hz: note 62 gives 440 x 2^(-7/12), about 293.7
        // Hz.
        v.frequency = 440.0 * std::pow (2.0, (note - 69) / 12.0);
        v.phase = 0.0;
        v.amplitude = 1.0f;
        v.state = 0.0f;
        // Voices enter 0.14 s apart: about 6720 samples at 48 kHz, so the fifth starts after about
        // 0.56 s. A waiting voice already counts as active.
        v.delay = (int) ((double) i * 0.14 * sampleRate);
        v.active = true;
    }
}

void AudioInputNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    render (buffer);
}

KAVEL_AVX2_CLONE
void AudioInputNode::render (juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    // Returning before the strum flag is read leaves a request pending for the next usable block.
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    // exchange reads and clears in one step, so a request is served once; several made before the
    // same block merge into one strum.
    if (strumRequest.exchange (false))
        startStrum();

    const float g = knob (gainKnob) * 2.4f + 0.25f;
    // At the default 0.14 the threshold is 0.0112, compared with the level after input gain. At 0
    // the gate stays open, because the envelope is never negative.
    const float threshold = knob (gateKnob) * 0.08f;
    const float tone = knob (toneKnob);
    const float k = juce::jlimit (0.04f, 0.96f, tone * tone * 0.92f + 0.04f);
    // With monitoring off only the output goes to zero: the envelope, filters and strum keep
    // running, so their state is current when it comes back.
    const float level = monitor.load() ? knob (levelKnob) : 0.0f;

    buffer.setNotClear();
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);

    // Most blocks have no test strum sounding: then the voices are not visited per sample.
    auto run = [&] (auto strummingTag)
    {
        // Locals hold the running state during the loops and are written back once at the end.
        float env = gateEnvelope, toneL = toneLeft, toneR = toneRight;
        // In stretches: the gain and sanitising first, a loop the compiler runs four samples at a
        // time; then the gate and tone filters, which go sample by sample.
        constexpr int stretch = 64;
        for (int start = 0; start < n; start += stretch)
        {
            const int m = std::min (stretch, n - start);
            float* const stretchL = left + start;
            float* const stretchR = right + start;
            float peaks[stretch];
            for (int i = 0; i < m; ++i)
            {
                // A bad sample from the device or host must not poison the filters for good.
                float a = g * stretchL[i];
                float b = g * stretchR[i];
                a = std::abs (a) <= std::numeric_limits<float>::max() ? a : 0.0f; // NaN and infinity become 0
                b = std::abs (b) <= std::numeric_limits<float>::max() ? b : 0.0f;
                stretchL[i] = a;
                stretchR[i] = b;
                // One peak for both channels means left and right open and close together.
                peaks[i] = std::max (std::abs (a), std::abs (b));
            }

            for (int i = 0; i < m; ++i)
            {
                const float a = stretchL[i], b = stretchR[i], peak = peaks[i];
                // Rises fast, a tenth of the gap per sample, and falls slowly, with a time
                // constant of 1250 samples or about 26 ms at 48 kHz. The slow fall keeps the gate
                // from chattering between wave peaks.
                env = peak > env ? 0.1f * peak + 0.9f * env : 0.0008f * peak + 0.9992f * env;
                const float gate = env >= threshold ? 1.0f : 0.0f;

                float strum = 0.0f;
                if constexpr (decltype (strummingTag)::value)
                    for (auto& v : voices)
                    {
                        if (!v.active)
                            continue;
                        // The delay is counted in samples, so a voice can start anywhere inside a
                        // block and its wait carries over block edges.
                        if (v.delay > 0)
                        {
                            --v.delay;
                            continue;
                        }
                        // From 1 the amplitude takes about 98,700 samples to reach 0.001, roughly
                        // 2 s at 48 kHz, and then the voice frees itself.
                        v.amplitude *= 0.99993f;
                        if (v.amplitude < 0.001f)
                        {
                            v.active = false;
                            continue;
                        }
                        v.phase += v.frequency / sampleRate;
                        if (v.phase >= 1.0)
                            v.phase -= 1.0;
                        const float phase = (float) v.phase;
                        // A triangle plus a smaller rising saw: phase 0 gives 0.7 - 0.22 = 0.48,
                        // phase 0.5 gives -0.7.
                        const float w = (std::abs (phase - 0.5f) * 4.0f - 1.0f) * 0.7f + (2.0f * phase - 1.0f) * 0.22f;
                        // The low-pass coefficient follows the amplitude, from about 0.5 down to
                        // 0.05, so the note gets duller as it dies, like a plucked string.
                        v.state += (w - v.state) * (v.amplitude * 0.45f + 0.05f);
                        strum += v.amplitude * v.state * 0.24f;
                    }

                // The strum joins after the gate, so a closed gate does not silence it. The
                // one-pole filter also softens the gate's on/off steps.
                toneL += (strum + a * gate - toneL) * k;
                toneR += (strum + b * gate - toneR) * k;
                stretchL[i] = toneL * level;
                stretchR[i] = toneR * level;
            }
        }
        // Without this write-back the next block would resume from stale state and jump at the
        // block edge.
        gateEnvelope = env, toneLeft = toneL, toneRight = toneR;
    };
    // Checked after startStrum, so a strum requested for this block is already seen.
    if (std::any_of (voices.begin(), voices.end(), [] (const auto& v) { return v.active; }))
        run (std::true_type{});
    else
        run (std::false_type{});

    applyOutputStage (buffer, true);
}

//==============================================================================
MasterOutputNode::MasterOutputNode (TransportContext* ctx) : KavelNodeBase ("Master Output", ctx, true)
{
    storeKnobDefaults (*this, knobTable);
}

void MasterOutputNode::prepareToPlay (double rate, int)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
}

void MasterOutputNode::applyModuleDesc (const ModuleDesc& desc, bool)
{
    // Soloing other modules never silences the master, so only its own mute counts.
    muted.store (desc.muted);
    storeKnobs (*this, desc, knobTable);
    dimmed.store (desc.dimmed);
    mono.store (desc.mono);
}

// The time is for the full 0 to 1 range and the slope is constant, so fading from 1 to 0.5 over 50
// ms takes 25 ms. A call during a fade turns it from its current level.
void MasterOutputNode::setActFade (float level, float fadeMs)
{
    fadeTimeMs.store (std::max (fadeMs, 1.0f));
    fadeTarget.store (juce::jlimit (0.0f, 1.0f, level));
}

// Writes fadeLevel, which render reads and writes without synchronisation, so it must not run
// alongside render. Making level and target equal means the first block sees no fade.
void MasterOutputNode::startAtFadeLevel (float level)
{
    const float clamped = juce::jlimit (0.0f, 1.0f, level);
    fadeLevel = clamped;
    fadeTarget.store (clamped);
}

void MasterOutputNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    render (buffer);
}

KAVEL_AVX2_CLONE
void MasterOutputNode::render (juce::AudioBuffer<float>& buffer)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;
    buffer.setNotClear();
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);

    // Each new limiter gain is mixed from the last, so a bad value would persist; restarting at 1
    // ends that.
    if (!std::isfinite (limiterGain) || limiterGain <= 0.0f || limiterGain > 1.0f)
        limiterGain = 1.0f;

    // The centre position is 0 dB, leaving just the fixed 0.72 trim; full up is +12 dB, about 2.87
    // in all.
    const float g = std::pow (10.0f, ((knobTarget[gainKnob].load() - 0.5f) * 24.0f) / 20.0f) * 0.72f;
    // The default 0.38 gives -6.32 dB, about 0.483. The ceiling is always above zero, which the
    // division below needs.
    const float ceiling = std::pow (10.0f, (-1.0f - 14.0f * knobTarget[limiterKnob].load()) / 20.0f);
    float volume = muted.load() ? 0.0f : knobTarget[volumeKnob].load();
    if (dimmed.load())
        volume *= 0.25f;
    // Fade change per sample: 50 ms at 48 kHz is 1/2400. The floor of 16 samples keeps very short
    // fades from becoming a jump.
    const float step = 1.0f / std::max (fadeTimeMs.load() * (float) sampleRate * 0.001f, 16.0f);
    const float target = fadeTarget.load();
    const bool toMono = mono.load();

    float sumL = 0.0f, sumR = 0.0f, peakL = 0.0f, peakR = 0.0f;
    // Most blocks have the act fade at rest: its curve is then one value for the whole block.
    auto run = [&] (auto fadingTag, auto monoTag)
    {
        constexpr bool fading = decltype (fadingTag)::value, summing = decltype (monoTag)::value;
        float fade = fadeLevel;
        // Smoothstep leaves both ends flat, so a fade starts and stops gently: 0.25 maps to about
        // 0.156, 0.5 to 0.5.
        float f = fade * fade * (3.0f - 2.0f * fade);
        float gain = limiterGain;
        // In stretches: first what each sample needs on its own (level, sanitising, mono, the limiter's
        // wanted gain), a loop the compiler runs four samples at a time; then the limiter's glide and
        // the output, which go sample by sample.
        constexpr int stretch = 64;
        for (int start = 0; start < n; start += stretch)
        {
            const int m = std::min (stretch, n - start);
            float* const stretchL = left + start;
            float* const stretchR = right + start;
            float wanted[stretch];
            for (int i = 0; i < m; ++i)
            {
                float l = stretchL[i] * g;
                float r = stretchR[i] * g;
                l = std::abs (l) <= std::numeric_limits<float>::max() ? l : 0.0f; // NaN and infinity become 0
                r = std::abs (r) <= std::numeric_limits<float>::max() ? r : 0.0f;
                if constexpr (summing)
                    l = r = (l + r) * 0.5f;
                stretchL[i] = l;
                stretchR[i] = r;
                const float peak = std::max (std::abs (l), std::abs (r));
                // A peak of twice the ceiling wants a gain of 0.5. Both channels share it, so
                // limiting does not shift the stereo image.
                wanted[i] = ceiling / std::max (peak, ceiling); // exactly 1 at or below the ceiling
            }

            // The glides alone go sample by sample.
            float gains[stretch], curve[stretch];
            for (int i = 0; i < m; ++i)
            {
                if constexpr (fading)
                {
                    // min and max stop exactly on the target, so the exact comparison that selects
                    // the fading variant turns false once the ramp is done.
                    if (fade < target)
                        fade = std::min (target, fade + step);
                    else if (fade > target)
                        fade = std::max (target, fade - step);
                    curve[i] = fade * fade * (3.0f - 2.0f * fade);
                }
                // Gain drops quickly and recovers slowly: from 1 towards 0.5 the first step gives
                // 0.925. Since it glides, the start of a peak can pass the ceiling; the clamp on
                // output is the hard bound.
                gain = gain > wanted[i] ? 0.85f * gain + 0.15f * wanted[i] : 0.9992f * gain + 0.0008f * wanted[i];
                gains[i] = gain;
            }

            for (int i = 0; i < m; ++i)
            {
                // curve is filled only in the fading variant, so the resting one must use f.
                const float fi = fading ? curve[i] : f;
                stretchL[i] = juce::jlimit (-0.99f, 0.99f, gains[i] * stretchL[i] * volume * fi);
                stretchR[i] = juce::jlimit (-0.99f, 0.99f, gains[i] * stretchR[i] * volume * fi);
            }

            // The meters add up in sample order, as they always did.
            for (int i = 0; i < m; ++i)
            {
                sumL += stretchL[i] * stretchL[i];
                sumR += stretchR[i] * stretchR[i];
                peakL = std::max (peakL, std::abs (stretchL[i]));
                peakR = std::max (peakR, std::abs (stretchR[i]));
            }
        }
        fadeLevel = fade;
        limiterGain = gain;
    };
    using yes = std::true_type;
    using no = std::false_type;
    const bool fading = fadeLevel != target;
    if (fading)
        toMono ? run (yes{}, yes{}) : run (yes{}, no{});
    else
        toMono ? run (no{}, yes{}) : run (no{}, no{});

    // Shows the louder of scaled peak and scaled RMS, mapping -48..0 dB to 0..1: a level of 0.5
    // reads about 0.875. The 0.0004 cut-off avoids the logarithm of zero. Rises show at once,
    // while falls cover 14% of the gap per block, so their speed depends on block length.
    auto updateMeter = [n] (std::atomic<float>& meter, float sumSquares, float peak)
    {
        const float rms = std::sqrt (sumSquares / (float) n);
        const float level = std::max (peak * 0.72f, rms * 1.4f);
        const float m =
            level < 0.0004f ? 0.0f : juce::jlimit (0.0f, 1.0f, (20.0f * std::log10 (level) + 48.0f) / 48.0f);
        const float stored = meter.load();
        meter.store (m > stored ? m : stored * 0.86f + m * 0.14f);
    };
    updateMeter (meterLeft, sumL, peakL);
    updateMeter (meterRight, sumR, peakR);

    // The tap receives the finished samples, after volume, fade and clamp, and runs on the thread
    // that called processBlock.
    if (masterTapCallback)
        masterTapCallback (left, right, n);
}

void MasterOutputNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    KavelNodeBase::writeTelemetry (out, id);
    // juce::var takes a counted reference to the new object, so it needs no delete.
    auto* meter = new juce::DynamicObject();
    meter->setProperty ("l", meterLeft.load());
    meter->setProperty ("r", meterRight.load());
    out.masters->setProperty (id, juce::var (meter));
}

} // namespace tolva::kavel
