// The 32 factory loops. Thirty are closed formulas evaluated sample by sample in one shared frame
// (left channel first, then right, with a 40 ms edge fade); "nylon-arp" and "koto-phrase" are
// plucked strings through the normaliser. Time and phase run in double: ten seconds of a 3 kHz
// partial is far beyond what a float phase can hold.
#include "modules/FactorySampleGenerators.h"

#include "modules/FactorySamples.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace tolva::kavel
{

namespace
{

using Buffer = std::shared_ptr<juce::AudioBuffer<float>>;
constexpr double twoPi = juce::MathConstants<double>::twoPi;
constexpr double pi = juce::MathConstants<double>::pi;

// Takes phase in cycles rather than radians, so S (f * t) is a partial at f Hz and S (0.25) is 1.
// Recipes that add a modulator in radians call std::sin with twoPi written out instead.
double S (double x)
{
    return std::sin (twoPi * x);
}
// Rises from -1 towards 1 over each cycle of x and drops back at whole numbers: saw (0) is -1, saw
// (0.5) is 0. The drop is a bare step with no band limiting, and the recipes that use it run the
// result through a low-pass or band-pass.
double saw (double x)
{
    return 2.0 * (x - std::floor (x)) - 1.0;
}
// Equal temperament around A = 440 Hz at note 69; twelve notes double the frequency, so note 57
// gives 220 Hz.
double mtof (double note)
{
    return 440.0 * std::pow (2.0, (note - 69.0) / 12.0);
}
/** A linear attack of 1/A seconds, then an exponential decay; silent before the onset. */
double env (double A, double D, double a)
{
    // The decay already runs during the attack, so the peak falls a little short of 1: with A = 65
    // and D = 1.8 the rise ends after about 15 ms at 0.97.
    return a < 0.0 ? 0.0 : std::exp (-D * a) * std::min (1.0, A * a);
}
/** Age of a note that wraps around the loop end. */
double wrappedAge (double t, double onset, double L)
{
    // A note near the loop end rings on into the start: with L = 4 and onset 3.5, t = 0.1 gives an
    // age of 0.6 s. fmod keeps the sign of its first argument, so an onset later than t + L comes
    // out negative, but above -L, and one added L is enough.
    double a = std::fmod (t - onset + L, L);
    return a < 0.0 ? a + L : a;
}
/** Decayed tails end as zeros rather than denormals. */
float flushTiny (float x)
{
    // The bound lies far above the smallest normal float, near 1.2e-38, so a finite sample is
    // stored either as zero or as a normal number.
    return std::abs (x) < 1.0e-30f ? 0.0f : x;
}

/** Per-channel constant written a / b. */
double lr (int c, double left, double right)
{
    return c == 0 ? left : right;
}

/** Per-channel state of one pass of the frame; every filter starts at 0. */
struct Pass
{
    // L is the loop length in seconds. The generator is held by reference and outlives the pass,
    // so the right channel carries on the random sequence where the left one stopped and the two
    // sides get different noise.
    double rate, L;
    int c;
    juce::Random& random;
    // Plain one-pole memories that a recipe may use as it likes. The smoothing factors in the
    // recipes are per sample and don't depend on rate, so a given factor means a higher cutoff in
    // Hz at a higher sample rate.
    double y = 0.0, m = 0.0, s1 = 0.0, s2 = 0.0;
    FactoryBandPassState bp1, bp2;

    // Each call of r or nr advances the shared generator by one draw. Adding, dropping or
    // reordering a call in a recipe therefore changes the noise that follows it, including that of
    // the right channel.
    double r() { return random.nextFloat(); }
    double nr() { return 2.0 * random.nextFloat() - 1.0; }
    // The filter keeps its memory in s, so call it once per sample for a given state, and give two
    // filters running side by side bp1 and bp2 rather than one shared state.
    double bandPass (FactoryBandPassState& s, double x, double hz, double q)
    {
        return factoryBandPass (s, (float) x, hz, q, rate);
    }
};

// The recipe is called once per sample in rising time order, first for the left channel and then
// for the right. Recipes rely on this, because their filters build on the previous sample.
template <typename Recipe> Buffer frame (double rate, double length, juce::Random& random, Recipe&& recipe)
{
    // A fractional sample count is cut down, so t stays below length throughout the pass.
    const int n = (int) (length * rate);
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, n);
    const double fadeLength = 0.04 * rate;
    for (int c = 0; c < 2; ++c)
    {
        // A new Pass per channel resets the filters, so nothing leaks from the end of the left
        // channel into the start of the right. The initialisers follow member order; a member
        // added to Pass in the middle has to be added here too.
        Pass pass{rate, length, c, random, 0.0, 0.0, 0.0, 0.0, {}, {}};
        float* out = buffer->getWritePointer (c);
        for (int j = 0; j < n; ++j)
        {
            const double t = j / rate;
            // The first and last samples are multiplied by exactly 0, so the loop joins at silence
            // whatever the recipe does there. At 48 kHz the fade spans 1920 samples, and sample
            // 960 gets 0.5. The fade comes after the recipe, so it can only lower a level the
            // recipe has already bounded.
            const double fade = std::min ({1.0, j / fadeLength, (n - 1 - j) / fadeLength});
            out[j] = flushTiny ((float) (recipe (t, pass) * fade));
        }
    }
    return buffer;
}

template <size_t N>
double sumWrappedNotes (const std::array<int, N>& notes, double t, double spacing, double extra, double L, auto&& voice)
{
    // Note k starts at spacing * k + extra, and its tail wraps over the loop end. Recipes pass a
    // small extra for the right channel to delay that side. All N voices are evaluated for each
    // sample, so the cost grows with the note count even when most have faded.
    double sum = 0.0;
    for (size_t k = 0; k < N; ++k)
        sum += voice (k, mtof (notes[k]), wrappedAge (t, spacing * (double) k + extra, L));
    return sum;
}

/** The notes of a chord struck `stagger` seconds apart from age 0, each voiced as voice (hz, age of that note);
    notes not struck yet add nothing. */
template <size_t N> double strum (const int (&notes)[N], double age, double stagger, auto&& voice)
{
    double sum = 0.0;
    for (size_t k = 0; k < N; ++k)
    {
        // Later notes have a negative age until struck: five notes 0.028 s apart are complete
        // after 0.112 s. Unlike sumWrappedNotes nothing wraps here, so when the caller's age
        // restarts for the next chord, the tail of the previous one ends.
        const double a = age - stagger * (double) k;
        if (a >= 0.0)
            sum += voice (mtof (notes[k]), a);
    }
    return sum;
}

Buffer feltTape (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 6> notes{63, 67, 70, 74, 77, 79};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      double sum = 0.0;
                      for (size_t k = 0; k < notes.size(); ++k)
                      {
                          // The sixth note starts at 4.7 s of a 6 s loop, so its tail is carried
                          // over the seam by the wrapped age. The right channel hears each note 12
                          // ms later.
                          const double age = wrappedAge (t, 0.94 * (double) k + (p.c == 1 ? 0.012 : 0.0), p.L);
                          // The drift scales the whole phase f * t, so its effect on the heard
                          // pitch widens with t: about 0.25 % near the start and up to 3 % by the
                          // end of the loop. A longer loop would widen it further.
                          const double f = mtof (notes[k]) * (1.0 + 0.0025 * std::sin ((double) k + 2.0 * t));
                          sum += (0.68 * S (f * t) + 0.22 * S (2.0 * f * t)) * env (65.0, 1.8, age);
                      }
                      // Overlapping notes can add up to well over 1, and tanh bends the sum back
                      // inside -1..1 instead of clipping it. The factor in front sets how hard it
                      // saturates: six notes at full level would give 0.35 * 5.4 = 1.89, which
                      // becomes about 0.96.
                      return std::tanh (0.35 * sum);
                  });
}

