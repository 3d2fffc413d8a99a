/*
 * Chooses chords for the slots of a looped progression, all arithmetic being on pitch classes and
 * scale degrees, with no octaves. generateProgression works phrase by phrase in four-bar groups:
 * it settles a degree for an unlocked slot, then buildChordForDegree turns it into root, bass and
 * quality according to mood and spice. Passing slots are filled last, because buildPassingChord
 * needs the chord that follows. One random generator is threaded through a whole run, so the
 * number and order of draws is part of the result. rerollSlot and mutateProgression alter an
 * existing progression with the same builders, but a reroll takes its seed from the operating
 * system and does not repeat.
 */
#include "harmony/ProgressionGenerator.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

namespace
{
using WeightRow = std::array<float, 7>;
using WeightTable = std::array<WeightRow, 7>;

// Degree-to-degree weights per mood group: row = previous degree, column = next degree.
constexpr std::array<WeightTable, 6> degreeWeights{{
    {{
        // moods 0, 11
        {0.04f, 0.18f, 0.14f, 0.36f, 0.08f, 0.20f, 0.0f},
        {0.30f, 0.04f, 0.10f, 0.10f, 0.36f, 0.10f, 0.0f},
        {0.10f, 0.45f, 0.04f, 0.19f, 0.05f, 0.17f, 0.0f},
        {0.20f, 0.22f, 0.34f, 0.04f, 0.14f, 0.06f, 0.0f},
        {0.44f, 0.10f, 0.08f, 0.20f, 0.02f, 0.16f, 0.0f},
        {0.10f, 0.40f, 0.12f, 0.28f, 0.10f, 0.0f, 0.0f},
        {0.55f, 0.10f, 0.15f, 0.10f, 0.0f, 0.10f, 0.0f},
    }},
    {{
        // moods 1, 9
        {0.04f, 0.0f, 0.18f, 0.26f, 0.10f, 0.28f, 0.14f},
        {0.40f, 0.0f, 0.15f, 0.15f, 0.20f, 0.10f, 0.0f},
        {0.14f, 0.0f, 0.0f, 0.26f, 0.12f, 0.22f, 0.26f},
        {0.22f, 0.0f, 0.14f, 0.04f, 0.22f, 0.24f, 0.14f},
        {0.48f, 0.0f, 0.08f, 0.16f, 0.0f, 0.22f, 0.06f},
        {0.16f, 0.0f, 0.24f, 0.18f, 0.14f, 0.0f, 0.28f},
        {0.36f, 0.0f, 0.16f, 0.16f, 0.10f, 0.22f, 0.0f},
    }},
    {{
        // moods 2, 4
        {0.04f, 0.12f, 0.10f, 0.36f, 0.20f, 0.18f, 0.0f},
        {0.20f, 0.0f, 0.12f, 0.32f, 0.24f, 0.12f, 0.0f},
        {0.10f, 0.15f, 0.0f, 0.45f, 0.10f, 0.20f, 0.0f},
        {0.24f, 0.10f, 0.06f, 0.03f, 0.35f, 0.22f, 0.0f},
        {0.32f, 0.08f, 0.05f, 0.20f, 0.03f, 0.32f, 0.0f},
        {0.18f, 0.12f, 0.08f, 0.40f, 0.22f, 0.0f, 0.0f},
        {0.60f, 0.0f, 0.10f, 0.15f, 0.0f, 0.15f, 0.0f},
    }},
    {{
        // moods 3, 6, 8
        {0.03f, 0.30f, 0.18f, 0.25f, 0.06f, 0.18f, 0.0f},
        {0.18f, 0.03f, 0.12f, 0.12f, 0.45f, 0.10f, 0.0f},
        {0.06f, 0.24f, 0.03f, 0.19f, 0.08f, 0.40f, 0.0f},
        {0.24f, 0.24f, 0.18f, 0.03f, 0.20f, 0.11f, 0.0f},
        {0.45f, 0.10f, 0.12f, 0.15f, 0.03f, 0.15f, 0.0f},
        {0.10f, 0.45f, 0.11f, 0.22f, 0.10f, 0.02f, 0.0f},
        {0.35f, 0.15f, 0.30f, 0.10f, 0.0f, 0.10f, 0.0f},
    }},
    {{
        // moods 5, 7
        {0.04f, 0.0f, 0.20f, 0.28f, 0.10f, 0.20f, 0.18f},
        {0.32f, 0.0f, 0.18f, 0.22f, 0.14f, 0.0f, 0.14f},
        {0.18f, 0.0f, 0.0f, 0.28f, 0.10f, 0.22f, 0.22f},
        {0.28f, 0.0f, 0.16f, 0.04f, 0.16f, 0.16f, 0.20f},
        {0.42f, 0.0f, 0.12f, 0.20f, 0.0f, 0.16f, 0.10f},
        {0.20f, 0.0f, 0.20f, 0.24f, 0.12f, 0.0f, 0.24f},
        {0.36f, 0.0f, 0.20f, 0.20f, 0.08f, 0.16f, 0.0f},
    }},
    {{
        // mood 10
        {0.04f, 0.34f, 0.08f, 0.22f, 0.08f, 0.14f, 0.10f},
        {0.44f, 0.0f, 0.08f, 0.16f, 0.12f, 0.10f, 0.10f},
        {0.22f, 0.24f, 0.0f, 0.20f, 0.10f, 0.14f, 0.10f},
        {0.24f, 0.28f, 0.08f, 0.04f, 0.16f, 0.12f, 0.08f},
        {0.50f, 0.18f, 0.06f, 0.12f, 0.0f, 0.08f, 0.06f},
        {0.22f, 0.26f, 0.10f, 0.18f, 0.10f, 0.0f, 0.14f},
        {0.42f, 0.24f, 0.08f, 0.12f, 0.06f, 0.08f, 0.0f},
    }},
}};

// Indexed by mood, giving the table in degreeWeights; mood 9, for instance, maps to group 1. Its
// length is tied to numMoods, so a new mood needs an entry here.
constexpr std::array<int, numMoods> weightGroupOfMood{0, 1, 2, 3, 2, 4, 3, 4, 3, 1, 5, 0};

// The second modulo handles negatives, since C++ keeps the sign of the dividend: -1 becomes 6, not
// -1.
constexpr int wrapDegree (int degree) noexcept
{
    return ((degree % 7) + 7) % 7;
}

bool isOneOf (int x, std::initializer_list<int> values)
{
    return std::find (values.begin(), values.end(), x) != values.end();
}

// An out-of-range mood behaves as mood 0 in the weight table and in the chord switch.
int moodOrZero (int moodIdx) noexcept
{
    return (moodIdx >= 0 && moodIdx < numMoods) ? moodIdx : 0;
}

struct Resolved
{
    int scale;
    ScalePcs pcs;
};

// Scale index and pitch classes come from the same config values, so tests on the index agree with
// the notes in use.
Resolved resolveScale (const HarmonyConfig& config)
{
    return {scaleForMood (config.scaleIdx, config.moodIdx),
            scalePitchClasses (normalisePc (config.keyPc), config.scaleIdx, config.moodIdx)};
}

int phraseOf (double startBeat, int phraseCount)
{
    // The half beat of tolerance puts a chord that starts slightly early into the phrase it
    // belongs to: 15.5 gives phrase 1, 15.4 still gives phrase 0. The clamp keeps starts outside
    // the loop within the phrase list.
    const int p = static_cast<int> (std::floor ((startBeat + 0.5) / 16.0));
    return std::clamp (p, 0, phraseCount - 1);
}

// Compares what is heard. Scale degree and the borrowed flag are left out, so two degrees that
// yield the same chord count as equal.
bool sameChord (const ChordSlot& slot, int rootPc, int bassPc, int qualityIdx)
{
    return slot.rootPc == rootPc && slot.bassPc == bassPc && slot.qualityIdx == qualityIdx;
}
} // namespace

