// Harmony generation cost on the message thread, as ratios against a baseline measured in the
// same run (copying the progression). Targets: generate (timeline, chords, voicing, humanizing,
// render and spice shaping) in the worst case under 5 ms; a performance-knob change with
// re-voicing under 2 ms.

#include "harmony/Humanizer.h"
#include "harmony/PerformanceRenderer.h"
#include "harmony/ProgressionGenerator.h"
#include "harmony/SlotTimeline.h"
#include "harmony/VoiceLeading.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tolva::kavel;

namespace
{
using Clock = std::chrono::steady_clock;

// Times each call of fn on its own and returns the middle of the sorted times, so a few runs
// interrupted by other work barely move the figure. The call index goes to fn so that a run can
// vary its input. runs must be at least 1, since an empty list has no middle; an odd count gives a
// true median, as 2001 runs read index 1000 with 1000 times on either side.
template <typename Fn> double medianMicros (int runs, Fn&& fn)
{
    std::vector<double> t;
    for (int k = 0; k < runs; ++k)
    {
        const auto a = Clock::now();
        fn (k);
        t.push_back (std::chrono::duration<double, std::micro> (Clock::now() - a).count());
    }
    std::sort (t.begin(), t.end());
    return t[t.size() / 2];
}

// Key, scale, mood, length and tempo come from the harmony config, so the renderer works on the
// same terms as the generator. The style indices, motion and feel are fixed, so they add no
// difference between moods.
PerformanceSettings performanceFor (const HarmonyConfig& c)
{
    PerformanceSettings p;
    p.playStyleIdx = 4;
    p.toplineIdx = 3;
    p.bassStyleIdx = 3;
    p.motion = 0.9f;
    p.feel = 0.8f;
    p.keyPc = c.keyPc;
    p.scaleIdx = c.scaleIdx;
    p.moodIdx = c.moodIdx;
    p.lengthBars = c.lengthBars;
    p.bpm = c.bpm;
    return p;
}

// Volatile, so the compiler has to carry out each write and cannot drop the timed work as unused.
volatile size_t sink = 0;
} // namespace

int main()
{
    // Phrasing 1 and 3 lay the most slots; take the larger over a few seeds.
    HarmonyConfig worst;
    worst.lengthBars = 16;
    worst.spice = 0.9f;
    size_t mostSlots = 0;
    for (int phrasing = 0; phrasing < 4; ++phrasing)
        for (uint32_t seed = 1; seed <= 64; ++seed)
        {
            HarmonyConfig c = worst;
            c.phrasingIdx = phrasing;
            c.seed = seed;
            const auto n = buildSlotTimeline ({}, c).size();
            // The strict comparison keeps the first phrasing and seed to reach the largest count,
            // so ties give the same choice in every run.
            if (n > mostSlots)
                mostSlots = n, worst.phrasingIdx = phrasing, worst.seed = seed;
        }

    const int moods[] = {0, 1, 2, 3, 5, 10}; // one per mood group
    std::printf ("harmony generate: 16 bars, phrasing %d, %zu slots, spice 0.9\n", worst.phrasingIdx, mostSlots);

    // Taken through voicing and humanizing before it is copied, so the baseline includes the notes
    // held in each slot.
    Progression reference = buildSlotTimeline ({}, worst);
    generateProgression (reference, worst);
    voiceProgression (reference, worst.spread);
    humanizeProgression (reference, worst);
    const double baseline = medianMicros (2001,
                                          [&] (int)
                                          {
                                              Progression copy = reference;
                                              sink = sink + copy.size() + copy.back().notes.size();
                                          });
    std::printf ("baseline (copy the progression): %.2f us\n", baseline);

    double worstGenerate = 0.0, worstKnob = 0.0;
    for (int mood : moods)
    {
        HarmonyConfig c = worst;
        c.moodIdx = mood;
        // One scale for all moods, so the rows differ by mood alone.
        c.scaleIdx = 0;
        const auto perf = performanceFor (c);
        // Declared outside the timed lambdas because the last generate run leaves its finished
        // progression here for the knob runs, which must therefore come second.
        Progression slots;
        const double generate = medianMicros (201,
                                              [&] (int)
                                              {
                                                  slots = buildSlotTimeline ({}, c);
                                                  generateProgression (slots, c);
                                                  voiceProgression (slots, c.spread);
                                                  humanizeProgression (slots, c);
                                                  auto notes = renderPerformance (slots, perf);
                                                  applySpiceShaping (notes, slots, c.spice, perf.octaveShift);
                                                  sink = sink + notes.size();
                                              });
        const double knob = medianMicros (201,
                                          [&] (int k)
                                          {
                                              // Alternates 0.8 on even runs and 0.2 on odd ones,
                                              // so each run has to voice for a spread other than
                                              // the one already in slots. The timeline and chords
                                              // are kept.
                                              const float spread = (k % 2) != 0 ? 0.2f : 0.8f;
                                              voiceProgression (slots, spread);
                                              humanizeProgression (slots, c);
                                              auto notes = renderPerformance (slots, perf);
                                              applySpiceShaping (notes, slots, c.spice, perf.octaveShift);
                                              sink = sink + notes.size();
                                          });
        // The largest of the per-mood medians, not the slowest single run.
        worstGenerate = std::max (worstGenerate, generate);
        worstKnob = std::max (worstKnob, knob);
        std::printf ("mood %2d: generate %.1f us (%.1fx baseline), knob change %.1f us (%.1fx baseline)\n", mood,
                     generate, generate / baseline, knob, knob / baseline);
    }
    // Times are in microseconds, so 2500 prints as 2.500 ms. The targets are only printed; the
    // exit code stays 0 either way.
    std::printf ("worst generate: %.1fx baseline = %.3f ms (target < 5 ms)\n", worstGenerate / baseline,
                 worstGenerate / 1000.0);
    std::printf ("worst knob change: %.1fx baseline = %.3f ms (target < 2 ms)\n", worstKnob / baseline,
                 worstKnob / 1000.0);
    return 0;
}