Buffer rainField (double rate, juce::Random& rnd)
{
    return frame (rate, 5.0, rnd,
                  [] (double t, Pass& p)
                  {
                      // One-pole low-pass on the noise. The two weights add up to 1, so the result
                      // can't exceed the range of the noise itself.
                      p.m = 0.86 * p.m + 0.14 * p.nr();
                      // Position inside the current drop, 0 to 1, with 1.7 drops a second. The
                      // right channel is shifted by 0.37 of a cycle, so drops fall at different
                      // moments on the two sides.
                      const double o = std::fmod (1.7 * t + 0.37 * p.c, 1.0);
                      // No tanh is needed: the drop reaches at most 0.18 and the noise at most
                      // 0.55, together 0.73. Keep that sum below 1 when changing either level.
                      return 0.18 * std::exp (-22.0 * o) * S ((1480.0 + 260.0 * p.c) * t)
                             + (0.7 + 0.3 * std::sin (0.9 * t)) * 0.55 * p.m;
                  });
}

Buffer bowedGlass (double rate, juce::Random& rnd)
{
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const double tone = 0.22 * S (587.33 * t * (1.0 - 0.003 * std::sin (0.9 * t)))
                                          + 0.32 * S (466.16 * t * (1.0 + 0.003 * std::sin (1.3 * t)))
                                          + 0.38 * S (311.13 * t);
                      // The swell moves between 0.1 and 1 and makes one full cycle in 6 s. That
                      // 6.0 repeats the length given to frame, so change both together or the
                      // swell no longer meets itself at the loop point.
                      return tone * (0.55 + 0.45 * std::sin (twoPi * t / 6.0 - 1.2 + 0.5 * p.c)) * 0.48;
                  });
}

Buffer vinylPerc (double rate, juce::Random& rnd)
{
    return frame (rate, 4.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const double h = std::fmod (t, 0.5);
                      const double accent = std::fmod (t, 1.0) < 0.5 ? 0.55 : 0.2;
                      // h is the age since the last half-second beat. The frequency term starts at
                      // 145 Hz and sinks towards 55 Hz, which gives the thud its drop; the accent
                      // makes the beats on whole seconds the louder ones.
                      const double kick = S ((55.0 + 90.0 * std::exp (-26.0 * h)) * h) * std::exp (-9.0 * h) * accent;
                      // Noise bursts come every 0.25 s. The right channel is half a burst period
                      // off, so the hits alternate between the sides.
                      const double hiss = 0.24 * p.nr() * std::exp (-48.0 * std::fmod (t + 0.125 * p.c, 0.25));
                      return kick + hiss;
                  });
}

Buffer celloBow (double rate, juce::Random& rnd)
{
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const double u = 1.0 + 0.0045 * std::sin (twoPi * 4.8 * t + 0.8 * p.c);
                      const double low = 1.0 - 0.003 * std::sin (twoPi * 4.2 * t);
                      double sum = 0.0;
                      // Three tones with five harmonics each, weighted 1 / k², so the fifth has
                      // only 4 % of the fundamental's level. One tone uses low, which is equal in
                      // both channels, while the other two follow the vibrato u with its
                      // per-channel phase.
                      for (int k = 1; k <= 5; ++k)
                          sum += (0.34 * S (k * 196.0 * low * t) + 0.55 * S (k * 130.81 * u * t)
                                  + 0.18 * S (k * 261.63 * u * t))
                                 / (double) (k * k);
                      // The noise is mixed in before the low-pass so that it is darkened along
                      // with the tones.
                      p.y = 0.82 * p.y + 0.18 * (sum + 0.035 * p.nr());
                      return std::tanh (1.35 * (0.62 + 0.38 * std::sin (twoPi * t / p.L + 0.45 * p.c)) * p.y);
                  });
}