// Replaces the harmony fields only. Timing, lock, passing flag and the slot's notes stay as they
// were, so notes made for the old chord remain until a caller clears them, as mutateProgression
// does.
void applyChordChoice (ChordSlot& slot, const ChordChoice& c)
{
    slot.rootPc = c.rootPc;
    slot.bassPc = c.bassPc;
    slot.qualityIdx = c.qualityIdx;
    slot.scaleDegree = c.scaleDegree;
    slot.borrowed = c.borrowed;
}

// Measures the step from the degree to the one four places above it. In C major, degree 6 is 11
// and the note above is 5, so (5 - 11 + 12) % 12 = 6 and the result is true. Adding 12 keeps the
// difference from going negative.
bool hasDiminishedFifth (int degree, const ScalePcs& pcs) noexcept
{
    const int d = wrapDegree (degree);
    return (pcs[static_cast<size_t> ((d + 4) % 7)] - pcs[static_cast<size_t> (d)] + 12) % 12 == 6;
}

// The mask has bits 3, 6, 8 and 11 set, one for each mood that may use a diminished chord. The
// range test comes first because shifting by a negative or too large count is undefined.
bool moodAllowsDiminished (int moodIdx) noexcept
{
    return moodIdx >= 0 && moodIdx < numMoods && ((0x948 >> moodIdx) & 1) != 0;
}

