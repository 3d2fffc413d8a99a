/*
 * Turns a sample name into audio or a file path. getFactorySample builds a key from the name and a
 * whole-number rate, looks it up under the lock, and on a miss synthesises with the lock released
 * before storing the result. Synthesis seeds a random source from the name and passes it to the
 * generator at the name's position in the list. Separately, resolveFactorySample maps "factory:"
 * references to files on disk without using the cache. The last three functions are stateless
 * sound tools: a band-pass, a plucked string and a levelling pass.
 */
#include "modules/FactorySamples.h"

#include "modules/FactorySampleGenerators.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <map>
#include <mutex>

namespace tolva::kavel
{

namespace
{

struct FactorySampleCache
{
    std::mutex mutex; // held only for lookups and stores, never while synthesising
    std::map<juce::String, SampleBuffer> buffers;
};

FactorySampleCache& factoryCache()
{
    static FactorySampleCache cache;
    return cache;
}

juce::File existingChild (const juce::File& folder, const juce::String& name)
{
    const auto candidate = folder.getChildFile (name);
    return candidate.existsAsFile() ? candidate : juce::File();
}

} // namespace

const juce::StringArray& factorySampleNames()
{
    // The position here is the generator index, so reordering gives names the wrong sounds. The
    // text also seeds the noise, so a rename alters the audio.
    static const juce::StringArray names{
        "felt-tape",     "rain-field",   "bowed-glass",   "vinyl-perc",    "cello-bow",      "kalimba-dew",
        "tape-choir",    "forest-wind",  "glacier-harp",  "analog-brass",  "foley-clicks",   "ocean-surf",
        "rhodes-chords", "nylon-arp",    "dub-break",     "afro-perc",     "vocal-chops",    "koto-phrase",
        "jazz-bass",     "shoegaze-gtr", "buchla-plucks", "gamelan-bells", "shakuhachi-air", "vibes-jazz",
        "tabla-groove",  "modular-blip", "organ-gospel",  "synthwave-arp", "celesta-box",    "string-quartet",
        "sub-reese",     "radio-ghosts"};
    return names;
}

juce::String resolveFactorySample (const juce::String& reference)
{
    static const juce::String prefix ("factory:");
    if (!reference.startsWith (prefix))
        return reference;

    // Only a bare file name: nothing that could reach outside the two folders.
    const auto name = reference.substring (prefix.length()).trim();
    if (name.isEmpty() || name.contains ("..") || name.containsChar ('/') || name.containsChar ('\\'))
        return {};

    // The shared folder is tried first, so a file there hides one of the same name beside the
    // executable.
    const auto common = juce::File::getSpecialLocation (juce::File::commonApplicationDataDirectory)
                            .getChildFile ("Tolva Audio/Kavel/FactorySamples");
    if (const auto f = existingChild (common, name); f != juce::File())
        return f.getFullPathName();

    // The program, or the plug-in binary inside a host.
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                            .getParentDirectory()
                            .getChildFile ("FactorySamples");
    if (const auto f = existingChild (beside, name); f != juce::File())
        return f.getFullPathName();
    return {};
}

juce::String factorySampleKey (const juce::String& name, int sampleRate)
{
    return name + "@" + juce::String (sampleRate);
}

bool isFactorySampleCached (const juce::String& key)
{
    auto& cache = factoryCache();
    const std::lock_guard<std::mutex> lock (cache.mutex);
    return cache.buffers.count (key) != 0;
}

SampleBuffer getFactorySample (const juce::String& requestedName, double sampleRate)
{
    // Rounding comes before the lower limit: 44100.4 shares the entry of 44100, 8000 becomes
    // 22050, and 0 becomes 48000.
    int rate = sampleRate > 0.0 ? (int) std::llround (sampleRate) : 48000;
    rate = std::max (rate, 22050);
    const auto name = requestedName.isEmpty() ? juce::String ("felt-tape") : requestedName;
    // The key keeps the requested name even if it is unknown: "foo" at 48000 stores felt-tape
    // audio under "foo@48000", and the next request is a hit.
    const auto key = factorySampleKey (name, rate);

    auto& cache = factoryCache();
    {
        const std::lock_guard<std::mutex> lock (cache.mutex);
        if (const auto it = cache.buffers.find (key); it != cache.buffers.end())
            return it->second;
    }

    std::shared_ptr<juce::AudioBuffer<float>> made = synthesizeFactorySample (name, rate);
    if (made == nullptr)
        made = synthesizeFactorySample ("felt-tape", rate);
    SampleBuffer shared = std::move (made);

    const std::lock_guard<std::mutex> lock (cache.mutex);
    cache.buffers[key] = shared; // a caller that raced us stored the same audio; the later store wins
    return shared;
}

std::shared_ptr<juce::AudioBuffer<float>> synthesizeFactorySample (const juce::String& name, int sampleRate)
{
    const int index = factorySampleNames().indexOf (name);
    if (index < 0)
        return nullptr;
    // The rate is not part of the seed, so a loop starts from the same random sequence at each
    // rate.
    juce::Random random ((juce::int64) ((juce::uint64) name.hashCode64() ^ 0x517cc1b727220a95ull));
    return runFactoryGenerator (index, (double) sampleRate, random);
}

//== Building blocks =============================================================

float factoryBandPass (FactoryBandPassState& s, float input, double centreHz, double q, double sampleRate)
{
    // At 48000 Hz the centre stays within 35 to 20160 Hz. Staying under half the rate keeps alpha
    // positive, which the filter needs for stability.
    const double centre = juce::jlimit (35.0, 0.42 * sampleRate, centreHz);
    q = std::max (q, 0.5);
    const double w = juce::MathConstants<double>::twoPi * centre / sampleRate;
    const double alpha = std::sin (w) / (2.0 * q);
    const double b0 = alpha / (1.0 + alpha);
    const double b2 = -b0;
    const double a1 = -2.0 * std::cos (w) / (1.0 + alpha);
    const double a2 = (1.0 - alpha) / (1.0 + alpha);
    const double x = input;
    const double y = b0 * x + s.z1;
    // z1 takes the old z2, so these two updates cannot be swapped.
    s.z1 = /* b1 = 0 */ -a1 * y + s.z2;
    s.z2 = b2 * x - a2 * y;
    return (float) y;
}

// A noise burst circulates in a delay line read about one period back; each pass is low-passed and
// scaled by feedback, so the tone darkens as it dies away. Played notes draw from random once per
// burst sample and skipped ones not at all, so changing one note shifts the noise of later ones.
void renderPluckVoice (juce::AudioBuffer<float>& buffer, double rate, double start, double duration, double frequency,
                       float amplitude, float pan, float brightness, float feedback, float bend, juce::Random& random)
{
    const int total = buffer.getNumSamples();
    const int s0 = std::max (0, (int) (rate * start));
    // A note running past the end is cut: one starting at 9.5 s in a 10 s buffer gets at most half
    // a second. A start beyond the end makes n negative, which the next test rejects.
    const int n = std::min ((int) (rate * duration), total - s0);
    if (n <= 16 || frequency < 30.0 || buffer.getNumChannels() < 2)
        return;

    const double period = rate / frequency;
    // The 35 % of headroom lets a downward bend reach about 5.2 semitones before maxRead stops it.
    // For 440 Hz at 48000 the period is 109.09, v is 148 and size is 152.
    const int v = (int) std::ceil (1.35 * period);
    const int size = std::max (8, v + 4);
    const bool isShort = v + 4 < 9;
    std::vector<float> line ((size_t) size, 0.0f);

    int excitation = (int) period;
    if (excitation < 5)
        excitation = 4;
    excitation = std::min (excitation, isShort ? std::min (6, v + 2) : v + 2);
    float z = 0.0f;
    for (int i = 0; i < excitation && i < size; ++i)
    {
        z = (2.0f * random.nextFloat() - 1.0f) * brightness + (1.0f - brightness) * z;
        line[(size_t) i] = z * amplitude;
    }

    const double angle = ((double) pan * 0.5 + 0.5) * juce::MathConstants<double>::halfPi;
    const float gainL = (float) std::cos (angle);
    const float gainR = (float) std::sin (angle);
    // With v under 5, v + 1 could fall below the lower limit of 3 used for d; a fixed 5 avoids
    // that and still fits the 8-sample line.
    const double maxRead = isShort ? 5.0 : (double) (v + 1);
    const int releaseLength = std::max (1, (int) (rate / 12.0));
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);