Buffer kalimbaDew (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 8> notes{62, 69, 74, 76, 81, 74, 69, 78};
    return frame (rate, 4.0, rnd,
                  [] (double t, Pass& p)
                  {
                      double sum = 0.0;
                      for (size_t k = 0; k < notes.size(); ++k)
                      {
                          // Even notes belong to the left channel and odd ones to the right. The
                          // other side gets the same note 8 ms later and at 0.52 instead of 0.92,
                          // which places it by both time and level.
                          const bool away = p.c != (int) (k % 2);
                          const double a = wrappedAge (t, 0.5 * (double) k + (away ? 0.008 : 0.0), p.L);
                          const double f = mtof (notes[k]);
                          // The oscillators run on the note's age, so each strike starts at phase
                          // zero. The upper partials are not whole multiples and die off much
                          // faster, leaving almost a pure sine after the strike.
                          const double tone = 0.72 * S (f * a) + 0.24 * S (2.92 * f * a) * std::exp (-14.0 * a)
                                              + 0.08 * S (5.4 * f * a) * std::exp (-28.0 * a);
                          sum += tone * env (180.0, 4.2, a) * (away ? 0.52 : 0.92);
                      }
                      return std::tanh (0.42 * sum);
                  });
}

Buffer tapeChoir (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 4> notes{57, 64, 67, 71};
    return frame (
        rate, 8.0, rnd,
        [] (double t, Pass& p)
        {
            const double g = 1.0 + 0.0014 * std::sin (twoPi * 3.7 * t + p.c) + 0.0038 * std::sin (twoPi * 0.55 * t);
            double sum = 0.0;
            for (int n : notes)
            {
                // Left is tuned 0.16 % flat and right 0.16 % sharp. For note 57 at 220 Hz that is
                // a gap of about 0.7 Hz between the sides.
                const double f = mtof (n) * g * lr (p.c, 1.0 - 0.0016, 1.0 + 0.0016);
                sum += (0.52 * S (f * t) + 0.3 * S (2 * f * t) + 0.14 * S (3 * f * t) + 0.05 * S (4 * f * t)) * 0.28;
            }
            p.y = 0.78 * p.y + 0.22 * (sum + 0.018 * p.nr());
            return std::tanh (1.45 * (0.68 + 0.32 * std::sin (twoPi * t / p.L + 0.6 * p.c)) * p.y);
        });
}

Buffer forestWind (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 5> notes{79, 81, 84, 86, 91};
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      // The smoothing factor itself moves between 0.04 and 0.15 once per loop, so
                      // the wind brightens and darkens. The right channel is 1.1 radians ahead in
                      // that cycle.
                      const double k = 0.04 + 0.11 * (0.5 + 0.5 * std::sin (twoPi * t / p.L + 1.1 * p.c));
                      p.s1 = (1.0 - k) * p.s1 + k * p.nr();
                      // s2 smooths the s1 just computed, and their difference below removes the
                      // slowest part of the noise, leaving a band. Keep this order, or the
                      // difference would use values from two different samples.
                      p.s2 = 0.94 * p.s2 + 0.06 * p.s1;
                      const double wind = 0.75 * (p.s1 - p.s2);
                      const double birds = sumWrappedNotes (
                          notes, t, 1.53, 0.22 * p.c, p.L,
                          [] (size_t, double f, double a)
                          { return (0.7 * S (f * a) + 0.25 * S (2.756 * f * a)) * env (120.0, 2.6, a) * 0.14; });
                      return std::tanh (birds + wind);
                  });
}

Buffer glacierHarp (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 8> notes{50, 57, 62, 66, 69, 73, 76, 81};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int c = p.c;
                      // The last note starts at 4.76 s and still has about 17 % of its level at 6
                      // s, so without wrapping the loop would audibly lose it at the seam.
                      const double sum = sumWrappedNotes (
                          notes, t, 0.68, 0.015 * c, p.L,
                          [c] (size_t k, double f, double a)
                          {
                              const double tone = 0.66 * S (f * a) + 0.26 * S (2 * f * a) * std::exp (-2.8 * a)
                                                  + 0.09 * S (3 * f * a) * std::exp (-5.0 * a);
                              // Odd notes are stronger on the left and even ones on the right, as
                              // adding c flips the parity.
                              return tone * env (140.0, 1.45, a) * (((int) k + c) % 2 == 1 ? 0.85 : 0.55);
                          });
                      return std::tanh (0.34 * sum);
                  });
}

Buffer analogBrass (double rate, juce::Random& rnd)
{
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      // Raised cosine: 0 at both loop ends and 1 in the middle at 4 s. The
                      // exponent above 1 holds the lower part of the rise down a little longer.
                      const double h = std::pow ((1.0 - std::cos (twoPi * t / p.L)) / 2.0, 1.35);
                      const double mix = (0.35 * saw (164.81 * lr (p.c, 1.0018, 0.9982) * t)
                                          + 0.45 * saw (110.0 * lr (p.c, 0.9978, 1.0022) * t) + 0.25 * saw (220.0 * t))
                                         * (0.25 + 0.75 * h);
                      // h drives the level above and the filter factor here, from 0.04 to 0.28, so
                      // the sound gets brighter as it gets louder.
                      p.y += (0.04 + 0.24 * h) * (mix - p.y);
                      return std::tanh (1.4 * p.y);
                  });
}

