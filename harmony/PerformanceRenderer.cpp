/*
 * Turns a chord progression into timed notes for bass, chords and top line, then thins or enriches
 * the chords by a spice value. A Renderer clamps the settings once, draws the pattern choices and
 * the top-line phrase, and walks the slots in order; its note writer folds pitches into range and
 * fits times to the loop before the list is sorted. Times and lengths are in beats. One generator,
 * seeded from perfSeed, feeds every random choice, so adding, removing or reordering a draw
 * changes the notes that come after it.
 */
#include "harmony/PerformanceRenderer.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tolva::kavel
{

namespace
{
// An index outside the list falls back to the first name, so the list must not be empty.
juce::String label (std::initializer_list<const char*> names, int index)
{
    const auto* first = names.begin();
    return (index >= 0 && index < static_cast<int> (names.size())) ? first[index] : first[0];
}

constexpr float pi = 3.14159265358979323846f;

// The values are the setting's indices and must stay in step with the list in playStyleName.
// Breathing has no renderer of its own: renderSlot resolves it to one of the other styles for each
// slot.
enum PlayStyle
{
    styleSustained = 0,
    styleBrokenRoll = 1,
    styleGuitarStrum = 2,
    styleRhythmicStabs = 3,
    styleMorphingArp = 4,
    styleBreathing = 5,
};

enum BassStyle
{
    bassAnchor = 0,
    bassPedalPoint = 1,
    bassWalking = 2,
    bassPulse = 3,
};

// Offsets count beats from the slot start. A down stroke runs from the first voice to the last, an
// up stroke the other way; weight scales a base velocity of 84.
struct Stroke
{
    double offset;
    bool down;
    float weight;
};

struct Stab
{
    double offset;
    double length;
    float weight;
};

// Offsets must rise within a pattern, because renderStrum stops at the first stroke that does not
// fit and reads the following entry to find where a stroke ends.
const std::array<std::vector<Stroke>, 3>& strumPatterns()
{
    static const std::array<std::vector<Stroke>, 3> patterns{{
        {{0, true, 1.0f},
         {1.0, false, 0.7f},
         {1.5, true, 0.85f},
         {2.5, false, 0.76f},
         {3.0, true, 0.88f},
         {3.5, false, 0.68f}},
        {{0, true, 1.0f}, {0.75, false, 0.64f}, {1.5, true, 0.84f}, {2.25, false, 0.72f}, {3.5, true, 0.8f}},
        {{0, true, 1.0f}, {1.5, false, 0.78f}, {2.0, true, 0.88f}, {3.25, false, 0.66f}, {3.75, true, 0.72f}},
    }};
    return patterns;
}

// Each pattern needs at least two entries, since low motion plays two without checking the size.
// Offsets must rise here too. The patterns do not repeat inside a slot, so a slot longer than four
// beats falls silent after the last stab.
const std::array<std::vector<Stab>, 3>& stabPatterns()
{
    static const std::array<std::vector<Stab>, 3> patterns{{
        {{0, 0.75, 1.0f}, {1.5, 0.5, 0.85f}, {2.5, 0.4, 0.68f}, {3.0, 0.55, 0.9f}, {3.75, 0.22, 0.62f}},
        {{0, 0.9, 1.0f}, {1.25, 0.35, 0.66f}, {1.75, 0.65, 0.88f}, {3.0, 0.7, 0.84f}},
        {{0, 0.55, 1.0f}, {0.75, 0.45, 0.76f}, {1.5, 0.6, 0.9f}, {2.75, 0.45, 0.74f}, {3.5, 0.4, 0.8f}},
    }};
    return patterns;
}

bool inScale (int note, const ScalePcs& scale)
{
    const int pc = normalisePc (note);
    return std::find (scale.begin(), scale.end(), pc) != scale.end();
}

// Rounds to a millionth of a beat, so starts that differ only by floating-point noise count as
// equal and are ordered by pitch instead.
int64_t startKey (double start)
{
    return static_cast<int64_t> (std::llround (start * 1.0e6));
}

/** Everything one render shares: settings, derived values, the generator and the output list. */
class Renderer
{
public:
    // Keeps references to both arguments, so they must outlive the renderer. Indices out of range
    // fall back to the plain choice: sustained chords, anchor bass, no top line.
    Renderer (const Progression& s, const PerformanceSettings& p)
        : slots (s), settings (p), rng (p.perfSeed ^ performanceSeedSalt)
    {
        // One to sixteen bars of four beats, so loop lies between 4 and 64 and is safe to divide
        // by.
        loop = std::clamp (p.lengthBars, 1, 16) * 4.0;
        // Beats per millisecond, used to turn the strum and roll delays into beats: at 120 bpm it
        // is 0.002, so 10 ms is 0.02 beats.
        ms = std::clamp (p.bpm, 40.0, 240.0) / 60000.0;
        m = std::clamp (p.motion, 0.0f, 1.0f);
        f = std::clamp (p.feel, 0.0f, 1.0f);
        scale = scalePitchClasses (normalisePc (p.keyPc), p.scaleIdx, p.moodIdx);
        tonic = scale[0];
        shift = std::clamp (p.octaveShift, -2, 2) * 12;
        arc = p.energyArcIdx;
        topline = (p.toplineIdx >= 1 && p.toplineIdx <= 3) ? p.toplineIdx : 0;
        playStyle = (p.playStyleIdx >= 0 && p.playStyleIdx <= 5) ? p.playStyleIdx : styleSustained;
        bassStyle = (p.bassStyleIdx >= 0 && p.bassStyleIdx <= 3) ? p.bassStyleIdx : bassAnchor;
    }

    // Works once per object, since it moves the output away and advances the generator. The
    // patterns are drawn before the top-line rhythm and both before any slot; with the top line
    // off its draws are skipped, which also shifts the random values the slots receive.
    std::vector<PerformedNote> run()
    {
        if (slots.empty())
            return {};
        patterns = drawPerformancePatterns (rng);
        if (topline != 0)
            buildToplineRhythm();
        for (size_t i = 0; i < slots.size(); ++i)
            renderSlot (static_cast<int> (i));
        sortPerformedNotes (out);
        return std::move (out);
    }

private:
    // Takes one draw per call, even when emit later drops the note.
    int velocity (int base, float e) { return jitterVelocity (base, e, f, rng); }
    float energyAt (double t) { return energyLevel (arc, static_cast<float> (t / loop), t); }

    // Every note of the renderer passes through here. Starts within 0.01 beats of the loop end and
    // lengths up to 0.02 are dropped. A start in the last 0.03 beats is pulled back so that some
    // length remains: in a 16-beat loop, start 15.98 with length 0.5 becomes start 15.97 and end
    // 15.995.
    void emit (int note, int v, double start, double length)
    {
        if (start >= loop - 0.01 || length <= 0.02)
            return;
        double s = start;
        if (start > loop - 0.03)
            s = loop - 0.03;
        else if (start < 0.0)
            s = 0.0;
        double end = s + length;
        if (end > loop - 0.005)
            end = loop - 0.005;
        else if (end < s + 0.04)
            end = s + 0.04;
        // Moves by whole octaves, so the pitch class survives: note 30 shifted by -24 is 6, which
        // climbs through 18 back to 30.
        note += shift;
        while (note < 24)
            note += 12;
        while (note > 108)
            note -= 12;
        // kind and slotIndex are members, so renderSlot must set them before it calls a part's
        // renderer.
        out.push_back ({note, std::clamp (v, 24, 125), s, end - s, kind, slotIndex});
    }

    // Draws one 16-beat phrase as positions, lengths and scale steps relative to a top note that
    // is chosen later for each slot. Sparse moves over rests a beat at a time, the other two
    // settings half a beat; higher motion raises the chance of a note.
    void buildToplineRhythm()
    {
        double g = 0.5;
        float w = 0.0f;
        if (topline == 1)
            g = 1.0, w = 0.16f * m + 0.28f;
        else if (topline == 2)
            w = 0.22f * m + 0.42f;
        else
            w = 0.24f * m + 0.56f;

        double pos = 0.0;
        int F = 0;
        while (pos < 15.75)
        {
            // The first and third beats of a bar are strong and likelier to sound. For topline 2
            // at motion 0.5, w is 0.53, giving 0.71 on strong positions and about 0.38 elsewhere.
            const double inBar = std::fmod (pos, 4.0);
            const bool strong = inBar < 0.01 || std::abs (inBar - 2.0) < 0.01;
            const float p = strong ? std::min (w + 0.18f, 0.85f) : 0.72f * w;
            bool rest = false;
            // Extra rests near the middle and the end let the phrase breathe. Between 6.5 and 8
            // the chance of a note falls to 0.45 of its usual value, from 14.5 on to 0.35.
            if (pos >= 6.5 && pos < 8.0)
                rest = rng.unitFloat() < 0.55f;
            if (pos >= 14.5)
                rest = rng.unitFloat() < 0.65f;
            // This draw is made only when the breath did not already force a rest.
            if (!rest)
                rest = !(rng.unitFloat() < p);
            if (rest)
            {
                pos += g;
                continue;
            }
            // A random walk of at most two scale steps per note, held between -3 and 4 so the line
            // stays near its top note.
            F = std::clamp (F + static_cast<int> (rng.word() % 5) - 2, -3, 4);
            double length = 0.0;
            // For topline 2 the second draw happens only when the first fails, so one beat comes
            // up about 45% of the time, half a beat 41% and one and a half beats 14%.
            if (topline == 1)
                length = rng.unitFloat() < 0.5f ? 1.5 : 2.0;
            else if (topline == 2)
                length = rng.unitFloat() < 0.45f ? 1.0 : (rng.unitFloat() < 0.75f ? 0.5 : 1.5);
            else
                length = rng.unitFloat() < 0.6f ? 0.5 : 1.0;
            length = std::min (length, 16.0 - pos);
            rhythm.push_back ({pos, length, F, strong});
            // Steps past the whole note, so notes of the phrase do not overlap.
            pos += std::max (length, g);
        }
    }

    // Renders bass, then chord, then top line, and that order fixes which random draws each part
    // gets. A slot without notes returns before drawing anything.
    void renderSlot (int i)
    {
        const auto& slot = slots[static_cast<size_t> (i)];
        if (slot.notes.empty())
            return;
        slotIndex = slot.slotIndex;
        const double H = slot.startBeat;
        const double I = slot.durationBeats;
        const double slotEnd = std::min (H + I, loop);
        const float e = energyLevel (arc, static_cast<float> (H / std::max (loop, 1.0)), H);

        const int bass = slot.notes.front().n;
        std::vector<int> upper;
        // The first note is left out of the chord voices only when it is flagged as bass;
        // otherwise it sounds in both parts. A slot with nothing else gets the octave above the
        // bass, so upper is never empty for the code below.
        for (size_t k = slot.notes.front().b ? 1 : 0; k < slot.notes.size(); ++k)
            upper.push_back (slot.notes[k].n);
        if (upper.empty())
            upper.push_back (bass + 12);

        // Keeps the pedal between 34 and 45: tonic 9 gives 45, while tonic 10 would give 46 and
        // drops to 34.
        const int bassNote = bassStyle == bassPedalPoint ? (tonic + 36 > 45 ? tonic + 24 : tonic + 36) : bass;
        const int bassV = velocity (92, e);

        kind = kindBass;
        renderBass (i, bassNote, bassV, H, I, e);

        kind = kindChord;
        int style = playStyle;
        // Passing slots sustain and low energy stays calm. Otherwise the bar's place in a four-bar
        // cycle decides: a slot at beat 20 is in bar 5, so r is 1 and it arpeggiates when motion
        // is above 0.55.
        if (style == styleBreathing)
        {
            if (slot.passing)
                style = styleSustained;
            else if (e < 0.78f)
                style = m > 0.5f ? styleBrokenRoll : styleSustained;
            else
            {
                const int r = static_cast<int> (std::floor (H / 4.0)) % 4;
                if (r == 1 || r == 2)
                    style = m > 0.55f ? styleMorphingArp : styleBrokenRoll;
                else if (r == 3)
                    style = m > 0.45f ? styleGuitarStrum : styleBrokenRoll;
                else
                    style = m > 0.5f ? styleBrokenRoll : styleSustained;
            }
        }
        switch (style)
        {
        case styleBrokenRoll:
        case styleMorphingArp:
            renderArp (i, upper, H, I, slotEnd, e, style == styleMorphingArp);
            break;
        case styleGuitarStrum:
            renderStrum (i, upper, H, I);
            break;
        case styleRhythmicStabs:
            renderStabs (upper, H, I, slotEnd);
            break;
        default:
            renderSustained (i, slot, upper, H, I, e);
            break;
        }

        if (topline != 0 && !rhythm.empty())
        {
            kind = kindTopline;
            renderTopline (upper, H, slotEnd);
        }
    }

    void renderBass (int i, int bassNote, int bassV, double H, double I, float e)
    {
        if (bassStyle == bassWalking)
        {
            // Wraps round, so the last slot leads back into the first one's bass. An empty next
            // slot makes target equal bassNote and gives one held note.
            const auto& next = slots[(static_cast<size_t> (i) + 1) % slots.size()];
            const int target = next.notes.empty() ? bassNote : next.notes.front().n;
            if (I < 2.0 || target == bassNote)
            {
                emit (bassNote, bassV, H, I - 0.02);
                return;
            }
            // Length of the approach note, which is one scale step from the target on the side the
            // bass comes from. From 36 to 43 in C major over a 4-beat slot with low motion, 36
            // holds for 2.98 beats and 41 takes the last beat.
            const double a = (I >= 3.5 && m < 0.6f) ? 1.0 : 0.5;
            emit (bassNote, bassV, H, I - a - 0.02);
            const int approach = scaleStep (target, bassNote < target ? -1 : 1, scale);
            const int v = velocity (78, e);
            emit (approach, v, swingBeat (H + I - a, f), a - 0.02);
            return;
        }
        if (bassStyle == bassPulse)
        {
            constexpr std::array<double, 4> offsets{0.0, 1.5, 2.5, 3.5};
            // Motion sets the number of hits. A 4-beat slot at motion 0.5 gets three, at 0, 1.5
            // and 2.5, lasting 1.275, 0.85 and 1.275 beats; the last hit is measured to the slot
            // end.
            const int limit = m < 0.35f ? 2 : (m >= 0.72f ? 4 : 3);
            for (int k = 0; k < limit; ++k)
            {
                const double at = offsets[static_cast<size_t> (k)];
                if (at >= I - 0.25)
                    break;
                const double next = (k + 1 < limit && offsets[static_cast<size_t> (k + 1)] < I)
                                        ? offsets[static_cast<size_t> (k + 1)]
                                        : I;
                const double length = std::max ((next - at) * 0.85, 0.25);
                // Second and fourth hits jump an octave, unless that would lift the bass above 55.
                const bool up = (k == 1 || k == 3) && m > 0.45f && bassNote + 12 <= 55;
                const int v = k == 0 ? bassV : velocity (74, e);
                emit (up ? bassNote + 12 : bassNote, v, swingBeat (H + at, f), length);
            }
            return;
        }
        emit (bassNote, bassV, H, I - 0.02);
    }

    void renderSustained (int i, const ChordSlot& slot, const std::vector<int>& upper, double H, double I, float e)
    {
        const int n = static_cast<int> (upper.size());
        // At high feel, odd slots roll from the top voice downwards, so neighbouring chords
        // alternate direction.
        const bool descending = f > 0.55f && (i % 2) != 0;
        if (f > 0.6f && !slot.passing && I >= 1.5)
        {
            // The grace-note chance grows with feel: 35% at 0.8. The draw is made only for slots
            // that pass the test above.
            if (rng.unitFloat() < f - 0.45f)
            {
                const int grace = scaleStep (upper.back(), -1, scale);
                // The grace note starts 35 ms before the nominal end of the roll but not before
                // the slot. Four voices at feel 0.8 give 38.4 ms, so it starts 3.4 ms in.
                const double start = std::max (H + n * static_cast<double> (f) * 12.0 * ms - 35.0 * ms, H);
                const int v = velocity (56, e);
                emit (grace, v, start, 35.0 * ms);
            }
        }
        for (int k = 0; k < n; ++k)
        {
            const int order = descending ? n - 1 - k : k;
            // Voices enter one after another: at feel 0.5 after 6, 12, 18 and 24 ms. The delay is
            // also taken off the length below, so they end together.
            const double delay =
                f <= 0.02f ? 0.0 : std::clamp ((order + 1) * static_cast<double> (f) * 12.0, 3.0, 28.0) * ms;
            const int v = velocity (k == n - 1 ? 88 : 74, e);
            emit (upper[static_cast<size_t> (k)], v, H + delay, I - delay - 0.02);
        }
    }

    void renderArp (int i, const std::vector<int>& upper, double H, double I, double slotEnd, float e, bool morphing)
    {
        auto chord = upper;
        // Adds the octave of the first voice as an extra arpeggio note when motion and energy are
        // high.
        if (morphing && m > 0.52f && e > 0.8f && upper[0] + 12 <= 86)
            chord.push_back (upper[0] + 12);
        // Event indices refer to the chord sorted from low to high, and size must be the count
        // given to buildArpEvents.
        std::sort (chord.begin(), chord.end());
        const auto size = chord.size();

        const auto events = buildArpEvents (settings.arpPatternIdx, patterns.autoPattern, static_cast<int> (size), I, m,
                                            f, i, morphing, rng);
        for (const auto& ev : events)
        {
            const double t = swingBeat (H + ev.offset, f);
            // Skipped before any draw for this event, so it does not use up random values here.
            if (t >= slotEnd - 0.04)
                continue;
            int note = chord[static_cast<size_t> (ev.index) % size];
            if (ev.octave && note + 12 <= 88)
                note += 12;
            if (ev.neighbour)
                note = scaleStep (note, rng.unitFloat() < 0.5f ? 1 : -1, scale);

            const double room = slotEnd - t - 0.02;
            // Morphing notes last a little longer than their event and may overlap, 1.35 times at
            // feel 0.5. Broken-roll notes ring until 0.02 beats before the slot end.
            const double length = morphing ? std::min (room, (static_cast<double> (f) * 0.4 + 1.15) * ev.length)
                                           : std::min (std::max (I - ev.offset, 2.8 * ev.length), room);
            const float e2 = energyAt (t);
            const int base = ev.accent ? 86 : (ev.neighbour ? 64 : 74);
            const int v = velocity (base, e2);
            emit (note, v, t, length);

            // A second note turns the event into a pair, entering 3.5 to 10 ms later and slightly
            // softer. It is left out when it equals the note already played, which would sound the
            // same pitch twice.
            if (ev.second >= 0)
            {
                const int other = chord[static_cast<size_t> (ev.second) % size];
                if (other != note)
                {
                    const double delay = (static_cast<double> (f) * 6.5 + 3.5) * ms;
                    const int v2 = velocity (base - 6, e2);
                    emit (other, v2, t + delay, std::max (length - delay, 0.12));
                }
            }
        }
    }

    void renderStrum (int i, const std::vector<int>& upper, double H, double I)
    {
        // Odd slots switch to the following pattern 35% of the time; even slots make no draw.
        const int flip = ((i % 2) != 0 && rng.unitFloat() < 0.35f) ? 1 : 0;
        const auto& strokes = strumPatterns()[static_cast<size_t> ((patterns.strumPattern + flip) % 3)];
        const int n = static_cast<int> (upper.size());
        for (size_t k = 0; k < strokes.size(); ++k)
        {
            const auto& stroke = strokes[k];
            if (stroke.offset >= I - 0.2)
                break;
            const bool even = (k % 2) == 0;
            // The first stroke always plays. Below motion 0.25 odd strokes drop out, and the fifth
            // and later ones need 0.5, so the six-stroke pattern at 0.1 keeps only offsets 0 and
            // 1.5.
            if (!(k == 0 || ((m >= 0.25f || even) && (k < 4 || m >= 0.5f))))
                continue;
            // Measured to the next stroke of the pattern even if motion silences that one, which
            // leaves a rest in its place.
            const double next = (k + 1 < strokes.size() && strokes[k + 1].offset < I) ? strokes[k + 1].offset : I;
            const double t = swingBeat (H + stroke.offset, f);
            const float e2 = energyAt (t);
            const int base = static_cast<int> (std::round (stroke.weight * 84.0f));
            for (int l = 0; l < n; ++l)
            {
                const int order = stroke.down ? l : n - 1 - l;
                // Strings follow one another by 6 to 18 ms; at feel 0.5 the gap is 12 ms and four
                // notes spread over 36 ms.
                const double delay = order * (static_cast<double> (f) * 12.0 + 6.0) * ms;
                const int v = velocity (base, e2);
                emit (upper[static_cast<size_t> (l)], v, t + delay,
                      std::max (next - stroke.offset - delay - 0.03, 0.25));
            }
        }
    }

    void renderStabs (const std::vector<int>& upper, double H, double I, double slotEnd)
    {
        const auto& stabs = stabPatterns()[static_cast<size_t> (patterns.stabPattern)];
        int count = static_cast<int> (stabs.size());
        if (m < 0.3f)
            count = 2;
        else if (m < 0.65f)
            count = std::min (count, 4);
        const int n = static_cast<int> (upper.size());
        for (int j = 0; j < count; ++j)
        {
            const auto& stab = stabs[static_cast<size_t> (j)];
            if (stab.offset >= I - 0.2)
                break;
            const double t = swingBeat (H + stab.offset, f);
            const float e2 = energyAt (t);
            // Stabs keep their pattern length rather than ringing to the next one, cut short
            // before the slot end.
            const double length = std::min (slotEnd - t - 0.02, stab.length);
            for (int k = 0; k < n; ++k)
            {
                const int base = static_cast<int> (std::round ((k == n - 1 ? 90.0f : 76.0f) * stab.weight));
                const int v = velocity (base, e2);
                emit (upper[static_cast<size_t> (k)], v, t + k * static_cast<double> (f) * 6.0 * ms, length);
            }
        }
    }

    void renderTopline (const std::vector<int>& upper, double H, double slotEnd)
    {
        // Folds the highest voice into 71 to 82. The window is exactly one octave wide, so both
        // loops settle for any note.
        int top = upper.back();
        while (top < 71)
            top += 12;
        while (top > 82)
            top -= 12;

        const int firstCycle = static_cast<int> (std::floor (H / 16.0));
        // The 0.01 keeps a slot ending exactly on beat 16 out of the next cycle: 15.99 / 16 floors
        // to 0.
        const int lastCycle = static_cast<int> (std::floor (std::max (slotEnd - 0.01, 0.0) / 16.0));
        for (int c = firstCycle; c <= lastCycle; ++c)
        {
            for (const auto& step : rhythm)
            {
                double t = step.pos + 16.0 * c;
                // Tested on the unswung time, so swing cannot move a step into another slot.
                if (!(t >= H - 0.001 && t < slotEnd - 0.05))
                    continue;
                int steps = step.step;
                // Varies the repeats: the third cycle sits one scale step higher, and the last bar
                // of the second one step lower.
                if (c == 2)
                    steps = step.step + 1;
                else if (c == 1 && step.pos >= 12.0)
                    steps = step.step - 1;
                const int stepped = scaleStep (top, steps, scale);
                int note = stepped;
                // Strong steps snap to the nearest chord tone, taken in octaves that land between
                // 69 and 86; with none available the scale note stays. A tie keeps the earlier
                // candidate: for 74 over 60, 64 and 67, both 72 and 76 are two away and 72 wins.
                if (step.strong)
                {
                    int best = 127;
                    const auto consider = [&] (int candidate)
                    {
                        const int d = std::abs (candidate - stepped);
                        if (d < best)
                            best = d, note = candidate;
                    };
                    for (int M : upper)
                    {
                        if (M >= 81 && M <= 98)
                            consider (M - 12);
                        if (M >= 69 && M <= 86)
                            consider (M);
                        if (M >= 57 && M <= 74)
                            consider (M + 12);
                        if (M >= 45 && M <= 62)
                            consider (M + 24);
                    }
                }
                t = swingBeat (t, f);
                const float e2 = energyAt (t);
                const int v = velocity (step.strong ? 94 : 82, e2);
                emit (note, v, t, std::min (slotEnd - t - 0.02, 0.92 * step.length));
            }
        }
    }

    const Progression& slots;
    const PerformanceSettings& settings;
    HarmonyRng rng;
    double loop = 16.0;
    double ms = 0.0;
    // Motion, then feel, both clamped to 0 to 1.
    float m = 0.0f;
    float f = 0.0f;
    ScalePcs scale{};
    int tonic = 0;
    int shift = 0;
    int arc = 0;
    int topline = 0;
    int playStyle = 0;
    int bassStyle = 0;
    PerformancePatterns patterns;
    std::vector<ToplineStep> rhythm;
    std::vector<PerformedNote> out;
    int kind = kindChord;
    int slotIndex = 0;
};
} // namespace

// Three draws in a fixed order. The strum and stab values index three-entry arrays directly, so
// their ranges must match those arrays; the arpeggio choice runs from 1 to 5.
PerformancePatterns drawPerformancePatterns (HarmonyRng& rng)
{
    PerformancePatterns p;
    p.autoPattern = static_cast<int> (rng.word() % 5) + 1;
    p.strumPattern = static_cast<int> (rng.word() % 3);
    p.stabPattern = static_cast<int> (rng.word() % 3);
    return p;
}

// Returns a factor for base velocities. Arcs 1 and 2 follow the position in the loop, so they
// stretch with its length; arcs 3 and 4 follow the beat, repeating every 16 and every 4 beats.
float energyLevel (int arc, float pos, double beat)
{
    const float p = std::clamp (pos, 0.0f, 1.0f);
    switch (arc)
    {
    case 1:
        return std::sin (std::pow (p, 0.9f) * pi) * 0.52f + 0.64f;
    case 2:
        return std::pow (p, 1.1f) * 0.54f + 0.62f;
    case 3:
        return (1.0f - std::cos (static_cast<float> (beat) * 0.0625f * 2.0f * pi)) * 0.5f * 0.44f + 0.7f;
    case 4:
    {
        const double c = std::fmod (std::max (beat, 0.0), 4.0);
        if (c < 0.25)
            return 1.1f;
        return std::abs (c - 2.0) < 0.25 ? 0.98f : 0.78f;
    }
    default:
        return 0.96f;
    }
}

// Snaps the note to the scale first, then counts scale notes up or down. The strict comparison
// makes the lower neighbour win a tie: in C major 61 snaps to 60, and one step up gives 62. A note
// with no scale tone within two semitones is not snapped.
int scaleStep (int note, int steps, const ScalePcs& scale)
{
    int snapped = note;
    int bestDistance = 3;
    for (int candidate = note - 2; candidate <= note + 2; ++candidate)
    {
        const int d = std::abs (candidate - note);
        if (inScale (candidate, scale) && d < bestDistance)
        {
            snapped = candidate;
            bestDistance = d;
        }
    }
    note = std::clamp (snapped, 36, 96);
    if (steps == 0)
        return note;

    const int direction = steps > 0 ? 1 : -1;
    int counted = 0;
    while (counted < std::abs (steps))
    {
        note += direction;
        if (inScale (note, scale))
            ++counted;
        // Stops at the edge even if steps remain: from 95 in C major, two steps up end at 96. This
        // also ends the loop when no scale note is met.
        if (note <= 36 || note >= 96)
            break;
    }
    return std::clamp (note, 36, 96);
}

// Delays only times within 0.04 of a half beat, by up to 0.055 beats: 2.5 at feel 0.5 becomes
// 2.5275. Pass the absolute beat, since an offset inside a slot may fall elsewhere on the grid.
double swingBeat (double t, float feel)
{
    if (feel > 0.05f && std::abs (std::fmod (t, 1.0) - 0.5) < 0.04)
        return t + static_cast<double> (feel) * 0.055;
    return t;
}

int jitterVelocity (int base, float energy, float feel, HarmonyRng& rng)
{
    // The spread is 1 to 8.5 either side. Base 74 at energy 0.96 and feel 0.4 gives 71.04 plus or
    // minus 4, so 67 to 75.
    const float J = feel * 7.5f + 1.0f;
    const float U = rng.unitFloat();
    const float v = std::round (U * 2.0f * J - J + static_cast<float> (base) * energy);
    return std::clamp (static_cast<int> (v), 28, 122);
}

void sortPerformedNotes (std::vector<PerformedNote>& notes)
{
    std::stable_sort (notes.begin(), notes.end(),
                      [] (const PerformedNote& a, const PerformedNote& b)
                      {
                          const auto ka = startKey (a.start), kb = startKey (b.start);
                          if (ka != kb)
                              return ka < kb;
                          return a.n < b.n;
                      });
}

std::vector<PerformedNote> renderPerformance (const Progression& slots, const PerformanceSettings& settings)
{
    return Renderer (slots, settings).run();
}

// Below 0.34 chord notes are removed, from 0.34 to 0.62 nothing changes, and above that notes are
// added. Bass and top line are left alone. A note's slot number is used as a position in slots, so
// the two must agree; a note whose number is out of range is kept.
void applySpiceShaping (std::vector<PerformedNote>& notes, const Progression& slots, float spice, int octaveShift)
{
    const float s = std::clamp (spice, 0.0f, 1.0f);
    const auto slotAt = [&slots] (int index) -> const ChordSlot*
    { return (index >= 0 && index < static_cast<int> (slots.size())) ? &slots[static_cast<size_t> (index)] : nullptr; };

    if (s < 0.34f)
    {
        const bool sparse = s < 0.16f;
        notes.erase (std::remove_if (notes.begin(), notes.end(),
                                     [&] (const PerformedNote& note)
                                     {
                                         const auto* slot = note.kind == kindChord ? slotAt (note.slot) : nullptr;
                                         if (slot == nullptr)
                                             return false;
                                         // Distance above the chord root in semitones. Seconds,
                                         // fourths, tritones and sixths go first, and the sevenths
                                         // too below 0.16; root, thirds and fifth remain.
                                         const int interval = normalisePc (note.n - slot->rootPc);
                                         return interval == 2 || interval == 5 || interval == 6 || interval == 9
                                                || (sparse && (interval == 10 || interval == 11));
                                     }),
                     notes.end());
        // Removal keeps the order, so no new sort is needed.
        return;
    }
    if (s <= 0.62f)
        return;

    const float t = (s - 0.62f) / 0.38f;
    for (const auto& slot : slots)
    {
        if (slot.notes.empty())
            continue;
        const int root = normalisePc (slot.rootPc);
        // Shifted by hand because the slot holds unshifted pitches, while the rendered notes
        // already carry the octave shift.
        const int top = slot.notes.back().n + 12 * octaveShift;
        const int octaveBase = (top / 12) * 12;
        // Places the ninth above the top voice: with root 0 and top 67, 62 is too low and becomes
        // 74. Above 92 it drops back an octave.
        int c9 = octaveBase + (root + 2) % 12;
        if (c9 <= top)
            c9 += 12;
        if (c9 > 92)
            c9 -= 12;
        const double duration = std::max (slot.durationBeats * 0.88, 0.5);
        notes.push_back ({std::clamp (c9, 48, 96), std::clamp (static_cast<int> (t * 42.0f + 46.0f), 36, 98),
                          slot.startBeat + 0.04, duration, kindChord, slot.slotIndex});
        if (s > 0.82f)
        {
            // Adds the fifth above that ninth, here 67 raised to 79, and leaves it out when it
            // would pass 96.
            int c5 = octaveBase + (root + 7) % 12;
            if (c5 <= c9)
                c5 += 12;
            if (c5 <= 96)
                notes.push_back ({c5, std::clamp (static_cast<int> (t * 38.0f + 36.0f), 32, 86), slot.startBeat + 0.1,
                                  duration, kindChord, slot.slotIndex});
        }
    }
    // The added notes were appended at the end, so the list must be put back in start order.
    sortPerformedNotes (notes);
}

} // namespace tolva::kavel

namespace tolva::kavel
{

juce::String playStyleName (int index)
{
    return label ({"Sustained", "Broken Roll", "Guitar Strum", "Rhythmic Stabs", "Morphing Arp", "Breathing"}, index);
}

juce::String arpPatternName (int index)
{
    return label ({"Auto-Evolve", "Inside-Out", "Top Pivot", "Dyad Roll", "Cascade", "Poly 3:4", "Organic Drift"},
                  index);
}

juce::String bassStyleName (int index)
{
    return label ({"Anchor", "Pedal Point", "Walking", "Pulse"}, index);
}
// Positions must match the numbers tested in buildToplineRhythm, where 0 means no top line.
juce::String toplineName (int index)
{
    return label ({"Off", "Sparse", "Melodic", "Spark"}, index);
}
// Positions must match the cases in energyLevel; Flat is its default branch.
juce::String energyArcName (int index)
{
    return label ({"Flat", "Swell", "Crescendo", "Breathing", "Pulse"}, index);
}

} // namespace tolva::kavel