// Normalises first, so callers can pass sums such as root + 6 that run past 11.
bool isScaleTone (int pc, const ScalePcs& pcs) noexcept
{
    const int p = normalisePc (pc);
    return std::find (pcs.begin(), pcs.end(), p) != pcs.end();
}

int nextScaleDegree (int prev, int moodIdx, float spice, HarmonyRng& rng)
{
    const auto& table =
        degreeWeights[static_cast<size_t> (weightGroupOfMood[static_cast<size_t> (moodOrZero (moodIdx))])];
    // A copy, because the weights are adjusted below and the shared table is constant.
    auto row = table[static_cast<size_t> (std::clamp (prev, 0, 6))];
    if (spice > 0.55f)
    {
        // Adding the same amount to the nonzero weights evens out the row, so rare moves gain most
        // in proportion. At spice 1.0 the lift is 0.0225, taking 0.04 to 0.0625 but 0.36 only to
        // 0.3825. Zero weights stay zero, so moves the mood rules out remain impossible.
        const float lift = (spice - 0.55f) * 0.05f;
        for (auto& w : row)
            if (w > 0.001f)
                w += lift;
    }
    return rng.weightedPick (row);
}

ChordChoice buildChordForDegree (int degree, const ScalePcs& pcs, int scale, int moodIdx, float spice, bool cadence,
                                 bool final, HarmonyRng& rng)
{
    const int d = wrapDegree (degree);
    const auto at = [&pcs] (int k) { return pcs[static_cast<size_t> (k % 7)]; };
    const int root = at (d);
    const int third = (at (d + 2) - root + 12) % 12;
    const int fifth = (at (d + 4) - root + 12) % 12;
    const int seventh = (at (d + 6) - root + 12) % 12;
    const bool minor = third == 3;
    const bool maj7 = seventh == 11;
    const bool dim = fifth == 6;
    const bool has9 = isScaleTone (root + 2, pcs);
    const bool has11 = isScaleTone (root + 5, pcs);
    const bool hasSharp11 = isScaleTone (root + 6, pcs);
    const bool allowsDim = moodAllowsDiminished (moodIdx);
    // Many draws sit behind && and are skipped when an earlier test fails. Reordering those tests
    // changes how many numbers are used, and with it the later chords of the same seed.
    const auto draw = [&rng] { return rng.unitFloat(); };

    // Starts from the plain triad in root position, with the quality index read off the fifth
    // first and then the third. Branches that find nothing suitable leave this in place.
    ChordChoice c{root, root, dim ? 2 : (minor ? 1 : 0), d, false};

    // Diminished degrees are settled here and return early, so the mood rules and the cadence rule
    // below never see them and no random number is used.
    if (dim)
    {
        if (spice >= 0.3f && allowsDim)
        {
            c.qualityIdx = 10;
            return c;
        }
        // The diminished triad played as the triad a third above, over its own root.
        c.rootPc = at (d + 2);
        // The substitute's own third decides its quality. For degree 6 in C major the root becomes
        // 2 and the next third is 5; the difference of 3 gives quality 1, with 11 left in the
        // bass.
        c.qualityIdx = (at (d + 4) - c.rootPc + 12) % 12 == 3 ? 1 : 0;
        return c;
    }
    if (spice < 0.1f)
        return c;

    int& q = c.qualityIdx;
    switch (moodOrZero (moodIdx))
    {
    case 0:
    case 11:
    {
        if (spice >= 0.18f)
        {
            if (minor)
            {
                q = (spice > 0.48f && has9 && draw() < 0.55f) ? 15 : 8;
            }
            else
            {
                bool done = false;
                if (has9)
                {
                    // A failed first draw is followed by a second one. With spice above 0.5, a
                    // ninth and a major seventh, quality 14 comes up 58% of the time, 12 about 15%
                    // (0.42 x 0.35), and the remaining 27% or so fall through to 7.
                    if (spice > 0.5f && maj7 && draw() < 0.58f)
                        q = 14, done = true;
                    else if (draw() < 0.35f)
                        q = 12, done = true;
                }
                if (!done)
                    q = maj7 ? 7 : ((spice > 0.5f && has9) ? 16 : 9);
            }
        }
        if (d == 3 && scale == 1 && spice >= 0.62f)
        {
            // The chance grows with spice: 0.295 at 0.7 and 0.43 at 1.0. A cadence at 0.72 or more
            // forces the change, though the draw is still spent.
            const float u = draw();
            if (u < (spice - 0.6f) * 0.45f + 0.25f || (cadence && spice >= 0.72f))
            {
                // These are the qualities the minor branch above uses, put on the fourth degree,
                // which is why the chord is marked borrowed.
                q = spice > 0.78f ? 15 : 8;
                c.borrowed = true;
            }
            else
            {
                return c;
            }
        }
        break;
    }
    case 1:
    case 9:
    case 10:
    {
        if (spice >= 0.15f)
        {
            // One draw serves both tests that follow. In mood 9, degree 0 on a chord that is not
            // final therefore reaches quality 6 only between 0.32 and 0.45, while degrees 5 and 6
            // have the full 45%.
            const float u = draw();
            if (isOneOf (d, {0, 3, 4}) && u < 0.32f && !final)
            {
                if (u < 0.18f && has9)
                    q = 4;
                else if (has11)
                    q = 5;
            }
            else if (moodIdx == 9 && spice < 0.45f && isOneOf (d, {0, 5, 6}) && u < 0.45f)
            {
                q = 6;
            }
            else if (spice > 0.35f)
            {
                if (minor)
                    q = (has9 && draw() < 0.55f) ? 13 : 8;
                else if (moodIdx == 10 && hasSharp11 && maj7 && draw() < 0.45f)
                    q = 19;
                else if (has9 && draw() < 0.5f)
                    q = 12;
                else if (maj7)
                    q = 7;
            }
        }
        if (spice > 0.68f)
        {
            if (d == 4)
            {
                if (minor && cadence)
                {
                    q = 9; // the major dominant of the harmonic minor
                    c.borrowed = true;
                }
            }
            else if (d == 1 && scale != 4 && draw() < 0.4f)
            {
                // Root and bass both move to a semitone above the tonic, so the chord stays in
                // root position. The scale degree stays 1, and later choices continue from there.
                c.rootPc = c.bassPc = (pcs[0] + 1) % 12;
                q = 7;
                c.borrowed = true;
            }
        }
        // Keeps the tonic in the bass under another chord. Degree 1 is not listed, so the semitone
        // shift above never gets its bass replaced.
        if (spice >= 0.35f && isOneOf (d, {3, 5, 6}) && draw() < 0.28f)
            c.bassPc = pcs[0];
        break;
    }
    case 2:
    case 4:
    {
        if (spice >= 0.25f)
        {
            if (minor)
            {
                q = (spice > 0.55f && has9 && draw() < 0.45f) ? 15 : 8;
            }
            else
            {
                // A single draw is cut into bands. In mood 4 at spice 0.6, with every scale test
                // true, 19 takes 38%, 12 the next 10%, 14 the next 30%, and 4 the last 22% unless
                // the chord is final.
                const float u = draw();
                if (moodIdx == 4 && spice > 0.5f && hasSharp11 && maj7 && u < 0.38f)
                    q = 19;
                else if (has9 && u < 0.48f)
                    q = 12;
                else if (maj7 && u < 0.78f)
                    q = (spice > 0.55f && has9) ? 14 : 7;
                else if (has9 && !final)
                    q = 4;
            }
        }
        else if (isOneOf (d, {0, 3, 4}) && draw() < 0.22f)
        {
            q = 6;
        }
        // Puts the chord's third in the bass: root 0 gives bass 4 for a major chord and 3 for a
        // minor one. The closing chord is exempt.
        if (spice >= 0.3f && (d == 0 || d == 3) && !final && draw() < 0.28f)
            c.bassPc = (c.rootPc + (minor ? 3 : 4)) % 12;
        break;
    }
    case 3:
    case 6:
    case 8:
    {
        if (spice >= 0.16f)
        {
            // Uses no draw, so the branches that call it take the same count of random numbers
            // whichever quality it returns.
            const auto plainMajor = [&]
            {
                if (maj7)
                    return (spice > 0.3f && has9) ? 14 : 7;
                return (spice > 0.4f && has9) ? 16 : 9;
            };
            if (minor)
            {
                if (spice > 0.55f && has9 && has11 && draw() < 0.42f)
                    q = 17;
                else
                    q = (spice > 0.3f && has9) ? 15 : 8;
            }
            else if (d == 4 && !maj7)
            {
                if (has11 && draw() < 0.48f)
                    q = 18;
                else
                    q = (has9 && spice > 0.35f) ? 16 : 9;
            }
            else if (spice <= 0.65f || !hasSharp11)
            {
                q = plainMajor();
            }
            else
            {
                q = (maj7 && draw() < 0.38f) ? 19 : plainMajor();
            }
        }
        // Overrides whatever was chosen above. The chance is small even at the top: 0.105 at spice
        // 0.8 and 0.175 at 1.0.
        if (spice > 0.72f && isOneOf (d, {1, 2, 5}) && draw() < (spice - 0.5f) * 0.35f)
        {
            q = (moodIdx == 8 && draw() < 0.4f) ? 18 : 16;
            c.borrowed = true;
        }
        break;
    }
    case 5:
    case 7:
    {
        if (spice < 0.18f)
            break;
        if (moodIdx == 7)
        {
            if (minor)
            {
                if (spice > 0.55f && has9 && has11 && draw() < 0.4f)
                    q = 17;
                else
                    q = (spice > 0.38f && has9) ? 15 : 8;
            }
            else if (maj7)
            {
                q = (spice > 0.45f && has9) ? 14 : 7;
            }
            else
            {
                // Without a major seventh above the root, the chord stays a plain triad until
                // spice passes 0.45.
                q = (spice > 0.45f && has9) ? 12 : 0;
            }
        }
        else
        {
            if (minor)
            {
                if (!has9 || spice < 0.25f)
                    q = 8;
                else if (spice > 0.55f && draw() < 0.5f)
                    q = 15;
                else
                    q = 13;
            }
            else
            {
                // Records whether one of the two draws below succeeded. With a ninth available and
                // the chord not final, 4 takes 40% and 12 takes 33% (0.6 x 0.55); the other 27%
                // get 7 or keep the triad. A final chord skips the first draw.
                bool applied = false;
                if (has9)
                {
                    if (!final && draw() < 0.4f)
                        q = 4, applied = true;
                    else if (draw() < 0.55f)
                        q = 12, applied = true;
                }
                if (!applied && maj7 && spice >= 0.35f)
                    q = 7;
            }
        }
        break;
    }
    default:
        break;
    }

    // Cadential dominant.
    if (cadence && d == 4 && spice >= 0.35f && !minor && !maj7)
        q = (!has11 || (!allowsDim && spice <= 0.6f)) ? 9 : 18;
    return c;
}