Buffer foleyClicks (double rate, juce::Random& rnd)
{
    return frame (rate, 4.0, rnd,
                  [] (double t, Pass& p)
                  {
                      // Sixteen steps of 0.25 s. With a 4 s loop t / 0.25 stays below 16, so the
                      // cap only matters if the length grows. The recipes that use such a step to
                      // index a table depend on the same cap to stay in bounds.
                      const int s = std::min (15, (int) (t / 0.25));
                      const double g = t - 0.25 * s;
                      double sum = 0.0;
                      if (s % 4 == 0)
                          sum += 0.42 * S ((68.0 + 40.0 * std::exp (-42.0 * g)) * g) * std::exp (-18.0 * g);
                      // The left channel fires on steps 1, 4, 7 and so on, the right on 0, 3, 6,
                      // so a given ping sounds on one side only. The pitch runs from 1120 to 2480
                      // Hz over five steps.
                      if ((p.c + s) % 3 == 1)
                          sum += 0.26 * S ((1120.0 + 340.0 * (s % 5)) * g) * std::exp (-65.0 * g);
                      // The draw happens only on odd steps, so a sample uses one or two random
                      // numbers depending on the step.
                      if (s % 2 == 1)
                          sum += 0.2 * p.nr() * std::exp (-95.0 * g);
                      const double bed = 0.025 * p.nr() * (0.5 + 0.5 * std::sin (4.0 * pi * t / p.L + p.c));
                      return std::tanh (sum + bed);
                  });
}

Buffer oceanSurf (double rate, juce::Random& rnd)
{
    return frame (rate, 10.0, rnd,
                  [] (double t, Pass& p)
                  {
                      // v runs from 0.28 to 1 and sets both the filter factor (about 0.07 to 0.17)
                      // and the drive into tanh (about 0.79 to 1.4), so a wave crest is louder and
                      // brighter at once.
                      const double v = (0.5 - 0.5 * std::cos (twoPi * t / p.L + 0.55 * p.c)) * 0.72 + 0.28;
                      p.y += (0.03 + 0.14 * v) * (p.nr() - p.y);
                      return std::tanh ((0.55 + 0.85 * v) * p.y);
                  });
}

Buffer rhodesChords (double rate, juce::Random& rnd)
{
    static constexpr int chords[4][5]{
        {50, 57, 60, 64, 67}, {43, 53, 57, 62, 64}, {48, 55, 59, 62, 67}, {45, 55, 58, 61, 64}};
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (3, (int) (t / 2.0));
                      const double sum = strum (chords[i], t - 2.0 * i, 0.028,
                                                [] (double f, double a)
                                                {
                                                    // A fast-dying envelope that sets the depth of the
                                                    // phase modulation and the level of the third
                                                    // harmonic. After 0.2 s it is down to about 8 %, so
                                                    // the bite is confined to the attack while the main
                                                    // tone decays slowly.
                                                    const double e1 = env (320.0, 12.5, a);
                                                    const double note =
                                                        0.65 * std::sin (twoPi * f * a + 0.55 * e1 * S (7.0 * f * a))
                                                        + 0.2 * S (2 * f * a) * std::exp (-2.4 * a)
                                                        + 0.08 * S (3 * f * a) * e1;
                                                    return note * env (160.0, 1.15, a);
                                                });
                      // Pi times the channel puts the two sides in opposite phase: one is at full
                      // level while the other is at 0.52, and the chord moves from side to side.
                      const double tremolo = 0.76 + 0.24 * std::sin (twoPi * 3.2 * t + pi * p.c);
                      return std::tanh (0.3 * sum * tremolo);
                  });
}

Buffer plucked (double rate, double length, juce::Random& rnd, std::initializer_list<int> notes,
                const std::vector<double>& onsets, double duration, float amplitude, float pan, float brightness,
                float feedback, std::initializer_list<int> bentNotes, float bend, float target)
{
    // onsets is indexed by note position without a check, so it must hold at least as many entries
    // as notes. bentNotes also holds positions in the phrase, not pitches.
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, (int) (length * rate));
    // An AudioBuffer created with a size has undefined contents, so it is zeroed before the voices
    // are rendered into it.
    buffer->clear();
    int i = 0;
    for (int note : notes)
    {
        const bool bent = std::find (bentNotes.begin(), bentNotes.end(), i) != bentNotes.end();
        // Even positions go to -pan and odd ones to +pan. The voices share one generator and are
        // rendered in list order, so reordering notes also changes the random numbers the later
        // ones receive.
        renderPluckVoice (*buffer, rate, onsets[(size_t) i], duration, mtof (note), amplitude, i % 2 == 0 ? -pan : pan,
                          brightness, feedback, bent ? bend : 0.0f, rnd);
        ++i;
    }
    // Runs once on the finished mix, so the voices are scaled together.
    normalizeFactorySample (*buffer, rate, target);
    return buffer;
}

Buffer nylonArp (double rate, juce::Random& rnd)
{
    // Even spacing puts the sixteenth note at 5.475 s. The loop count has to match the sixteen
    // notes passed below.
    std::vector<double> onsets;
    for (int i = 0; i < 16; ++i)
        onsets.push_back (0.365 * i);
    return plucked (rate, 6.0, rnd, {45, 52, 57, 60, 64, 60, 57, 52, 41, 48, 53, 57, 60, 64, 57, 53}, onsets, 1.9,
                    0.52f, 0.28f, 0.38f, 0.9965f, {}, 0.0f, 0.8f);
}

Buffer kotoPhrase (double rate, juce::Random& rnd)
{
    // One onset per note, twelve of each. The notes at positions 4 and 9, pitches 70 and 69, get
    // the bend of -1.2; the others get 0.
    const std::vector<double> onsets{0, 0.45, 0.85, 1.35, 1.85, 2.45, 3.0, 3.45, 3.95, 4.45, 5.0, 5.45};
    return plucked (rate, 6.0, rnd, {62, 64, 65, 69, 70, 74, 70, 69, 65, 69, 64, 62}, onsets, 1.7, 0.62f, 0.35f, 0.78f,
                    0.9945f, {4, 9}, -1.2f, 0.82f);
}

