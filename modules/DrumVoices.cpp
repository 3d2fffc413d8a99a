/*
 * Makes drum sounds from envelopes that start at 1 and shrink a little with each sample. start
 * stores type, velocity and openness and resets the envelopes; renderSample then runs once per
 * sample, switches on the type, computes the output, decays the envelopes and clears active when
 * the sound has died. It does not check active itself, so the caller must. The helpers hold no
 * state: phases and filter memories belong to the voice and are passed by reference. Pitch, decay
 * and kit come in with each call, so they can change while a drum sounds.
 */
#include "modules/DrumVoices.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

namespace
{
constexpr double twoPi = juce::MathConstants<double>::twoPi;

// clang-format off
constexpr std::array<DrumKitConstants, numDrumKits> kitTable{{
    //  kick start, end  click Hz, lvl  snare tone, lvl  noise band, lvl  clap  partials  hat bands     perc
    {   175.0f, 46.0f,   1350.0f, 0.3f,  188.0f, 0.44f,  2300.0f, 0.68f,  1280.0f, true,  7800.0f, 9200.0f,  175.0f },
    {   240.0f, 52.0f,   2400.0f, 0.52f, 205.0f, 0.44f,  2800.0f, 0.68f,  1280.0f, true,  7800.0f, 10400.0f, 175.0f },
    {   155.0f, 56.0f,   1350.0f, 0.3f,  175.0f, 0.44f,  1650.0f, 0.68f,  1050.0f, false, 5600.0f, 9200.0f,  175.0f },
    {   190.0f, 60.0f,   1350.0f, 0.3f,  225.0f, 0.56f,  2300.0f, 0.44f,  1280.0f, false, 7800.0f, 9200.0f,  215.0f },
}};
// clang-format on

constexpr std::array<double, 4> hatPartialRatios{1.0, 1.4471, 1.617, 2.0531};

// The high-pass and band-pass taps of one filter step; the low-pass value stays in the caller's
// state.
struct SvfOut
{
    float hp, band;
};

// One state-variable step on (low, band); hp comes from the old states.
SvfOut svf (float in, float fc, float q, float& low, float& band, double sr) noexcept
{
    // The upper bound must not fall below 40 Hz for std::clamp, so sr has to be at least 100.
    const double fcClamped = std::clamp ((double) fc, 40.0, 0.4 * sr);
    // The 0.95 cap takes over at about 0.158 of the sample rate, near 7.56 kHz at 48 kHz; higher
    // centre frequencies give the same coefficient.
    const float f = (float) std::min (2.0 * std::sin (juce::MathConstants<double>::pi * fcClamped / sr), 0.95);
    // q is damping, so a smaller value rings more. The order matters: band uses this hp, and low
    // uses the band just updated.
    const float hp = in - low - q * band;
    band = std::clamp (band + f * hp, -4.0f, 4.0f);
    low = std::clamp (low + f * band, -4.0f, 4.0f);
    return {hp, band};
}

// Sine of the phase, then the phase moves on by hz / sr and wraps once.
float oscillator (double& phase, double hz, double sr) noexcept
{
    // Reading before advancing makes a restarted voice begin at sine 0, without a step. The single
    // wrap needs hz to stay below sr.
    const float s = (float) std::sin (twoPi * phase);
    phase += hz / sr;
    if (phase >= 1.0)
        phase -= 1.0;
    return s;
}

// seconds is the time to fall to 1/e, about 0.37, and must be above zero. Reaching the silence
// level of 0.0005 takes about 7.6 times as long.
void decayEnv (float& env, double seconds, double sr) noexcept
{
    env *= (float) std::exp (-1.0 / (seconds * sr));
}

float noiseSample (juce::Random& r) noexcept
{
    return 2.0f * r.nextFloat() - 1.0f;
}
} // namespace

int drumVoiceTypeFromName (const juce::String& name)
{
    // The order must match DrumVoiceType, since the index is returned as the type. An enum value
    // added without a name here leaves a null entry.
    static const char* const names[numDrumVoiceTypes] = {"kick", "snare", "clap",   "chat", "ohat",
                                                         "rim",  "tom",   "shaker", "perc", "sub808"};
    for (int i = 0; i < numDrumVoiceTypes; ++i)
        if (name == names[i])
            return i;
    return kickVoice;
}