// Offers degrees 4 and 3 plus one that depends on the scale, dropping those with a diminished
// fifth. The fallback keeps the list from being empty, so the pick has something to choose from.
int chooseCadenceDegree (int scale, const ScalePcs& pcs, HarmonyRng& rng)
{
    std::vector<int> list;
    for (int candidate : {4, 3, (scale == 2 || scale == 4) ? 6 : 1})
        if (!hasDiminishedFifth (candidate, pcs))
            list.push_back (candidate);
    if (list.empty())
        list = {4, 3};
    return list[rng.pick (static_cast<uint32_t> (list.size()))];
}

// Gives the third phrase a start that differs from the opening degree and has no diminished fifth.
// When no candidate passes, 3 is returned without either test.
int chooseContrastDegree (int scale, const ScalePcs& pcs, int opening, HarmonyRng& rng)
{
    const std::vector<int> candidates =
        (scale == 2 || scale == 3) ? std::vector<int>{5, 3, 2, 6} : std::vector<int>{3, 5, 1};
    std::vector<int> list;
    for (int candidate : candidates)
        if (candidate != opening && !hasDiminishedFifth (candidate, pcs))
            list.push_back (candidate);
    if (list.empty())
        return 3;
    return list[rng.pick (static_cast<uint32_t> (list.size()))];
}