Buffer dubBreak (double rate, juce::Random& rnd)
{
    return frame (rate, 4.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int b = std::min (15, (int) (4.0 * t));
                      const double d = t - 0.25 * b;
                      // The off-beat half starts at 0.155 s of each 0.25 s instead of 0.125 s,
                      // which gives the swing. At t = 0.66 b is 2 and d is 0.16, so position is 5
                      // and the hit is 5 ms old.
                      const bool secondHalf = d >= 0.155;
                      const int position = 2 * b + (secondHalf ? 1 : 0);
                      const int h = position % 16;
                      const bool secondBar = position >= 16;
                      const double g = secondHalf ? d - 0.155 : d;

                      double sum = 0.0;
                      // Position runs over two bars of 16 steps, and the hit on step 14 is added
                      // only in the second bar, so the bars differ.
                      if (h == 0 || h == 7 || h == 10 || (h == 14 && secondBar))
                          sum += 0.72 * S ((52.0 + 115.0 * std::exp (-34.0 * g)) * g) * std::exp (-11.5 * g);
                      const double snareLevel = (h == 4 || h == 12) ? 0.58 : (h == 9 || h == 15) ? 0.2 : 0.0;
                      if (snareLevel > 0.0)
                          sum += snareLevel
                                 * (0.65 * p.nr() * std::exp (-32.0 * g)
                                    + 0.55 * S ((195.0 + 80.0 * std::exp (-45.0 * g)) * g) * std::exp (-24.0 * g));
                      // Drawn outside the drum conditions because the filter memory m needs fresh
                      // noise on each sample.
                      const double q = p.nr();
                      p.m = 0.35 * q + 0.65 * p.m;
                      // Noise minus its own low-pass leaves the high part; m has to be updated
                      // first. Steps 6 and 14 decay at 14 instead of 52 and so ring longer, and
                      // odd steps are quieter.
                      const double hat = (q - p.m) * std::exp (-((h == 6 || h == 14) ? 14.0 : 52.0) * g)
                                         * (h % 2 == 1 ? 0.16 : 0.28) * lr (p.c, 0.92, 1.08);
                      return std::tanh (1.15 * (hat + sum));
                  });
}

Buffer afroPerc (double rate, juce::Random& rnd)
{
    return frame (rate, 4.0, rnd,
                  [] (double t, Pass& p)
                  {
                      // Eight steps a second give 32 steps in 4 s, so the 16-step pattern plays
                      // twice. u is the age within the step.
                      const int step = std::min (31, (int) (8.0 * t));
                      const int s = step % 16;
                      const double u = t - step / 8.0;
                      double sum = 0.0;
                      if (s == 0 || s == 8 || s == 6 || s == 14)
                      {
                          const bool low = s == 0 || s == 8;
                          const double f = low ? 158.0 : 212.0;
                          const double w = low ? lr (p.c, 0.95, 0.65) : lr (p.c, 0.65, 0.95);
                          sum += 0.52 * w * S ((f + 45.0 * std::exp (-45.0 * u)) * u) * std::exp (-16.0 * u);
                      }
                      if (s == 3 || s == 10 || s == 15 || s == 11)
                          sum += 0.36 * S ((s == 11 ? 390.0 : 320.0) * u) * std::exp (-28.0 * u) * lr (p.c, 0.58, 0.92);
                      // The pulse lasts only 2 ms and merely excites the band-pass. The filter is
                      // called with 0 on all other samples too, since that is what lets it ring on
                      // afterwards.
                      const bool clave = (s == 0 || s == 3 || s == 6 || s == 10 || s == 12) && u < 0.002;
                      sum += p.bandPass (p.bp1, clave ? 1.0 : 0.0, lr (p.c, 1240.0, 1300.0), 14.0) * 1.4;
                      sum += p.nr() * std::exp (-42.0 * u) * (s % 4 == 2 ? 0.24 : 0.12)
                             * ((s + p.c) % 2 == 1 ? 1.0 : 0.55);
                      return std::tanh (1.1 * sum);
                  });
}

Buffer vocalChops (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 8> notes{62, 65, 69, 72, 74, 72, 69, 64};
    static constexpr double f1[4]{730, 570, 300, 440};
    static constexpr double f2[4]{1090, 840, 870, 1840};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (7, (int) (t / 0.75));
                      const double h = t - 0.75 * i;
                      const double e = env (24.0, 2.1, h);
                      const double vibrato = 1.0 + 0.006 * std::sin (twoPi * 5.2 * t + 0.7 * p.c);
                      const double source = 0.55 * saw (mtof (notes[(size_t) i]) * vibrato * t) + 0.06 * p.nr();
                      // Two resonances on the same source, with f1 and f2 used as pairs that
                      // repeat after four notes. The channels are offset in opposite directions:
                      // on the first note the left side sits at 715 and 1123 Hz, the right at 752
                      // and 1057 Hz. The filters keep their memory when the pair changes.
                      const double a = p.bandPass (p.bp1, source, f1[i % 4] * lr (p.c, 0.98, 1.03), 5.5) * 2.8;
                      const double b = p.bandPass (p.bp2, source, f2[i % 4] * lr (p.c, 1.03, 0.97), 7.5);
                      return std::tanh ((2.1 * b + a) * e * 1.15);
                  });
}

Buffer jazzBass (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 12> notes{38, 41, 43, 45, 48, 45, 43, 40, 38, 40, 41, 43};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (11, (int) (2.0 * t));
                      const double a = t - 0.5 * i;
                      const double f = mtof (notes[(size_t) i]);
                      const double thump = 0.35 * S (95.0 * a) * std::exp (-55.0 * a);
                      const double tone = (0.72 * S (f * a) + 0.34 * S (2 * f * a) * std::exp (-4.5 * a)
                                           + 0.14 * S (3 * f * a) * std::exp (-9.0 * a))
                                          * env (110.0, 3.1, a);
                      // The envelope restarts from 0 while the old note is still at about 21 %.
                      // The filter memory runs on across the change and rounds that step over a
                      // few samples.
                      p.y = 0.24 * (tone + thump) + 0.76 * p.y;
                      return std::tanh (lr (p.c, 2.25, 2.15) * p.y);
                  });
}