const DrumKitConstants& drumKitConstants (int kit) noexcept
{
    // The range test comes before the cast, as a negative kit would become a huge index. Rows
    // follow the order of DrumKit.
    return kitTable[(size_t) (kit >= 0 && kit < numDrumKits ? kit : defaultKit)];
}

void DrumVoice::start (int voiceType, float velocityToUse, bool openHat) noexcept
{
    active = true;
    type = voiceType;
    open = openHat;
    phase[0] = phase[1] = 0.0;
    time = 0.0f;
    ampEnv = pitchEnv = noiseEnv = clickEnv = 1.0f;
    velocity = velocityToUse;
    // Cleared filter memory keeps the previous drum's tail out of the new hit.
    filterA = filterB = filterC = filterD = 0.0f;
}

float DrumVoice::renderSample (const DrumVoiceInputs& in, juce::Random& noise) noexcept
{
    const auto& k = drumKitConstants (in.kit);
    const double sr = in.sampleRate;
    const float z = in.pitchRatio, d = in.decay, v = velocity;
    float out = 0.0f;

    switch (type)
    {
    case kickVoice:
    {
        const float n = noiseSample (noise);
        // In the default kit at pitch ratio 1 the tone drops from 175 Hz towards 46 Hz, passing
        // about 93 Hz after 25 ms.
        const float sine = oscillator (phase[0], z * (k.kickEndHz + (k.kickStartHz - k.kickEndHz) * pitchEnv), sr);
        const float click = svf (n * clickEnv, k.kickClickHz, 0.9f, filterA, filterB, sr).band;
        out = std::tanh ((click * k.kickClickLevel + 1.15f * sine) * 1.1f) * ampEnv * v * 0.76f;
        // The default kit rings longer: at decay 0.58 its time constant is about 0.50 s, against
        // 0.27 s for the others.
        decayEnv (ampEnv, in.kit == defaultKit ? 0.16 + 0.58 * d : 0.1 + 0.3 * d, sr);
        decayEnv (pitchEnv, 0.025, sr);
        decayEnv (clickEnv, 0.0035, sr);
        break;
    }
    case snareVoice:
    {
        const float n = noiseSample (noise);
        const float sine = oscillator (phase[0], z * k.snareToneHz * (1.0f + 0.35f * ampEnv), sr);
        const float tonePart = sine * ampEnv * k.snareToneLevel;
        // Two filters in series, each with its own pair of states; sharing a pair would mix their
        // memories.
        const float hp1 = svf (n, (float) std::min (780.0, 0.4 * sr), 0.85f, filterC, filterD, sr).hp;
        const float b = svf (hp1, z * k.snareNoiseBandHz, 0.72f, filterA, filterB, sr).band;
        out = (noiseEnv * b * k.snareNoiseLevel + tonePart) * v * 0.66f;
        decayEnv (ampEnv, 0.038 + 0.045 * d, sr);
        decayEnv (noiseEnv, 0.065 + 0.22 * d, sr);
        // The noise outlasts the tone, about 0.19 s against 0.064 s at decay 0.58, so both must be
        // silent. Returning here skips the shared ending test, which looks at ampEnv alone and
        // would cut the noise off.
        if (noiseEnv < silence && ampEnv < silence)
            active = false;
        return out;
    }
    case clapVoice:
    {
        const float n = noiseSample (noise);
        time += (float) (1.0 / sr);
        float e;
        if (time < clapBurstSeconds)
        {
            // Each burst restarts at 1 and falls to about 0.08 before the next. ampEnv stays at 1
            // meanwhile, so the tail starts from its full 0.78.
            e = (float) std::exp (-260.0 * std::fmod ((double) time, 0.0095)); // three bursts 9.5 ms apart
        }
        else
        {
            decayEnv (ampEnv, 0.075 + 0.2 * d, sr);
            e = 0.78f * ampEnv;
        }
        const float b = svf (n, z * k.clapBandHz, 0.58f, filterA, filterB, sr).band;
        out = e * b * v * 0.68f;
        if (time >= clapBurstSeconds && ampEnv < silence)
            active = false;
        return out;
    }
    case closedHatVoice:
    case openHatVoice:
    {
        float s = 0.72f * noiseSample (noise);
        if (k.hatPartials)
        {
            float sum = 0.0f;
            for (size_t p = 0; p < hatPartialRatios.size(); ++p)
            {
                // Slots 2 to 5 belong to the hat partials; 0 and 1 are the oscillators that start
                // resets. At pitch ratio 1 the squares run at about 3350, 4848, 5417 and 6878 Hz.
                double& ph = phase[2 + p];
                sum += ph < 0.5 ? 0.14f : -0.14f;
                ph += z * 3350.0 * hatPartialRatios[p] / sr;
                if (ph >= 1.0)
                    ph -= 1.0;
            }
            s = 0.42f * sum + 0.58f * s;
        }
        const float h = svf (s, std::clamp (z * k.hatFirstBandHz, 4200.0f, 12500.0f), 0.75f, filterA, filterB, sr).hp;
        const float b =
            svf (h, std::clamp (z * k.hatSecondBandHz, 5500.0f, 14000.0f), 0.85f, filterC, filterD, sr).band;
        out = (0.55f * h + 0.55f * b) * ampEnv * v * 0.52f;
        // The open flag chooses the decay, not the type, so start must be given both consistently.
        // At decay 0.58 that is about 0.35 s open and 0.056 s closed.
        decayEnv (ampEnv, open ? 0.14 + 0.36 * d : 0.018 + 0.065 * d, sr);
        break;
    }
    case rimVoice:
    {
        const float n = noiseSample (noise);
        // Here pitchEnv fades the tone's loudness, not its pitch. It decays faster than ampEnv, so
        // the tone is gone before the ending test fires.
        const float tonePart = oscillator (phase[0], z * 465.0, sr) * pitchEnv * 0.55f;
        const float b = svf (n, z * 1680.0f, 0.4f, filterA, filterB, sr).band;
        out = (ampEnv * b * 0.7f + tonePart) * v * 0.62f;
        decayEnv (ampEnv, 0.018 + 0.055 * d, sr);
        decayEnv (pitchEnv, 0.014, sr);
        break;
    }
    case tomVoice:
    {
        // The pitch falls from about 178 Hz to 115 Hz at ratio 1.
        out = oscillator (phase[0], z * 115.0 * (1.0 + 0.55 * pitchEnv), sr) * ampEnv * v * 0.64f;
        decayEnv (ampEnv, 0.08 + 0.32 * d, sr);
        decayEnv (pitchEnv, 0.032, sr);
        break;
    }
    case shakerVoice:
    {
        const float n = noiseSample (noise);
        time += (float) (1.0 / sr);
        // A 14 ms rise replaces the hard attack, giving a shake instead of a hit.
        const float ramp = std::min (time / 0.014f, 1.0f);
        const float b = svf (n, z * 5400.0f, 0.52f, filterA, filterB, sr).band;
        out = b * ramp * ampEnv * v * 0.54f;
        decayEnv (ampEnv, 0.035 + 0.14 * d, sr);
        break;
    }
    case sub808Voice:
    {
        const float sine = oscillator (phase[0], z * 48.0 * (1.0 + 1.15 * pitchEnv), sr);
        // tanh flattens the sine's peaks to about 0.9, adding harmonics to a tone that settles at
        // 48 Hz.
        out = std::tanh (1.45f * sine) * ampEnv * v * 0.72f;
        decayEnv (ampEnv, 0.28 + 1.35 * d, sr);
        decayEnv (pitchEnv, 0.02, sr);
        break;
    }
    default: // perc, and any type value out of the table
    {
        const double f = z * k.percToneHz * (1.0 + 0.42 * pitchEnv);
        const float main = oscillator (phase[0], f, sr);
        const float second = oscillator (phase[1], 2.0 * f, sr);
        // The octave partial is scaled by pitchEnv as well, so it colours the attack and leaves
        // the main tone.
        out = (0.8f * main + 0.24f * pitchEnv * second) * ampEnv * v * 0.58f;
        decayEnv (ampEnv, 0.04 + 0.24 * d, sr);
        decayEnv (pitchEnv, 0.022, sr);
        break;
    }
    }

    // Tested after the decay, so the last sample is still returned and the voice counts as idle
    // from the next one.
    if (ampEnv < silence)
        active = false;
    return out;
}

} // namespace tolva::kavel
