#pragma once
// Measuring rendered sound in tests: levels per channel, a level curve, onset times, the
// fundamental frequency, the level of one frequency band, and a check that every sample is a
// normal finite number. Header-only; needs nothing beyond JUCE's audio basics.

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tolva::kavel::measure
{

/** Clamps [start, start + length) to the buffer; length < 0 means to the end. */
inline juce::Range<int> span (const juce::AudioBuffer<float>& b, int start, int length)
{
    start = std::clamp (start, 0, b.getNumSamples());
    const int end = length < 0 ? b.getNumSamples() : std::clamp (start + length, start, b.getNumSamples());
    return {start, end};
}

inline float rms (const juce::AudioBuffer<float>& b, int channel, int start = 0, int length = -1)
{
    const auto r = span (b, start, length);
    if (r.isEmpty())
        return 0.0f;
    const float* x = b.getReadPointer (channel);
    double sum = 0.0;
    for (int i = r.getStart(); i < r.getEnd(); ++i)
        sum += (double) x[i] * x[i];
    return (float) std::sqrt (sum / r.getLength());
}

inline float peak (const juce::AudioBuffer<float>& b, int channel, int start = 0, int length = -1)
{
    const auto r = span (b, start, length);
    float p = 0.0f;
    const float* x = b.getReadPointer (channel);
    for (int i = r.getStart(); i < r.getEnd(); ++i)
        p = std::max (p, std::abs (x[i]));
    return p;
}

/** Largest magnitude over every channel. */
inline float peakAll (const juce::AudioBuffer<float>& b, int start = 0, int length = -1)
{
    float p = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        p = std::max (p, peak (b, c, start, length));
    return p;
}

inline float toDb (float gain)
{
    return 20.0f * std::log10 (std::max (gain, 1.0e-9f));
}

/** RMS of consecutive windows of `hop` samples: one point per window. */
inline std::vector<float> levelCurve (const float* x, int n, int hop)
{
    std::vector<float> out;
    hop = std::max (1, hop);
    for (int start = 0; start + hop <= n; start += hop)
    {
        double sum = 0.0;
        for (int i = start; i < start + hop; ++i)
            sum += (double) x[i] * x[i];
        out.push_back ((float) std::sqrt (sum / hop));
    }
    return out;
}

/** Largest magnitude in a window of `window` samples starting every `hop` samples. With the
    window one period long it follows a tone's amplitude at a resolution finer than RMS can. */
inline std::vector<float> peakCurve (const float* x, int n, int hop, int window)
{
    std::vector<float> out;
    hop = std::max (1, hop);
    window = std::max (1, window);
    for (int start = 0; start + window <= n; start += hop)
    {
        float p = 0.0f;
        for (int i = start; i < start + window; ++i)
            p = std::max (p, std::abs (x[i]));
        out.push_back (p);
    }
    return out;
}

/** Sample index of every sample at or above `threshold` in magnitude that follows at least
    `quietSamples` samples below it (the start counts as quiet). */
inline std::vector<int> risesAfterQuiet (const float* x, int n, float threshold, int quietSamples)
{
    std::vector<int> rises;
    int quiet = quietSamples;
    for (int i = 0; i < n; ++i)
    {
        if (std::abs (x[i]) < threshold)
            ++quiet;
        else
        {
            if (quiet >= quietSamples)
                rises.push_back (i);
            quiet = 0;
        }
    }
    return rises;
}

/** Sample index of every rise of the windowed level above `threshold` after it had fallen below
    half of it; the index is the start of the first loud window. */
inline std::vector<int> onsetTimes (const float* x, int n, float threshold, int hop)
{
    std::vector<int> onsets;
    bool armed = true;
    const auto curve = levelCurve (x, n, hop);
    for (size_t k = 0; k < curve.size(); ++k)
    {
        if (armed && curve[k] >= threshold)
        {
            onsets.push_back ((int) k * hop);
            armed = false;
        }
        else if (!armed && curve[k] < 0.5f * threshold)
        {
            armed = true;
        }
    }
    return onsets;
}

/** Fundamental frequency by the cumulative mean normalised difference (YIN) over lags for
    minHz..maxHz, with parabolic refinement. 0 when the signal is silent or has no period. */
inline double fundamentalHz (const float* x, int n, double sampleRate, double minHz = 20.0, double maxHz = 5000.0)
{
    const int minLag = std::max (2, (int) std::floor (sampleRate / maxHz));
    const int maxLag = (int) std::ceil (sampleRate / minHz);
    const int window = n - maxLag - 1;
    if (window < maxLag || minLag >= maxLag)
        return 0.0;

    std::vector<double> d ((size_t) maxLag + 2, 0.0);
    for (int lag = 1; lag <= maxLag + 1; ++lag)
    {
        double sum = 0.0;
        for (int j = 0; j < window; ++j)
        {
            const double diff = (double) x[j] - x[j + lag];
            sum += diff * diff;
        }
        d[(size_t) lag] = sum;
    }

    std::vector<double> cmnd (d.size(), 1.0);
    double running = 0.0;
    for (size_t lag = 1; lag < d.size(); ++lag)
    {
        running += d[lag];
        cmnd[lag] = running > 0.0 ? d[lag] * (double) lag / running : 1.0;
    }

    int best = -1;
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        if (cmnd[(size_t) lag] < 0.15)
        {
            while (lag + 1 <= maxLag && cmnd[(size_t) lag + 1] < cmnd[(size_t) lag])
                ++lag;
            best = lag;
            break;
        }
    }
    if (best < 0)
    {
        best = minLag;
        for (int lag = minLag; lag <= maxLag; ++lag)
            if (cmnd[(size_t) lag] < cmnd[(size_t) best])
                best = lag;
        if (cmnd[(size_t) best] > 0.5)
            return 0.0;
    }

    const double a = cmnd[(size_t) best - 1], b = cmnd[(size_t) best], c = cmnd[(size_t) best + 1];
    const double denom = a - 2.0 * b + c;
    const double shift = std::abs (denom) > 1.0e-12 ? 0.5 * (a - c) / denom : 0.0;
    return sampleRate / ((double) best + std::clamp (shift, -0.5, 0.5));
}

/** Amplitude of the component at `hz` (a sine of amplitude A reads A), by a Hann-windowed
    Goertzel filter. Resolution is about 2 x sampleRate / n either side. */
inline double bandLevel (const float* x, int n, double sampleRate, double hz)
{
    if (n < 2)
        return 0.0;
    const double w = juce::MathConstants<double>::twoPi * hz / sampleRate;
    const double coeff = 2.0 * std::cos (w);
    double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double hann = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * i / (n - 1));
        windowSum += hann;
        const double s0 = hann * x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double re = s1 - s2 * std::cos (w);
    const double im = s2 * std::sin (w);
    return 2.0 * std::sqrt (re * re + im * im) / windowSum;
}

/** The first sample that is NaN, infinite or denormal; `ok` when there is none. */
struct SampleCheck
{
    bool ok = true;
    int channel = -1;
    int index = -1;
    std::string what;
};

inline SampleCheck checkSamples (const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
    {
        const float* x = b.getReadPointer (c);
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const int kind = std::fpclassify (x[i]);
            if (kind == FP_NAN)
                return {false, c, i, "NaN"};
            if (kind == FP_INFINITE)
                return {false, c, i, "infinite"};
            if (kind == FP_SUBNORMAL)
                return {false, c, i, "denormal"};
        }
    }
    return {};
}

} // namespace tolva::kavel::measure