Buffer shoegazeGuitar (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 5> notes{52, 59, 64, 68, 71};
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const double pos = std::fmod (t, 2.0) / 2.0;
                      // Rises along a curve for the first 1.76 s of each 2 s, then falls in a
                      // straight line over 0.24 s. Both branches give 1 at 0.88 and the fall
                      // reaches 0 at the end, so change 0.88 and 0.12 together.
                      const double swell = pos < 0.88 ? std::pow (pos / 0.88, 2.4) : std::max (0.0, (1.0 - pos) / 0.12);
                      const double wobble = 1.0 + 0.012 * std::sin (twoPi * 0.38 * t + 1.4 * p.c);
                      double sum = 0.0;
                      for (size_t k = 0; k < notes.size(); ++k)
                      {
                          // Runs from -0.008 for the lowest note to 0.008 for the highest and is
                          // applied with opposite sign per channel. The middle note stays equal on
                          // both sides.
                          const double spread = 0.004 * ((double) k - 2.0);
                          const double f = mtof (notes[k]) * wobble * lr (p.c, 1.0 - spread, 1.0 + spread);
                          sum += (0.45 * S (f * t) + 0.35 * saw (f * t)) * 0.28;
                      }
                      p.y += 0.16 * (sum - p.y);
                      return std::tanh (1.9 * swell * p.y);
                  });
}

Buffer buchlaPlucks (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 12> notes{55, 62, 67, 70, 62, 74, 60, 67, 72, 65, 70, 77};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (11, (int) (2.0 * t));
                      const double a = t - 0.5 * i;
                      const double f = mtof (notes[(size_t) i]);
                      // The decay rate cycles through 4.5, 6.7 and 8.9, so neighbouring notes ring
                      // for different times.
                      const double e = std::exp (-(4.5 + 2.2 * (i % 3)) * a) * std::min (1.0, 220.0 * a);
                      const double v = S (1.5 * f * a);
                      const double x = std::sin (2.6 * e * v + twoPi * f * a);
                      // At full level the argument reaches 3.6, past the top of the sine, so the
                      // wave folds back and gains overtones. As e fades the factor sinks to 1.2,
                      // below pi / 2, and the folding stops; the phase modulation above fades with
                      // it.
                      const double y = std::sin (x * (1.2 + 2.4 * e));
                      return std::tanh (y * e * (p.c == i % 2 ? 0.92 : 0.44) * 0.85);
                  });
}

Buffer gamelanBells (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 12> notes{60, 61, 63, 67, 68, 72, 67, 63, 61, 67, 68, 60};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      // An offset in Hz rather than a ratio, so the sides are 4.8 Hz apart on the
                      // base partial for low and high notes alike.
                      const double d = lr (p.c, -2.4, 2.4);
                      const double bells = sumWrappedNotes (
                          notes, t, 0.5, 0.0, p.L,
                          [d] (size_t, double f, double a)
                          {
                              return (0.28 * S ((2.756 * f + 1.5 * d) * a) * std::exp (-5.2 * a)
                                      + 0.58 * S ((f + d) * a) + 0.1 * S (5.404 * f * a) * std::exp (-12.0 * a))
                                     * env (260.0, 2.6, a) * 0.34;
                          });
                      // The base is about 130.8 Hz. The gong is struck once at t = 0 and uses t
                      // directly instead of a wrapped age; by 6 s it is down to about 4 % and the
                      // edge fade takes the rest.
                      const double g = 440.0 * std::pow (2.0, -1.75) + lr (p.c, -1.1, 1.1);
                      const double gong = (0.16 * S (2.02 * g * t) + 0.38 * S (g * t)) * env (40.0, 0.55, t);
                      return std::tanh (0.65 * (gong + bells));
                  });
}

Buffer shakuhachiAir (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 4> notes{62, 65, 69, 64};
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (3, (int) (t / 2.0));
                      const double g = t - 2.0 * i;
                      // Half a sine over 1.85 s, then 0 for the last 0.15 s of the slot. The tone
                      // is silent there, which hides the jump to the next pitch, while the breath
                      // keeps a quarter of its level.
                      const double l = std::sin (pi * std::min (1.0, g / 1.85));
                      // The pitch starts 1.5 semitones low and glides up; after 0.1 s about 0.8
                      // remain. The vibrato depth grows from 0 to full over roughly 0.7 s, and the
                      // breath filter below follows the same moving pitch.
                      const double u =
                          mtof (notes[(size_t) i]) * std::pow (2.0, -1.5 * std::exp (-6.5 * g) / 12.0)
                          * (1.0 + 0.008 * std::sin (twoPi * 4.9 * t + 0.4 * p.c) * std::min (1.0, 1.4 * g));
                      const double tone = (0.62 * S (u * t) + 0.07 * S (3 * u * t) + 0.2 * l * S (2 * u * t)) * l;
                      const double breath = p.bandPass (p.bp1, p.nr(), 2.2 * u, 4.0)
                                            * (1.4 * std::exp (-9.0 * g) + 0.55) * (0.75 * l + 0.25);
                      return std::tanh (0.75 * (breath + tone));
                  });
}

Buffer vibesJazz (double rate, juce::Random& rnd)
{
    static constexpr int chords[3][4]{{65, 69, 72, 76}, {64, 67, 71, 74}, {62, 65, 69, 76}};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (2, (int) (t / 2.0));
                      // Ages restart with each 2 s slot, and the last of the four notes is struck
                      // 0.135 s into it.
                      const double sum =
                          strum (chords[i], t - 2.0 * i, 0.045,
                                 [] (double f, double a) {
                                     return (0.75 * S (f * a) + 0.22 * S (4 * f * a) * std::exp (-18.0 * a))
                                            * env (180.0, 1.35, a);
                                 });
                      const double tremolo = 0.66 + 0.34 * std::sin (twoPi * 5.2 * t + 1.1 * p.c);
                      return std::tanh (0.36 * sum * tremolo);
                  });
}

