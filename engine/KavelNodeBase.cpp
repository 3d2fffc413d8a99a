/*
 * Carries a module's settings from its record to the sound and the sound's picture back to the
 * page. The message thread leaves targets in atomics; once per block the output stage reads them,
 * glides the knobs, places the signal in the stereo field, then mutes it or applies the gain and
 * publishes the scope. Glide, ring, filter and gain states carry over from block to block, so
 * blocks must arrive in order. The telemetry methods only read what the last block published.
 */
#include "engine/KavelNodeBase.h"

#include "engine/Avx2Clone.h"
#include "engine/FastMath.h"

#include <cmath>

namespace tolva::kavel
{

double rateFromKnob (float knob)
{
    struct Row
    {
        const char* label;
        double beats;
    };
    static constexpr Row rows[] = {{"1/16", 0.25}, {"1/8", 0.5},   {"1/8D", 0.75}, {"1/4", 1.0},   {"1/4D", 1.5},
                                   {"1/2", 2.0},   {"1 BAR", 4.0}, {"2 BAR", 8.0}, {"4 BAR", 16.0}};
    // Nine equal steps: 0.5 gives floor (4.5) = 4, which is 1.5 beats. A knob at 1.0 gives 9, and
    // the clamp keeps that inside the table.
    const int index = juce::jlimit (0, 8, (int) std::floor (knob * 9.0f));
    return rows[index].beats;
}

// Static, because the base class needs the buses before any member of this object exists.
juce::AudioProcessor::BusesProperties KavelNodeBase::makeBuses (bool hasAudioInput)
{
    BusesProperties buses;
    if (hasAudioInput)
        buses = buses.withInput ("Input", juce::AudioChannelSet::stereo(), true);
    return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

KavelNodeBase::KavelNodeBase (const juce::String& displayName, TransportContext* ctx, bool hasAudioInput)
    : PlainProcessor (makeBuses (hasAudioInput)), name (displayName), context (ctx)
{
    initialiseMembers();
}

KavelNodeBase::KavelNodeBase (const juce::String& displayName, TransportContext* ctx, const BusesProperties& buses)
    : PlainProcessor (buses), name (displayName), context (ctx)
{
    initialiseMembers();
}

void KavelNodeBase::initialiseMembers()
{
    // knobTarget and scope have no initialiser in the class, so both constructors must come
    // through here before anything reads them.
    for (auto& k : knobTarget)
        k.store (0.5f);
    for (auto& s : scope)
        s.store (0.0f);
}

bool KavelNodeBase::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void KavelNodeBase::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    // forceMute silences a module without changing the mute stored in its record.
    muted.store (forceMute || desc.muted);
    synced.store (desc.synced);
    octaveShift.store (juce::jlimit (-2, 2, (int) desc.octaveShift));
    // A changed counter tells glideMacros to start the long morph glide; equal values leave the
    // short one running.
    morphSeq.store (desc.morphSeq);

    // The page's output knob defaults to 0.8, which means unity gain.
    float gain = desc.outputGain;
    // When present, this parameter replaces the record's own gain: 0.8 gives 1.0 and a full knob
    // 1.25.
    if (desc.params.count ("__outGain") != 0)
        gain = 1.25f * desc.getParamValue ("__outGain", 0.8f);
    outGain.store (juce::jlimit (0.0f, 1.35f, gain));

    sx.store (desc.sx);
    sy.store (desc.sy);
}

void KavelNodeBase::glideMacros (int n)
{
    if (n < 1)
        return;

    // The counter is taken over too, or the next block would start a morph glide towards values
    // already reached.
    auto jumpToTargets = [this]
    {
        for (int i = 0; i < numKnobs; ++i)
            knobValue[(size_t) i] = knobTarget[(size_t) i].load();
        lastMorphSeq = morphSeq.load();
        glideRemaining = 0.0f;
    };

    // The first block snaps, so a new module starts at its settings instead of sweeping up from
    // zero. The flag also switches knob() from the targets to the glided values, so those are
    // filled first.
    if (!glideReady)
    {
        jumpToTargets();
        glideReady = true;
        return;
    }

    const float transition = context != nullptr ? context->transitionMs.load() : 450.0f;
    if (transition <= 0.5f)
    {
        jumpToTargets();
        return;
    }

    // A rate of 8000 or less counts as not set.
    const double sr = sampleRate > 8000.0 ? sampleRate : 48000.0;
    const int32_t seq = morphSeq.load();
    if (seq != lastMorphSeq)
    {
        // At 450 ms and 48 kHz the length is 21600 samples, so the glide runs 31320 samples with a
        // time constant of 7344: over four time constants, ending within about 2 % of the target.
        lastMorphSeq = seq;
        const float lengthSamples = (float) (transition * 0.001 * sr);
        glideRemaining = 1.45f * lengthSamples;
        glideTau = std::max (0.34f * lengthSamples, 64.0f);
    }

    // Outside a morph the time constant is 12 ms, 576 samples at 48 kHz, just enough to smooth
    // knob moves.
    const float tau = glideRemaining > 0.0f ? glideTau : std::max ((float) (0.012 * sr), 32.0f);
    // The exponential keeps the speed independent of block size: two blocks of 256 move a value as
    // far as one of 512.
    const float k = 1.0f - std::exp (-(float) n / tau);
    for (int i = 0; i < numKnobs; ++i)
        knobValue[(size_t) i] += (knobTarget[(size_t) i].load() - knobValue[(size_t) i]) * k;

    if (glideRemaining > 0.0f)
        glideRemaining = std::max (0.0f, glideRemaining - (float) n);
}

// Each sample goes into a 64-sample ring, is read back later for the ear away from the source,
// dulled by a one-pole low-pass and scaled per side.
KAVEL_AVX2_CLONE
void KavelNodeBase::spatialStage (float* left, float* right, int n, float c)
{
    const float x = juce::jlimit (-0.95f, 0.95f, sx.load());
    const float y = juce::jlimit (-0.95f, 0.95f, sy.load());
    const float distance = juce::jlimit (0.0f, 1.05f, std::hypot (x, y));
    // 0.55 ms is 26.4 samples at 48 kHz. The cap of 60 keeps both interpolated reads within the
    // 64-sample ring at high rates.
    const float maxDelay = juce::jlimit (0.0f, 60.0f, (float) (std::max (sampleRate, 8000.0) * 0.00055));
    const float levelFactor = 1.0f + 0.12f * c;

    auto readRing = [] (const std::array<float, 64>& ring, int at, float delay)
    {
        // Reads between two samples: a delay of 2.25 takes 0.75 of the sample two back and 0.25 of
        // the one three back. The mask wraps the index and needs a ring length that is a power of
        // two.
        const int k = (int) delay;
        const float f = delay - (float) k;
        const float a = ring[(size_t) ((at - k) & 63)];
        const float b = ring[(size_t) ((at - k - 1) & 63)];
        return a + (b - a) * f;
    };

    // The gains, damping and ear delays of one glide position.
    struct Placement
    {
        float gL, gR, damping, delayL, delayR;
    };
    auto placementOf = [&] (float panNow, float distNow)
    {
        const float p = panNow * c;
        // Distance lowers both level and brightness: d = 0.5 takes 0.17 off the level and sets the
        // filter coefficient to 0.62.
        const float d = distNow * c;
        // A quarter turn across the field; the inline sine costs a few multiplies, the library's a call.
        const double turns = (0.5f * p + 0.5f) * 0.25f;
        const float u = levelFactor - 0.34f * d;
        // The ear away from the source hears it later.
        return Placement{fastmath::cosTurns (turns) * u, fastmath::sinTurns (turns) * u,
                         juce::jlimit (0.07f, 0.99f, 1.0f - 0.76f * d), p > 0.0f ? p * maxDelay : 0.0f,
                         p < 0.0f ? -p * maxDelay : 0.0f};
    };

    // Locals, so the compiler need not reload them after every store into the block.
    float pan = panSmooth, dist = distSmooth, lowL = dampL, lowR = dampR;
    int index = haasIndex;
    auto place = [&] (const Placement& at, int i)
    {
        // Write before reading: a delay of 0 must return this very sample, not one from 64 samples
        // ago.
        haasL[(size_t) index] = left[i];
        haasR[(size_t) index] = right[i];
        const float delayedL = readRing (haasL, index, at.delayL);
        const float delayedR = readRing (haasR, index, at.delayR);
        index = (index + 1) & 63;
        lowL += (delayedL - lowL) * at.damping;
        lowR += (delayedR - lowR) * at.damping;
        left[i] = lowL * at.gL;
        right[i] = lowR * at.gR;
    };

    // Once both glides have come to rest (a step no longer moves them), every sample of the block
    // has the same gains and delays: they are worked out once.
    if (pan + (x - pan) * 0.0025f == pan && dist + (distance - dist) * 0.0025f == dist)
    {
        const auto at = placementOf (pan, dist);
        if (at.delayL == 0.0f && at.delayR == 0.0f)
        {
            // Centred: both ears hear the sample itself, so the ring only keeps the block's last 64
            // samples for a later move.
            for (int i = std::max (0, n - 64); i < n; ++i)
            {
                // These are the slots place() would have used. With index 10 and n = 128, samples
                // 64 to 127 fill slots 10 to 63, then 0 to 9, and index ends at 10 again.
                haasL[(size_t) ((index + i) & 63)] = left[i];
                haasR[(size_t) ((index + i) & 63)] = right[i];
            }
            index = (index + n) & 63;
            for (int i = 0; i < n; ++i)
            {
                lowL += (left[i] - lowL) * at.damping;
                lowR += (right[i] - lowR) * at.damping;
                left[i] = lowL * at.gL;
                right[i] = lowR * at.gR;
            }
        }
        else
        {
            for (int i = 0; i < n; ++i)
                place (at, i);
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            // Moves 1/400 of the way per sample, so a jump of the position does not click.
            pan += (x - pan) * 0.0025f;
            dist += (distance - dist) * 0.0025f;
            place (placementOf (pan, dist), i);
        }
    }
    panSmooth = pan, distSmooth = dist, dampL = lowL, dampR = lowR;
    haasIndex = index;
}

void KavelNodeBase::applyOutputStage (juce::AudioBuffer<float>& buffer, bool spatial)
{
    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    // Runs before the mute check, as does the spatial stage, so a muted module keeps following its
    // knobs and position.
    glideMacros (n);
    buffer.setNotClear();
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);