// Builds a chord that leads into the next one. With enough spice it is chromatic and placed
// relative to the next root; otherwise it is taken from the scale.
ChordChoice buildPassingChord (const ChordSlot& next, const HarmonyConfig& config, HarmonyRng& rng)
{
    const auto [scale, pcs] = resolveScale (config);
    const float spice = config.spice;
    const int mood = config.moodIdx;

    if ((moodAllowsDiminished (mood) && spice >= 0.42f) || spice >= 0.62f)
    {
        // One draw picks the approach. In mood 3 at spice 0.6 with next root 0: below 0.45 gives
        // root 1, a semitone above; over 0.72 gives root 11, a semitone below; between them root
        // 7, a fifth above. Mood 8 takes the semitone below regardless.
        const float u = rng.unitFloat();
        const int nextRoot = normalisePc (next.rootPc);
        ChordChoice c;
        // -1 marks a chord with no place in the scale. Code that continues from a slot's degree
        // has to test for it, because it is not a valid starting degree.
        c.scaleDegree = -1;
        c.borrowed = true;
        if ((mood == 3 || mood == 6) && spice > 0.5f && u < 0.45f)
        {
            c.rootPc = (nextRoot + 1) % 12;
            c.qualityIdx = spice > 0.68f ? 16 : 9;
        }
        else if (mood == 8 || u > 0.72f)
        {
            c.rootPc = (nextRoot + 11) % 12;
            c.qualityIdx = 11;
        }
        else
        {
            c.rootPc = (nextRoot + 7) % 12;
            c.qualityIdx = spice > 0.55f ? 18 : 9;
        }
        c.bassPc = c.rootPc;
        return c;
    }

    // Spice is below 0.62 from here on, so the borrowed branches of buildChordForDegree cannot
    // trigger. The degree depends on whether the next chord is the tonic degree: other targets get
    // 6 or 3, the tonic gets 6 or 4.
    const bool minorLike = scale == 2 || scale == 3;
    int degree = 0;
    if (next.scaleDegree != 0)
        degree = minorLike ? 6 : 3;
    else
        degree = (minorLike && rng.unitFloat() < 0.55f) ? 6 : 4;
    if (hasDiminishedFifth (degree, pcs))
        degree = 3;
    auto c = buildChordForDegree (degree, pcs, scale, mood, spice, false, false, rng);
    c.borrowed = false;
    return c;
}