Buffer tablaGroove (double rate, juce::Random& rnd)
{
    return frame (
        rate, 4.0, rnd,
        [] (double t, Pass& p)
        {
            const int step = std::min (31, (int) (8.0 * t));
            const int s = step % 16;
            const double a = t - step / 8.0;
            double sum = 0.0;
            if (s == 0 || s == 6 || s == 10)
            {
                // Over the 0.125 s step the frequency term goes from 92 up to 140 and back to 92,
                // bending the low stroke.
                const double pitch = 92.0 + 48.0 * std::sin (pi * std::min (1.0, 8.0 * a));
                sum += (0.68 * S (pitch * a) + 0.18 * S (2 * pitch * a)) * std::exp (-8.5 * a) * lr (p.c, 0.95, 0.78);
            }
            const bool high = s == 2 || s == 8 || s == 14 || s == 15;
            if (high || s == 4 || s == 12)
            {
                const double f = high ? 329.63 : 293.66;
                sum += ((0.5 * S (f * a) + 0.34 * S (2 * f * a) + 0.16 * S (2.98 * f * a)) * std::exp (-15.0 * a)
                        + 0.24 * p.nr() * std::exp (-120.0 * a))
                       * lr (p.c, 0.68, 0.96);
            }
            return std::tanh (1.05 * sum);
        });
}

Buffer modularBlip (double rate, juce::Random& rnd)
{
    return frame (rate, 4.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int s = std::min (63, (int) (16.0 * t));
                      const double d = t - s / 16.0;
                      // A fixed mix of channel and step, with unsigned overflow wrapping as
                      // defined. The pattern is therefore the same in each render and takes
                      // nothing from the random generator, but differs between the channels.
                      const uint32_t h = ((uint32_t) p.c * 0x5f356495u) ^ ((uint32_t) s * 0x9e3779b1u);
                      double sum = 0.0;
                      // On the left h % 16 is 0 only on steps that are multiples of 16, which the
                      // first test already covers. On the right it adds steps 5, 21, 37 and 53.
                      if (s % 8 == 0 || h % 16 == 0)
                          sum += 0.6 * S ((58.0 + 180.0 * std::exp (-60.0 * d)) * d) * std::exp (-28.0 * d);
                      if (h % 8 == 3)
                      {
                          // Uses bits above the ones tested by h % 8, so the pitch can vary among
                          // the steps that fire: nine values from 620 to 2860 Hz.
                          const double f = 620.0 + 280.0 * (double) ((h / 16) % 9);
                          sum += 0.42 * std::sin (3.5 * S (2.71 * f * d) + twoPi * f * d) * std::exp (-85.0 * d);
                      }
                      if (h % 4 == 1)
                          sum += 0.28 * p.nr() * std::exp (-140.0 * d);
                      return std::tanh (1.1 * sum);
                  });
}

Buffer organGospel (double rate, juce::Random& rnd)
{
    static constexpr int chords[4][4]{{48, 55, 60, 64}, {45, 52, 57, 60}, {41, 48, 53, 57}, {43, 50, 55, 59}};
    static constexpr double bars[5]{0.5, 1, 2, 3, 4};
    // Paired by index with bars, the multiples of the note's frequency. The gains add up to 1.59,
    // so four notes peak near 6.4 and the 0.16 below brings that to about 1 before tanh.
    static constexpr double gains[5]{0.32, 0.55, 0.36, 0.22, 0.14};
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (3, (int) (t / 2.0));
                      const double q = t - 2.0 * i;
                      // Fades in over about 36 ms and out over the last 42 ms of the slot, so the
                      // chord changes at silence.
                      const double gate = std::min (1.0, 24.0 * (2.0 - q)) * std::min (1.0, 28.0 * q);
                      const double rotor = twoPi * (1.4 + 4.4 * (0.5 + 0.5 * std::sin (twoPi * 0.125 * t))) * t;
                      // One rotor phase drives pitch through a sine here and loudness through a
                      // cosine below, so the two stay a quarter turn apart. The right channel is
                      // about a quarter turn ahead.
                      const double factor = 1.0 + 0.0055 * std::sin (rotor + 1.57 * p.c);
                      double sum = 0.0;
                      for (int note : chords[i])
                          for (int b = 0; b < 5; ++b)
                              sum += gains[b] * S (bars[b] * mtof (note) * factor * t);
                      return std::tanh (0.16 * sum * gate * (0.72 + 0.28 * std::cos (rotor + 1.57 * p.c)));
                  });
}

Buffer synthwaveArp (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 16> notes{45, 52, 57, 60, 64, 60, 57, 52, 41, 48, 53, 57, 60, 57, 53, 48};
    return frame (rate, 4.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (15, (int) (4.0 * t));
                      const double a = t - 0.25 * i;
                      const double e = env (180.0, 7.5, a);
                      const double f = mtof (notes[(size_t) i]) * lr (p.c, 0.997, 1.003);
                      const double saws = saw (f * t) + saw (1.007 * f * t);
                      // The envelope sets the level going in and the filter factor, from 0.08 to
                      // 0.5, so a note darkens while it fades.
                      p.y += (0.08 + 0.42 * e) * (saws * 0.42 * e - p.y);
                      return std::tanh (1.65 * p.y);
                  });
}

