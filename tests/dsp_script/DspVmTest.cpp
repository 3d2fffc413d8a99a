// The machine and its units, measured from outside: scripts run sample by sample and their
// outputs are checked for frequency, response, delay and timing.

#include "dsp_script/DspUnits.h"
#include "tests/dsp_script/DspTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace tolva::kavel
{
namespace
{

// A failed compile is recorded but does not stop the caller, which goes on with a program that was
// not prepared. The message carries the script text, since many callers build it from parts.
test::CompiledScript mustCompile (const std::string& text, double sr = 48000.0)
{
    auto c = test::compileText (text, sr);
    EXPECT_TRUE (c.ok) << text << "\n" << c.result.errorLine << ": " << c.result.error;
    return c;
}

// Counts steps from below zero to zero or above, so -0.2, 0, 0.3 counts once. Over one second of
// output the count equals the frequency in Hz, give or take one for the starting phase.
int risingZeroCrossings (const std::vector<DspRunOutputs>& outs)
{
    int n = 0;
    for (size_t i = 1; i < outs.size(); ++i)
        if (outs[i - 1].outL < 0.0f && outs[i].outL >= 0.0f)
            ++n;
    return n;
}

// `from` skips the settling at the start. If it lies at or past the end the result is 0.
float peakFrom (const std::vector<DspRunOutputs>& outs, size_t from)
{
    float peak = 0.0f;
    for (size_t i = from; i < outs.size(); ++i)
        peak = std::max (peak, std::fabs (outs[i].outL));
    return peak;
}

// A sample equal to the level counts as reaching it. When none does, the result is outs.size(),
// which is not a valid index.
size_t firstIndexAbove (const std::vector<DspRunOutputs>& outs, float level, size_t from = 0)
{
    for (size_t i = from; i < outs.size(); ++i)
        if (outs[i].outL >= level)
            return i;
    return outs.size();
}

TEST (DspVm, OscillatorsRunAtTheirFrequencyAtEverySampleRate)
{
    for (double sr : {44100.0, 48000.0, 96000.0})
        for (const char* unit : {"saw", "sqr", "tri", "lfo"})
        {
            SCOPED_TRACE (std::string (unit) + " at " + std::to_string ((int) sr));
            auto c = mustCompile (std::string ("outL = ") + unit + "(441);", sr);
            // The sample count equals the rate, so each run lasts one second whatever the rate is.
            const auto outs = test::runMono (*c.program, (int) sr, test::inputsAt (sr));
            EXPECT_NEAR (risingZeroCrossings (outs), 441, 1);
        }
}

TEST (DspVm, ASawAdvancesItsPhaseBeforeItsFirstOutputAndRepeatsEachSecond)
{
    auto c = mustCompile ("outL = saw(1);");
    // One sample more than a second, so that index 48000 lies exactly one period after index 0.
    // Because the phase advances first, index 23999 has phase 24000 / 48000 = 0.5, where the saw
    // crosses zero.
    const auto outs = test::runMono (*c.program, 48001);
    EXPECT_NEAR (outs[0].outL, -1.0f + 2.0f / 48000.0f, 1e-6f);
    EXPECT_NEAR (outs[48000].outL, outs[0].outL, 1e-4f);
    EXPECT_NEAR (outs[23999].outL, 0.0f, 1e-4f);
}

TEST (DspVm, FiltersPassAttenuateAndMeetAtTheirCutoff)
{
    // Cutoff knob 0.5 is 35 * 460^0.5 = 750.7 Hz; with no resonance every output is at -6 dB there.
    const float fc = 35.0f * std::sqrt (460.0f);
    struct Case
    {
        const char* unit;
        float frequency;
        float resonance;
        float gain;
        float tolerance;
    };
    // Without resonance the lowpass gains follow 1 / (1 + (f / fc)^2): 0.5 at the cutoff, and
    // about 0.0099 ten times above it, within the tolerance of its row. The highpass mirrors this.
    // The last row has resonance 0.5, which raises the gain at the cutoff to 1 / 1.06, about
    // 0.943.
    const Case cases[] = {
        {"lp", fc, 0.0f, 0.5f, 0.01f},          {"hp", fc, 0.0f, 0.5f, 0.01f},
        {"bp", fc, 0.0f, 0.5f, 0.01f},          {"lp", fc / 10, 0.0f, 1.0f, 0.02f},
        {"lp", fc * 10, 0.0f, 0.0095f, 0.004f}, {"hp", fc * 10, 0.0f, 1.0f, 0.02f},
        {"hp", fc / 10, 0.0f, 0.01f, 0.004f},   {"lp", fc, 0.5f, 1.0f / 1.06f, 0.02f},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (std::string (tc.unit) + " at " + std::to_string (tc.frequency) + " Hz");
        auto c = mustCompile ("x = lfo(" + std::to_string (tc.frequency) + ");\noutL = " + tc.unit + "(x, 0.5, "
                              + std::to_string (tc.resonance) + ");");
        const auto outs = test::runMono (*c.program, 48000);
        // The peak is taken from the second half of the second, when the filter's transient has
        // died away. It can be read as the gain because the lfo swings between -1 and 1.
        EXPECT_NEAR (peakFrom (outs, 24000), tc.gain, tc.tolerance);
    }
}

TEST (DspVm, AFilterRestartsFromZeroWhenItsStateOverflows)
{
    auto c = mustCompile ("outL = lp(inL, 0.9, 0.96);");
    // Ten samples close to the largest float drive the filter's state out of range, then 40
    // samples of silence follow.
    auto outs = test::runMono (*c.program, 50, test::inputsAt (48000.0),
                               [] (int i, DspRunInputs& in) { in.inL = i < 10 ? 3.0e38f : 0.0f; });
    for (const auto& o : outs)
        EXPECT_TRUE (std::isfinite (o.outL));
    // Exactly 0 is demanded, not a small value: a resonant filter that was only ringing out would
    // still hold a remainder after 40 samples.
    EXPECT_EQ (outs.back().outL, 0.0f);
}

TEST (DspVm, SaturationFollowsTanhAcrossItsWholeRange)
{
    // Drive 2.5 divides by tanh(2.5); the unit's own tanh must stay within float rounding of the
    // library's on both of its branches (below and above 2) and at the ends.
    auto c = mustCompile ("outL = sat(inL, 2.5);\n");
    const double norm = std::tanh (2.5);
    double worst = 0.0;
    // About 14000 points; times the drive of 2.5 they cover arguments from -12.5 to 12.5, well
    // into the flat ends of tanh.
    for (float x = -5.0f; x <= 5.0f; x += 0.0007f)
    {
        DspRunInputs in = test::inputsAt (48000.0);
        in.inL = x;
        const float y = test::runOnce (*c.program, c.program->monoState, in).outL;
        worst = std::max (worst, std::fabs ((double) y - std::tanh (2.5 * (double) x) / norm));
        DspRunInputs negated = in;
        negated.inL = -x;
        // Equality is exact, so the unit must be odd to the last bit; a rounding difference
        // between the signs would add a small offset to the signal.
        EXPECT_EQ (test::runOnce (*c.program, c.program->monoState, negated).outL, -y) << x;
    }
    EXPECT_LT (worst, 6e-7);
    // Near zero tanh(x) is x, so the product should return the input. The tolerance scales with x,
    // since a fixed one would accept 0 for an input of 1e-30.
    for (const float x : {1.0e-30f, 1.0e-6f})
        EXPECT_NEAR (test::firstOutL ("outL = sat(inL, 1.0);\n", x) * std::tanh (1.0), (double) x, 1e-6 * x);
    // At drive 20 the expected divisor is still tanh(2.5), so a fully saturated output is 1 /
    // tanh(2.5), about 1.014.
    EXPECT_FLOAT_EQ (test::firstOutL ("outL = sat(inL, 20.0);\n", 1.0e6f) * (float) std::tanh (2.5), 1.0f);
}

TEST (DspVm, ADelayEchoesAnImpulseByItsTimeOnceItsGlideHasSettled)
{
    // The time glides toward 4800 samples by 0.4 % of the distance per sample, starting from 0.
    auto c = mustCompile ("state n = 0;\nn += 1;\nx = n == 8000 ? 1 : 0;\noutL = delay(x, 100, 0);");
    // n is incremented before the comparison, so the impulse leaves at index 7999. By then the
    // remaining glide distance is 4800 * 0.996^8000, far below one sample. The echo is due at
    // 12799, inside the 14000 samples run.
    const auto outs = test::runMono (*c.program, 14000);
    const size_t echo = firstIndexAbove (outs, 0.1f);
    EXPECT_NEAR ((double) echo, 7999.0 + 4800.0, 1.0);
    // Interpolation may split the impulse between neighbouring samples, so the sum over five of
    // them is compared. It is tanh(1), not 1, because the line stores its input through tanh.
    float energy = 0.0f;
    for (size_t i = echo - 2; i <= echo + 2; ++i)
        energy += outs[i].outL;
    EXPECT_NEAR (energy, std::tanh (1.0f), 1e-3f);
    EXPECT_LT (peakFrom (outs, echo + 3), 1e-6f);
}

TEST (DspVm, AUnitsOwnLineReadsWhatTheGeneralInterpolatedReadGivesAtAnyDelay)
{
    DspUnit u;
    u.buffer.resize (2051);
    juce::Random random (11);
    for (auto& v : u.buffer)
        v = random.nextFloat() * 2.0f - 1.0f;
    // Beside ordinary delays the list has values below the shortest, around and beyond the line's
    // length, negative, NaN and infinite, so the limiting of the delay must agree as well as the
    // interpolation.
    const float delays[] = {
        1.0f,    1.0f + 1.0e-7f, 1.5f,    2.0f,   2.75f, 17.0f, 17.001f,        1023.99f,
        2044.5f, 2045.0f,        2046.0f, 1.0e9f, 0.25f, -3.0f, std::nanf (""), std::numeric_limits<float>::infinity()};
    // Write positions at both ends of the line and one in the middle, since the samples being
    // interpolated wrap around at the ends.
    for (const int w : {0, 1, 2, 1000, 2050})
    {
        u.writeIndex = w;
        for (const float d : delays)
        {
            const float general = readDelayInterpolated (u.buffer.data(), (int) u.buffer.size(), w, d);
            EXPECT_EQ (std::bit_cast<uint32_t> (dsp_units::readLine (u, d)), std::bit_cast<uint32_t> (general))
                << "write position " << w << ", delay " << d;
        }
    }
}

TEST (DspVm, DelayCombAndAllpassAtTheirLongestTimesSoundAsOverLinesOfTheFullLength)
{
    // A model of each unit over a line of the full length the units were first given; the units'
    // shorter lines must give the same bits for every time they can be set to.
    struct Case
    {
        const char* script;
        float seconds;
    };
    // The scripts overshoot on purpose-built ranges: p1 = 1 asks for 3990 ms, -90 Hz and 190 ms,
    // which the units limit to 1980 ms, 25 Hz and 140 ms. For the comb the lowest frequency is the
    // longest time. The lengths in seconds all exceed those limits.
    const Case cases[] = {{"outL = delay(inL, p1 * 4000 - 10, p2 * 2 - 1);", 2.05f},
                          {"outL = comb(inL, 2410 - p1 * 2500, p2 * 2 - 1);", 0.16f},
                          {"outL = allpass(inL, p1 * 200 - 10, p2 * 2 - 1);", 0.16f}};
    for (const double sr : {8000.0, 44100.0, 96000.0})
        for (int k = 0; k < 3; ++k)
        {
            auto c = mustCompile (cases[k].script, sr);
            // The minimum of 2048 applies to short lines: the comb at 8000 Hz would otherwise have
            // fewer than 1300 samples.
            const int length = std::max (8 + (int) std::trunc ((double) cases[k].seconds * sr), 2048);
            std::vector<float> line ((size_t) length, 0.0f);
            int write = 0;
            // s1 is the gliding delay time in samples and starts from 0, as the unit's does; s2 is
            // the smoothed feedback of the comb.
            float s1 = 0.0f, s2 = 0.0f;
            const auto put = [&] (float v)
            {
                line[(size_t) write] = v;
                write = (write + 1) % length;
            };
            DspRunInputs in = test::inputsAt (sr);
            juce::Random random (5);
            // After the second at the longest time and the second of sweeping, 0.2 seconds remain
            // in which the knob goes on from 0 to about -0.2.
            const int n = (int) (2.2 * sr);
            for (int i = 0; i < n; ++i)
            {
                // Noise for a tenth of a second, then silence, so the longest echoes come back;
                // the time sits at its longest for a second, then sweeps down past its shortest.
                in.inL = i < (int) (0.1 * sr) ? random.nextFloat() - 0.5f : 0.0f;
                in.knobs[0] = i < (int) sr ? 1.0f : 1.0f - (float) (i - (int) sr) / (float) sr;
                in.knobs[1] = 0.9f;
                const float x = in.inL, f = in.knobs[1] * 2 - 1, time = in.knobs[0];
                float expected = 0.0f;
                if (k == 0)
                {
                    // The order is glide, read, then write. Since results are compared bit by bit,
                    // the order of the float operations in this model matters too; an
                    // algebraically equal rewrite could fail.
                    s1 += (std::clamp (time * 4000 - 10, 0.5f, 1980.0f) * 0.001f * in.sr - s1) * 0.004f;
                    expected = readDelayInterpolated (line.data(), length, write, std::max (s1, 2.0f));
                    put (fastmath::fastTanh (expected * std::clamp (f, -0.94f, 0.94f) + x));
                }
                else if (k == 1)
                {
                    s1 += (in.sr / std::clamp (2410 - time * 2500, 25.0f, 2400.0f) - s1) * 0.015f;
                    expected = readDelayInterpolated (line.data(), length, write, std::max (s1, 4.0f));
                    s2 += (expected - s2) * 0.35f;
                    put (fastmath::fastTanh ((s2 * std::clamp (f, -0.95f, 0.95f) + x) * 0.95f));
                }
                else
                {
                    const float g = std::clamp (f, -0.88f, 0.88f);
                    s1 += (std::clamp (time * 200 - 10, 0.5f, 140.0f) * 0.001f * in.sr - s1) * 0.008f;
                    const float y = readDelayInterpolated (line.data(), length, write, std::max (s1, 2.0f));
                    // The line stores the limited w, but the output uses w before limiting. Using
                    // the stored value for both would change the result for loud signals.
                    const float w = y * g + x;
                    put (fastmath::fastTanh (w));
                    expected = y - w * g;
                }
                const float got = test::runOnce (*c.program, c.program->monoState, in).outL;
                if (std::bit_cast<uint32_t> (got) != std::bit_cast<uint32_t> (expected))
                {
                    ADD_FAILURE() << cases[k].script << " at " << sr << " Hz differs at sample " << i << ": " << got
                                  << " against " << expected;
                    // Leaves only the sample loop: once the lines differ, later samples would
                    // differ as well, while the other units and rates are still worth running.
                    break;
                }
            }
        }
}

TEST (DspVm, EnvelopeFollowerAndAdsrKeepTheirTimes)
{
    // env: one-pole with attack and release time constants in ms.
    auto env = mustCompile ("outL = env(inL, 10, 100);");
    // The input is -1 and the output is expected to rise toward +1, so this also checks that the
    // follower takes the magnitude.
    const auto envOuts = test::runMono (*env.program, 20000, test::inputsAt (48000.0),
                                        [] (int i, DspRunInputs& in) { in.inL = i < 10000 ? -1.0f : 0.0f; });
    // 10 ms is 480 samples, so 1 - 1/e is reached at index 479. The release of 100 ms is 4800
    // samples, after which 1/e is left.
    EXPECT_NEAR ((double) firstIndexAbove (envOuts, 1.0f - std::exp (-1.0f)), 479.0, 2.0);
    EXPECT_NEAR (envOuts[10000 + 4799].outL, std::exp (-1.0f), 0.01f);

    // adsr: linear attack over attack seconds, exponential decay to sustain and release.
    auto adsr = mustCompile ("outL = adsr(gate, 0.01, 0.2, 0.5, 0.3);");
    const auto outs = test::runMono (*adsr.program, 48000, test::inputsAt (48000.0),
                                     [] (int i, DspRunInputs& in) { in.gate = i < 24000 || i >= 30000 ? 1.0f : 0.0f; });
    EXPECT_NEAR ((double) firstIndexAbove (outs, 1.0f), 479.0, 1.0);
    // 9600 samples is the full decay time of 0.2 s, at which exp(-3.5), about 3 %, of the distance
    // to sustain remains: 0.515. The release check below sits at 0.1 s of 0.3 s, hence the
    // exponent -4/3.
    EXPECT_NEAR (outs[479 + 9600].outL, 0.5f + 0.5f * std::exp (-3.5f), 0.01f);
    EXPECT_NEAR (outs[23999].outL, 0.5f, 0.005f);
    EXPECT_NEAR (outs[24000 + 4799].outL, 0.5f * std::exp (-4.0f / 3.0f), 0.005f);
    // The gate rising again during the release attacks from the level it has reached, not from 0.
    const float atRetrigger = outs[29999].outL;
    // A level clearly above 0 must be left, or the next check could not tell an attack from the
    // reached level from one that starts at 0. One attack step is 1 / 480.
    EXPECT_GT (atRetrigger, 0.01f);
    EXPECT_NEAR (outs[30000].outL, atRetrigger + 1.0f / 480.0f, 1e-4f);
}

TEST (DspVm, NoiseDiffersPerVoiceButRepeatsAcrossPrograms)
{
    // The type line makes these synths, whose voice states are prepared; the test runs two of them
    // directly.
    auto a = mustCompile ("// @type synth\noutL = noise();");
    auto b = mustCompile ("// @type synth\noutL = noise();");
    DspRunInputs in = test::inputsAt (48000.0);
    bool voicesDiffer = false, monoSame = true, inRange = true;
    for (int i = 0; i < 256; ++i)
    {
        const float v0 = test::runOnce (*a.program, a.program->voices[0].vm, in).outL;
        const float v1 = test::runOnce (*a.program, a.program->voices[1].vm, in).outL;
        const float ma = test::runOnce (*a.program, a.program->monoState, in).outL;
        const float mb = test::runOnce (*b.program, b.program->monoState, in).outL;
        // One differing sample is enough for the voices, whereas the mono states of the two
        // programs must agree on all 256.
        voicesDiffer |= v0 != v1;
        monoSame &= ma == mb;
        inRange &= std::fabs (v0) <= 1.0f && std::fabs (ma) <= 1.0f;
    }
    EXPECT_TRUE (voicesDiffer);
    EXPECT_TRUE (monoSame);
    EXPECT_TRUE (inRange);
}

TEST (DspVm, CrushQuantisesAndHoldsForItsHoldLength)
{
    auto every = mustCompile ("outL = crush(inL, 8, 1);");
    auto held = mustCompile ("outL = crush(inL, 8, 4);");
    // The ramp rises by 0.001 while a step at 8 bits is 1 / 256, about 0.0039, so several samples
    // in a row fall on the same level.
    auto ramp = [] (int i, DspRunInputs& in) { in.inL = 0.001f * (float) (i + 1) + 0.0013f; };
    const auto a = test::runMono (*every.program, 12, test::inputsAt (48000.0), ramp);
    const auto b = test::runMono (*held.program, 12, test::inputsAt (48000.0), ramp);
    for (int i = 0; i < 12; ++i)
    {
        const float x = 0.001f * (float) (i + 1) + 0.0013f;
        EXPECT_FLOAT_EQ (a[(size_t) i].outL, std::round (x * 256.0f) / 256.0f);
        // Updates on the 4th, 8th, ... sample; 0 before the first update.
        const int lastUpdate = ((i + 1) / 4) * 4 - 1;
        // At i = 5, lastUpdate is 3, so the held input is the fourth sample's 0.0053; times 256
        // that is 1.36, rounded to 1, giving 1 / 256.
        const float expected =
            lastUpdate < 0 ? 0.0f : std::round ((0.001f * (float) (lastUpdate + 1) + 0.0013f) * 256.0f) / 256.0f;
        EXPECT_FLOAT_EQ (b[(size_t) i].outL, expected) << i;
    }
}

TEST (DspVm, SharedBuffersReadWhatWasWrittenAndZerosOtherwise)
{
    // The write comes before the reads, so a delay of 1 returns the sample written in the same run
    // and a delay of 3 the one from two samples earlier: at i = 7 that is 0.6. Buffer 2 is never
    // written and reads as 0.
    auto c = mustCompile ("bufWrite(0, inL);\noutL = bufRead(0, 1);\noutR = bufRead(2, 10);\noutCV = bufRead(0, 3);");
    const auto outs = test::runMono (*c.program, 8, test::inputsAt (48000.0),
                                     [] (int i, DspRunInputs& in) { in.inL = (float) (i + 1) * 0.1f; });
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ (outs[(size_t) i].outL, (float) (i + 1) * 0.1f);
        EXPECT_EQ (outs[(size_t) i].outR, 0.0f);
    }
    EXPECT_FLOAT_EQ (outs[7].outCV, 0.6f);
    // Values are limited to -2..2 in the buffer.
    auto loud = mustCompile ("bufWrite(1, 5);\noutL = bufRead(1, 1);");
    EXPECT_FLOAT_EQ (test::runMono (*loud.program, 1).back().outL, 2.0f);
}

struct RecordingSink : DspNoteSink
{
    struct Note
    {
        int channel, note;
        float velocity;
        int pos;
    };
    std::vector<Note> notes;
    // The override is noexcept, so an allocation failure in push_back would end the process. The
    // test reserves room for 64 notes beforehand.
    void noteOn (int channel, int note, float velocity, int pos) noexcept override
    {
        notes.push_back ({channel, note, velocity, pos});
    }
};

TEST (DspVm, EmitNoteSendsOnRisingEdgesWhilePlaying)
{
    // 61.5 rounds to note 62, and 0.25 s at 48000 Hz gives the 12000 samples until its note-off.
    // With no output assigned, the script is classed as midi.
    auto c = mustCompile ("x = emitNote(gate, 61.5, 0.9, 0.25);");
    ASSERT_EQ (c.result.moduleType, "midi");
    RecordingSink sink;
    sink.notes.reserve (64);
    DspPendingNoteOffs offs;
    DspRunInputs in = test::inputsAt (48000.0);
    in.midiOut = &sink;
    in.pendingNoteOffs = &offs;
    in.playing = 1.0f;

    // `in` keeps pointers to the local sink and note-off list, and one call is one sample, so a
    // rising edge takes a call with gate 0 followed by one with gate 1.
    auto run = [&] (float gate, int pos)
    {
        in.gate = gate;
        in.samplePos = pos;
        test::runOnce (*c.program, c.program->monoState, in);
    };
    run (1, 5);
    run (1, 6); // held: no new note
    ASSERT_EQ (sink.notes.size(), 1u);
    EXPECT_EQ (sink.notes[0].note, 62);
    EXPECT_EQ (sink.notes[0].channel, 1);
    EXPECT_FLOAT_EQ (sink.notes[0].velocity, 0.9f);
    EXPECT_EQ (sink.notes[0].pos, 5);
    ASSERT_EQ (offs.count, 1);
    EXPECT_EQ (offs.items[0].note, 62);
    EXPECT_EQ (offs.items[0].samplesLeft, 12000);

    in.playing = 0.0f; // a rising edge while stopped is lost
    run (0, 7);
    run (1, 8);
    EXPECT_EQ (sink.notes.size(), 1u);

    in.playing = 1.0f; // the list of owed note-offs is bounded
    for (int i = 0; i < 100; ++i)
    {
        run (0, i);
        run (1, i);
    }
    // Nothing in this test counts samplesLeft down, so the first note still occupies an entry.
    // Once the list is full the note-on is withheld as well; a note sent without an owed note-off
    // would never end.
    EXPECT_EQ (offs.count, DspPendingNoteOffs::capacity);
    EXPECT_EQ ((int) sink.notes.size(), DspPendingNoteOffs::capacity);

    // Without a sink (any program but a MIDI generator) nothing is sent.
    DspRunInputs plain = test::inputsAt (48000.0);
    plain.gate = 1;
    plain.playing = 1.0f;
    auto fx = mustCompile ("x = emitNote(gate, 60, 1, 1);\noutL = x;");
    EXPECT_EQ (test::runOnce (*fx.program, fx.program->monoState, plain).outL, 0.0f);
}

TEST (DspVm, NoArgumentCanPoisonAUnitOrEscapeItsBuffer)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3.0e38f, -3.0e38f, 1.0e-45f};
    // The loop goes over the unit table itself, so a unit added there is covered without changing
    // this test.
    for (const auto& unit : dspUnits)
    {
        SCOPED_TRACE (std::string (unit.name));
        std::string call = std::string (unit.name) + "(";
        // Builds a call such as lp(p1, p2, p3), one knob per argument. This works for units with
        // at most as many arguments as there are knobs.
        for (int i = 0; i < unit.arity; ++i)
            call += (i > 0 ? ", p" : "p") + std::to_string (i + 1);
        auto c = mustCompile ("outL = " + call + ");\noutR = bufRead(p1, p2);");
        DspRunInputs in = test::inputsAt (48000.0);
        in.playing = 1.0f;
        for (float v : bad)
        {
            // All arguments take the same bad value at once, and the same state goes through the
            // whole list, so damage left by one value would show up under the next.
            in.knobs.fill (v);
            for (int i = 0; i < 64; ++i)
            {
                const auto out = test::runOnce (*c.program, c.program->monoState, in);
                ASSERT_TRUE (std::isfinite (out.outL) && std::isfinite (out.outR)) << v;
            }
        }
        // Back to ordinary values, the unit produces ordinary output again.
        in.knobs.fill (0.3f);
        float last = 0.0f;
        // A full second at ordinary values gives filters, lines and glides time to recover before
        // the level is judged.
        for (int i = 0; i < 48000; ++i)
            last = test::runOnce (*c.program, c.program->monoState, in).outL;
        EXPECT_TRUE (std::isfinite (last));
        EXPECT_LT (std::fabs (last), 2.0f);
    }
}