    if (spatial && context != nullptr && context->spatialEnabled.load())
    {
        const float c = juce::jlimit (0.0f, 1.0f, context->spatialIntensity.load());
        if (c > 0.001f)
            spatialStage (left, right, n, c);
    }

    if (muted.load())
    {
        buffer.clear();
        // Zeroed here because publishScope is skipped, and the page would otherwise keep showing
        // the last audible block.
        energy.store (0.0f);
        for (auto& s : scope)
            s.store (0.0f, std::memory_order_relaxed);
        return;
    }

    applyOutputGain (left, right, n);
    publishScope (left, right, n);
}

void KavelNodeBase::applyOutputGain (float* left, float* right, int n) noexcept
{
    const float g = outGain.load();
    // Both must be near 1 to skip the loop: a target back at unity still needs it while gainSmooth
    // is catching up.
    if (std::abs (g - 1.0f) > 0.001f || std::abs (gainSmooth - 1.0f) > 0.001f)
    {
        for (int i = 0; i < n; ++i)
        {
            gainSmooth += (g - gainSmooth) * 0.004f;
            left[i] *= gainSmooth;
            right[i] *= gainSmooth;
        }
    }
}

void KavelNodeBase::publishScope (const float* left, const float* right, int n) noexcept
{
    // Relaxed: each point stands alone for the page, and an ordered store is a locked exchange on
    // x86: 64 of them a block in every module.
    const int step = std::max (1, n / scopePoints);
    float sum = 0.0f;
    for (int k = 0; k < scopePoints; ++k)
    {
        // 512 samples give every eighth one. A block shorter than 64 repeats its last sample for
        // the remaining points.
        const int index = std::min (step * k, n - 1);
        const float v = (left[index] + right[index]) * 0.5f;
        scope[(size_t) k].store (juce::jlimit (-1.0f, 1.0f, v), std::memory_order_relaxed);
        sum += std::abs (v);
    }
    // The mean level of the scope points times 2.5, so the meter is full at a mean of 0.4.
    energy.store (juce::jlimit (0.0f, 1.0f, sum / (float) scopePoints * 2.5f));
}

void KavelNodeBase::copyScope (float* destination) const
{
    // The destination must have room for all 64 points.
    for (size_t k = 0; k < scope.size(); ++k)
        destination[k] = scope[k].load (std::memory_order_relaxed);
}

void KavelNodeBase::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    juce::Array<juce::var> wave;
    wave.ensureStorageAllocated (scopePoints);
    for (const auto& point : scope)
        wave.add (point.load (std::memory_order_relaxed));
    out.waves->setProperty (id, wave);
    out.energies->setProperty (id, getEnergy());
}

} // namespace tolva::kavel