Buffer celestaBox (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 12> notes{74, 78, 81, 86, 85, 81, 78, 76, 74, 81, 86, 88};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const double wobble = 1.0 + 0.0022 * std::sin (twoPi * 6.1 * t + p.c);
                      const int c = p.c;
                      const double sum =
                          sumWrappedNotes (notes, t, 0.5, 0.0, p.L,
                                           [wobble, c] (size_t k, double note, double a)
                                           {
                                               const double f = note * wobble;
                                               return (0.72 * S (f * a) + 0.2 * S (2 * f * a) * std::exp (-5.0 * a)
                                                       + 0.12 * S (5.04 * f * a) * std::exp (-22.0 * a))
                                                      * env (260.0, 2.4, a) * (((int) k + c) % 2 == 1 ? 0.9 : 0.55)
                                                      * 0.34;
                                           });
                      return std::tanh (sum);
                  });
}

Buffer stringQuartet (double rate, juce::Random& rnd)
{
    static constexpr int chords[4][4]{{40, 52, 59, 67}, {48, 55, 64, 71}, {45, 57, 60, 69}, {47, 54, 59, 66}};
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (3, (int) (t / 2.0));
                      const double q = t - 2.0 * i;
                      // Reaches 0 at both ends of the chord, but the mix below keeps at least a
                      // quarter of the level, so the chords follow one another without a gap.
                      const double swell = std::sin (pi * std::min (1.0, q / 2.0));
                      double sum = 0.0;
                      for (int k = 0; k < 4; ++k)
                      {
                          // Rates from 4.6 to 5.65 Hz and separate phases keep the four voices
                          // from wavering together. The two lower voices lean left and the two
                          // upper ones right.
                          const double vibrato =
                              1.0 + 0.0042 * std::sin (twoPi * (4.6 + 0.35 * k) * t + 1.7 * k + 0.5 * p.c);
                          const double f = mtof (chords[i][k]) * vibrato * lr (p.c, 1.0 - 0.0014, 1.0 + 0.0014);
                          const double weight = k < 2 ? lr (p.c, 0.95, 0.62) : lr (p.c, 0.62, 0.95);
                          sum += (0.42 * S (f * t) + 0.38 * saw (f * t)) * 0.3 * weight;
                      }
                      p.y += 0.14 * ((0.25 + 0.75 * swell) * sum - p.y);
                      return std::tanh (1.55 * p.y);
                  });
}

Buffer subReese (double rate, juce::Random& rnd)
{
    static constexpr std::array<int, 3> notes{33, 36, 31};
    return frame (rate, 6.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const int i = std::min (2, (int) (t / 2.0));
                      const double f = mtof (notes[(size_t) i]);
                      const double m = 1.0085 + 0.003 * std::sin (twoPi * 0.25 * t);
                      // One saw is multiplied by m and the other divided by it, so they lie on
                      // either side of f and beat slowly: about 0.9 Hz apart at 55 Hz. The sine
                      // stays at f and holds the low end steady.
                      const double x = 0.36 * (saw (f * m * t) + saw (f * t / m)) + 0.55 * S (f * t);
                      const double k = 0.055 + 0.065 * (0.5 + 0.5 * std::sin (twoPi * 0.33 * t + p.c));
                      p.y += k * (x - p.y);
                      return std::tanh (1.95 * p.y);
                  });
}

Buffer radioGhosts (double rate, juce::Random& rnd)
{
    return frame (rate, 8.0, rnd,
                  [] (double t, Pass& p)
                  {
                      const double sweep = 0.5 + 0.5 * std::sin (4.0 * pi * t / p.L + 0.9 * p.c);
                      const double noise = p.nr();
                      // Squaring the sweep keeps the centre near 520 Hz for longer and makes it
                      // rise quickly to 2320 Hz. It goes round twice per loop.
                      const double hiss = p.bandPass (p.bp1, noise, 520.0 + 1800.0 * sweep * sweep, 6.5) * 0.45;
                      // The sixth power turns the sine into short peaks: halfway up it is already
                      // below 2 %.
                      const double ghost =
                          std::pow (0.5 + 0.5 * std::sin (twoPi * 0.75 * t + 1.2 * p.c), 6.0)
                          * (0.24 * S ((440.0 + 18.0 * std::sin (0.9 * t)) * t) + 0.12 * S (660.0 * t));
                      // The chance is per sample, about 29 clicks a second at 48 kHz, and rises
                      // with the rate. The second draw happens only on a hit.
                      const double crackle = p.r() < 0.0006 ? 0.55 * p.nr() : 0.0;
                      return std::tanh (hiss + ghost + crackle);
                  });
}

} // namespace

// Renders the whole loop before returning. The result depends on the state in which random is
// handed over, so equal output needs an equally seeded generator.
std::shared_ptr<juce::AudioBuffer<float>> runFactoryGenerator (int index, double rate, juce::Random& random)
{
    using Generator = Buffer (*) (double, juce::Random&);
    // Same order as factorySampleNames().
    static constexpr Generator generators[]{
        feltTape,    rainField,   bowedGlass,  vinylPerc,      celloBow,     kalimbaDew,    tapeChoir,     forestWind,
        glacierHarp, analogBrass, foleyClicks, oceanSurf,      rhodesChords, nylonArp,      dubBreak,      afroPerc,
        vocalChops,  kotoPhrase,  jazzBass,    shoegazeGuitar, buchlaPlucks, gamelanBells,  shakuhachiAir, vibesJazz,
        tablaGroove, modularBlip, organGospel, synthwaveArp,   celestaBox,   stringQuartet, subReese,      radioGhosts,
    };
    // Catches a missing or extra entry, but not two swapped ones, which would put the wrong sound
    // under a name.
    static_assert (std::size (generators) == 32);
    // An index outside 0..31 gives an empty pointer, so callers have to test the result before
    // using it.
    if (index < 0 || index >= (int) std::size (generators))
        return nullptr;
    return generators[index](rate, random);
}

} // namespace tolva::kavel