TEST (DspVm, AStackOverflowDropsPushesAndUnitsTakeTheirDefaults)
{
    // 200 nested additions need 201 stack slots; only 124 exist. The program still runs to its end.
    std::string deep = "outL = ";
    for (int i = 0; i < 200; ++i)
        deep += "1 + (";
    deep += "1" + std::string (200, ')') + ";\noutR = 7;";
    auto c = mustCompile (deep);
    const auto out = test::runMono (*c.program, 2).back();
    EXPECT_TRUE (std::isfinite (out.outL));
    // The second statement stores 7 only if the dropped pushes left the machine able to go on past
    // the first.
    EXPECT_EQ (out.outR, 7.0f);

    // A unit whose arguments were dropped reads its defaults: lp of a missing input is silence.
    std::string starved = "outL = ";
    // 123 waiting values leave one of the 124 slots for the three arguments of lp.
    for (int i = 0; i < 123; ++i)
        starved += "1 + (";
    starved += "lp(1, 0.5, 0)" + std::string (123, ')') + ";";
    auto s = mustCompile (starved);
    EXPECT_TRUE (std::isfinite (test::runMono (*s.program, 4).back().outL));
}

TEST (DspVm, RunningAProgramWithUnpreparedStatesReadsNothingOutOfBounds)
{
    // Voice states of a non-synth program are never sized; running one must stay harmless.
    auto c = mustCompile ("outL = delay(inL, 10, 0.5) + bufRead(3, 10) + lp(inL, 0.5, 0.1);");
    DspRunInputs in = test::inputsAt (48000.0);
    in.inL = 1.0f;
    // The script has no type line and is no synth, so voice 5 has no sized buffers or unit states.
    // Only a finite output is required, not a particular value.
    const auto out = test::runOnce (*c.program, c.program->voices[5].vm, in);
    EXPECT_TRUE (std::isfinite (out.outL));
}

} // namespace
} // namespace tolva::kavel