    int w = 0;
    float loop = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        // The note starts bend semitones off and glides to pitch, with 1/e of the bend left after
        // about 133 ms. A bend of 12 starts at k = 2, half the period.
        const double k = std::abs (bend) > 0.01f ? std::pow (2.0, std::exp (-7.5 * i / rate) * bend / 12.0) : 1.0;
        const double d = juce::jlimit (3.0, maxRead, period / k);
        double readPos = (double) w - d;
        while (readPos < 0.0)
            readPos += size;
        const int r0 = (int) readPos % size;
        const int r1 = (r0 + 1) % size;
        const float frac = (float) (readPos - std::floor (readPos));
        float o = line[(size_t) r0] + (line[(size_t) r1] - line[(size_t) r0]) * frac;

        loop = 0.45f * loop + 0.55f * o;
        if (std::abs (loop) < 1.0e-30f)
            loop = 0.0f;
        line[(size_t) w] = loop * feedback;
        w = (w + 1) % size;

        // At 48000 the fade covers the last 4000 samples, so a 2000-sample note already starts at
        // half gain. The line was fed before this, so the fade shapes only the output.
        if (n - i <= releaseLength)
            o *= (float) (n - i) / (float) releaseLength;
        left[s0 + i] += o * gainL;
        right[s0 + i] += o * gainR;
    }
}

void normalizeFactorySample (juce::AudioBuffer<float>& buffer, double rate, float target)
{
    const int n = buffer.getNumSamples();
    const int fade = std::min ((int) (rate * 0.035), n / 8);
    const float divisor = fade < 2 ? 1.0f : (float) fade;
    // The small starting value avoids a division by zero for a silent buffer, which stays silent.
    float peak = 0.00001f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* x = buffer.getWritePointer (ch);
        for (int j = 0; j < n; ++j)
        {
            float g = 1.0f;
            if (j < fade)
                g = (float) j / divisor;
            else if (j >= n - fade)
                g = (float) (n - 1 - j) / divisor;
            x[j] = std::tanh (g * x[j]);
            if (std::abs (x[j]) < 1.0e-30f)
                x[j] = 0.0f; // decayed tails end as zeros rather than denormals
            peak = std::max (peak, std::abs (x[j]));
        }
    }
    // One gain for all channels keeps the stereo balance. With target 0.9, a peak of 0.6 is raised
    // by 1.5 to 0.9, but a peak of 0.2 stops at 0.6.
    buffer.applyGain (std::min (target / peak, 3.0f));
}

} // namespace tolva::kavel