// Rewrites the unlocked slots in place. Locked chords keep their harmony but still steer the
// choices after them, so locking a slot can change later chords under the same seed.
void generateProgression (Progression& slots, const HarmonyConfig& config)
{
    if (slots.empty())
        return;

    HarmonyRng rng (deriveSeed (config.seed, 0));
    const auto [scale, pcs] = resolveScale (config);
    const int mood = config.moodIdx;
    const float spice = config.spice;
    const bool allowsDim = moodAllowsDiminished (mood);

    const int bars = std::clamp (config.lengthBars, 1, 16);
    // Rounds up, so a partial group of bars counts as a phrase: 6 bars give 2 phrases, and 16 give
    // the maximum of 4.
    const int phraseCount = std::max (1, (bars + 3) / 4);

    // Holds slot indices in slot order. Passing slots are renumbered like the others but left out
    // of the phrases, so they neither take a cadence position nor influence the next degree.
    std::vector<std::vector<size_t>> phrases (static_cast<size_t> (phraseCount));
    for (size_t k = 0; k < slots.size(); ++k)
    {
        slots[k].slotIndex = static_cast<int32_t> (k);
        if (!slots[k].passing)
            phrases[static_cast<size_t> (phraseOf (slots[k].startBeat, phraseCount))].push_back (k);
    }

    // Moods outside these two groups open on degree 0 without using a draw.
    int opening = 0;
    if (mood == 0 || mood == 4)
        opening = std::array<int, 3>{3, 0, 5}[rng.pick (3)];
    else if (mood == 3 || mood == 6)
        opening = std::array<int, 3>{1, 0, 3}[rng.pick (3)];

    // The phrase that ends the first half: 0 for two or three phrases, 1 for four. The value -1
    // matches no phrase, so loops under 6 bars have no mid cadence.
    const int midCadencePhrase = bars >= 6 ? phraseCount / 2 - 1 : -1;
    int prev = opening;
    const auto& phrase0 = phrases[0];

    for (int p = 0; p < phraseCount; ++p)
    {
        const auto& list = phrases[static_cast<size_t> (p)];
        if (list.empty())
            continue;
        const int n = static_cast<int> (list.size());
        const bool echo = p == 1 || p == 3;
        // A cadence needs a complete phrase and a chord before it. With 6 bars, phrase 1 would
        // need bar 8, so it closes without one.
        const bool canCadence = 4 * p + 4 <= bars && n >= 2;

        for (int j = 0; j < n; ++j)
        {
            auto& slot = slots[list[static_cast<size_t> (j)]];
            if (slot.locked)
            {
                // The next degree is chosen from the locked chord, unless that chord lies outside
                // the scale; then the last known degree carries on.
                if (slot.scaleDegree >= 0)
                    prev = slot.scaleDegree;
                continue;
            }

            int degree = 0;
            bool cadence = false;
            bool final = false;
            const bool last = j == n - 1;
            if (p == 0 && j == 0)
            {
                degree = opening;
            }
            else if (p == 2 && j == 0)
            {
                degree = chooseContrastDegree (scale, pcs, opening, rng);
            }
            else if (echo && j < 2 && j < static_cast<int> (phrase0.size())
                     && !(p == phraseCount - 1 && canCadence && last) && !(n >= 3 && j == n - 2))
            {
                // Phrases 1 and 3 repeat the first two degrees of phrase 0, not its finished
                // chords, so the colour may differ. Being tested before the cadence, the echo wins
                // where both apply: in a 16-bar loop with two slots per phrase, the second slot of
                // phrase 1 echoes.
                degree = slots[phrase0[static_cast<size_t> (j)]].scaleDegree;
                // A locked slot in phrase 0 can hold a degree of -1, which cannot be built on.
                if (degree < 0 || hasDiminishedFifth (degree, pcs))
                    degree = opening;
            }
            else if ((p == midCadencePhrase || p == 2) && last && canCadence)
            {
                // With 12 bars, phrase 2 is also the last phrase. This branch comes before the
                // closing one, so such a loop ends on a cadence degree that leads back to the
                // start.
                degree = chooseCadenceDegree (scale, pcs, rng);
                cadence = true;
            }
            else if (p == phraseCount - 1 && last && bars >= 4 && canCadence)
            {
                final = true;
                // Usually ends on degree 0. Above spice 0.72, 30 picks in 100 end on 5 or 3
                // instead; at lower spice no number is drawn.
                degree = (spice > 0.72f && rng.pick (100) < 30) ? (scale == 2 ? 5 : 3) : 0;
            }
            else
            {
                // Rejects a repeat of the previous degree, and a diminished degree unless the mood
                // permits it and the flag agrees.
                const auto unwanted = [&] (int b, bool spiceLetsDimIn)
                { return b == prev || (hasDiminishedFifth (b, pcs) && !(allowsDim && spiceLetsDimIn)); };
                int b = nextScaleDegree (prev, mood, spice, rng);
                // The cap keeps the loop finite when the row favours rejected degrees. During the
                // redraws a diminished degree needs spice above 0.55; the check afterwards accepts
                // one at any spice if the mood allows it.
                for (int redraw = 0; redraw < 6 && unwanted (b, spice > 0.55f); ++redraw)
                    b = nextScaleDegree (prev, mood, spice, rng);
                // The replacement always differs from the previous degree: 3 after 0, and 0 after
                // anything else.
                if (unwanted (b, true))
                    b = prev == 0 ? 3 : 0;
                degree = b;
            }

            applyChordChoice (slot, buildChordForDegree (degree, pcs, scale, mood, spice, cadence, final, rng));
            prev = degree;
        }
    }

    // Runs after the main pass so that the following chord is already chosen. The modulo makes the
    // last slot lead into slot 0, since the progression loops.
    const size_t count = slots.size();
    for (size_t i = 0; i < count; ++i)
        if (slots[i].passing && !slots[i].locked)
            applyChordChoice (slots[i], buildPassingChord (slots[(i + 1) % count], config, rng));
}

// Replaces one chord, trying up to ten times for one that sounds different. It does not look at
// the lock, so callers must skip locked slots themselves, and it leaves the slot's notes alone. An
// index outside the list does nothing.
void rerollSlot (Progression& slots, int index, const HarmonyConfig& config)
{
    if (index < 0 || index >= static_cast<int> (slots.size()))
        return;

    HarmonyRng rng (osRandomSeed());
    const auto [scale, pcs] = resolveScale (config);
    const int mood = config.moodIdx;
    const bool allowsDim = moodAllowsDiminished (mood);
    const size_t count = slots.size();
    auto& slot = slots[static_cast<size_t> (index)];

    const int oldRoot = slot.rootPc, oldBass = slot.bassPc, oldQuality = slot.qualityIdx;
    const int c = slot.scaleDegree;
    // The first slot, and one that follows a chord outside the scale, are treated as following
    // degree 0.
    const int prev = index >= 1 ? std::max (slots[static_cast<size_t> (index - 1)].scaleDegree, 0) : 0;

    for (int attempt = 0; attempt < 10; ++attempt)
    {
        ChordChoice choice;
        // A passing slot on its own has no neighbour to lead into, so it is built from a degree
        // like an ordinary slot.
        if (slot.passing && count > 1)
        {
            choice = buildPassingChord (slots[(static_cast<size_t> (index) + 1) % count], config, rng);
        }
        else
        {
            int h = nextScaleDegree (prev, mood, std::max (config.spice, 0.25f), rng);
            // Walks upward from the current degree to the first usable one. In C major, starting
            // from 5, degree 6 is skipped for its diminished fifth and 0 is taken.
            if (h == c || (hasDiminishedFifth (h, pcs) && !allowsDim))
            {
                for (int k = 1; k <= 6; ++k)
                {
                    const int candidate = wrapDegree (c + k);
                    if (candidate != c && !hasDiminishedFifth (candidate, pcs))
                    {
                        h = candidate;
                        break;
                    }
                }
            }
            choice = buildChordForDegree (h, pcs, scale, mood, config.spice, false, false, rng);
        }
        applyChordChoice (slot, choice);
        // Stops at the first audible change. If ten attempts all match the old chord, the last one
        // stays.
        if (!sameChord (slot, oldRoot, oldBass, oldQuality))
            break;
    }
}

// Changes one to three unlocked chords, either by a reroll or by moving a third within the scale.
// The choice of slots and the moves follow the seed, but rerolled chords differ from call to call.
void mutateProgression (Progression& slots, const HarmonyConfig& config)
{
    if (slots.empty())
        return;
    std::vector<int> positions;
    for (size_t k = 0; k < slots.size(); ++k)
        if (!slots[k].locked)
            positions.push_back (static_cast<int> (k));
    if (positions.empty())
        return;

    // Uses the same seed derivation as generateProgression. Calling again with the same seed and
    // the same locks shuffles to the same positions.
    HarmonyRng rng (deriveSeed (config.seed, 0));
    rng.shuffle (positions);

    // Up to 3 unlocked slots give one change, 4 to 7 give two, 8 or more give three. This never
    // exceeds the number of positions, and the shuffled positions are distinct, so no slot is
    // picked twice.
    const int changes = std::min (static_cast<int> (positions.size()) / 4 + 1, 3);
    const auto [scale, pcs] = resolveScale (config);
    // Moved chords are built with a little more spice than the setting; rerolls keep the setting
    // itself.
    const float spice = std::min (config.spice + 0.12f, 1.0f);

    // Clears the notes along with the chord change, so the slot does not keep a voicing of the old
    // chord.
    const auto reroll = [&] (int pos)
    {
        rerollSlot (slots, pos, config);
        slots[static_cast<size_t> (pos)].notes.clear();
    };

    for (int k = 0; k < changes; ++k)
    {
        const int pos = positions[static_cast<size_t> (k)];
        auto& slot = slots[static_cast<size_t> (pos)];
        const int oldRoot = slot.rootPc, oldBass = slot.bassPc, oldQuality = slot.qualityIdx;

        // Half of the picks are rerolled outright. A chord outside the scale is too, because it
        // has no degree to move from.
        if ((rng.word() & 1u) != 0 || slot.scaleDegree < 0)
        {
            reroll (pos);
            continue;
        }
        // Adding 5 equals subtracting 2 modulo 7: degree 1 moves to 3 or to 6.
        const int moved = wrapDegree (slot.scaleDegree + (rng.coin() ? 2 : 5)); // a third up or down
        if (hasDiminishedFifth (moved, pcs))
        {
            reroll (pos);
            continue;
        }
        applyChordChoice (slot, buildChordForDegree (moved, pcs, scale, config.moodIdx, spice, false, false, rng));
        slot.notes.clear();
        // A different degree can still produce the same root, bass and quality, so the comparison
        // is made on the finished chord.
        if (sameChord (slot, oldRoot, oldBass, oldQuality))
            reroll (pos);
    }
}

} // namespace tolva::kavel
