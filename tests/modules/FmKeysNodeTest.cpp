/*
 * Renders MIDI notes through an FmKeysNode and measures the audio for pitch, partials, envelope
 * times, stereo position, voice stealing and muting. Most tests follow one path: fmDesc makes a
 * module record, the test changes a few fields, FmRig builds a node and applies the record, events
 * are queued by sample position, and a render call returns the audio. Expected values come from
 * formulas written into the tests, so a change to a preset's envelope, ratio or pan law needs new
 * numbers here. An exact zero is demanded where voices must have ended, not merely faded.
 */
#include "modules/FmKeysNode.h"

#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using tolva::kavel::test::NodeRender;

namespace
{
// Equal temperament with note 69 at 440 Hz: note 81 gives 880 Hz and note 21 gives 27.5 Hz.
double noteHz (double note)
{
    return 440.0 * std::pow (2.0, (note - 69.0) / 12.0);
}

ModuleDesc fmDesc (const char* mode = "pluck")
{
    ModuleDesc d;
    d.id = "fm1";
    d.type = "fmsynth";
    d.synthMode = mode;
    return d;
}

// A node with the spatial stage off, so the output is the synthesizer's own signal.
struct FmRig
{
    // Members are built in the order they are declared, so context must stay before node, which
    // gets its address, and node before render, which is built from it. The record is applied in
    // the body, once all three exist.
    FmRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        node.applyModuleDesc (desc, false);
    }
    TransportContext context;
    FmKeysNode node;
    NodeRender render;
};

double bandDb (const juce::AudioBuffer<float>& b, int channel, int start, int length, double sr, double hz)
{
    return measure::toDb ((float) measure::bandLevel (b.getReadPointer (channel) + start, length, sr, hz));
}

// Largest magnitude of channel 0 in a 10 ms window starting at `seconds`.
float peakAt (const juce::AudioBuffer<float>& b, double sr, double seconds)
{
    // Even the bass preset's 220 Hz note completes two periods in 10 ms, so the window holds a
    // crest wherever it starts.
    return measure::peak (b, 0, (int) (seconds * sr), (int) (0.01 * sr));
}

// Time constant of an exponential fall between two times, from the windowed peaks.
double timeConstant (const juce::AudioBuffer<float>& b, double sr, double t1, double t2)
{
    // For a level of exp(-t / tau) the ratio of the two peaks is exp((t2 - t1) / tau), so its
    // logarithm gives tau back. With tau 1.906 s the peaks at 0.3 s and 0.7 s differ by a factor
    // of 1.23, and 0.4 / ln 1.23 is about 1.9. Equal peaks would give infinity.
    return (t2 - t1) / std::log (peakAt (b, sr, t1) / peakAt (b, sr, t2));
}
} // namespace

//==============================================================================
struct FmPitchCase
{
    double sampleRate;
    int blockSize;
    const char* mode;
    int note;
    int octave;
    double expectedHz;
};

class FmPitch : public ::testing::TestWithParam<FmPitchCase>
{
};

TEST_P (FmPitch, ANoteSoundsAtThePitchOfItsPreset)
{
    const auto c = GetParam();
    auto desc = fmDesc (c.mode);
    desc.octaveShift = c.octave;
    FmRig rig (desc, c.sampleRate, c.blockSize);
    rig.render.noteOn (0, c.note);
    const auto out = rig.render.render ((int) (0.5 * c.sampleRate));

    // Skips the first 50 ms, then measures 300 ms. The tolerance of 0.3 % is 1.32 Hz at 440 Hz,
    // while the next semitone is about 6 % away. The search range of 20 to 5000 Hz covers both
    // extreme notes, 27.5 and 4186 Hz.
    const int start = (int) (0.05 * c.sampleRate), length = (int) (0.3 * c.sampleRate);
    for (int ch = 0; ch < 2; ++ch)
    {
        const double hz = measure::fundamentalHz (out.getReadPointer (ch) + start, length, c.sampleRate, 20.0, 5000.0);
        EXPECT_NEAR (hz, c.expectedHz, c.expectedHz * 0.003) << c.mode << " channel " << ch;
    }
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

// The last two cases run into the note limits: 127 + 24 = 151 is held at 108, and 0 - 24 is held
// at 21.
INSTANTIATE_TEST_SUITE_P (
    PresetsRatesAndOctaves, FmPitch,
    ::testing::Values (FmPitchCase{48000, 512, "pluck", 69, 0, 440.0}, // the record's default: the default preset
                       FmPitchCase{44100, 32, "glass", 69, 0, 440.0}, FmPitchCase{96000, 487, "marimba", 69, 0, 440.0},
                       FmPitchCase{48000, 487, "bass", 69, 0, 220.0}, // an octave below the key
                       FmPitchCase{44100, 512, "", 69, 1, 880.0},
                       // Octave shift never leaves notes 21..108.
                       FmPitchCase{96000, 32, "", 127, 2, noteHz (108)},
                       FmPitchCase{48000, 512, "glass", 0, -2, noteHz (21)}),
    [] (const auto& info)
    {
        // GoogleTest names must be unique and can't be empty or contain a minus sign, so the empty
        // mode becomes a word and the octave's sign becomes _down or _up.
        const auto& c = info.param;
        return std::string (*c.mode != 0 ? c.mode : "default") + "_" + std::to_string ((int) c.sampleRate) + "_note"
               + std::to_string (c.note) + (c.octave < 0 ? "_down" : "_up") + std::to_string (std::abs (c.octave));
    });

TEST (FmKeys, TheMetalRatioFollowsColor)
{
    // The strongest inharmonic partials sit at the carrier plus and minus the modulator.
    struct Case
    {
        float color;
        double ratio;
    };
    // The ratio is 2.756 * (1 + 0.32 * (color - 0.35)), which gives 2.447, 2.756 and 3.329 for
    // these three.
    static constexpr Case cases[] = {{0.0f, 2.756 * (1.0 - 0.32 * 0.35)}, {0.35f, 2.756}, {1.0f, 2.756 * 1.208}};
    for (const auto& c : cases)
    {
        auto desc = fmDesc ("metal");
        desc.params["color"] = c.color;
        // Drive at zero keeps added distortion products out of the bands being compared.
        desc.params["drive"] = 0.0f;
        FmRig rig (desc);
        rig.render.noteOn (0, 69, 64);
        const auto out = rig.render.render (48000);

        const int start = 4800, length = 14400;
        const double carrier = bandDb (out, 0, start, length, 48000, 440.0);
        for (const auto& other : cases)
        {
            // At ratio 2.756 these bands are 440 * 3.756 = 1653 Hz and 440 * 1.756 = 773 Hz. The
            // lower one is carrier minus modulator, a negative frequency that shows up at its
            // absolute value.
            const double upper = bandDb (out, 0, start, length, 48000, 440.0 * (1.0 + other.ratio));
            const double lower = bandDb (out, 0, start, length, 48000, 440.0 * (other.ratio - 1.0));
            // Tells the case under test from the others by address, which works because both loops
            // bind references into the same array. Copies would never match.
            if (&other == &c)
            {
                EXPECT_GT (upper, carrier - 20.0) << "color " << c.color;
                EXPECT_GT (lower, carrier - 20.0) << "color " << c.color;
            }
            else
            {
                EXPECT_LT (upper, carrier - 40.0) << "color " << c.color << " at ratio " << other.ratio;
                EXPECT_LT (lower, carrier - 40.0) << "color " << c.color << " at ratio " << other.ratio;
            }
        }
    }
}

TEST (FmKeys, TheSoftestVelocityGivesAlmostAPureSine)
{
    // The modulation depth is scaled by velocity. The drive is odd, so only FM makes an octave.
    auto octaveOverFundamental = [] (juce::uint8 velocity)
    {
        FmRig rig (fmDesc());
        rig.render.noteOn (0, 57, velocity);
        const auto out = rig.render.render (48000);
        const int start = 14400, length = 14400; // after the tine has faded
        return bandDb (out, 0, start, length, 48000, 440.0) - bandDb (out, 0, start, length, 48000, 220.0);
    };
    // Note 57 is 220 Hz, its octave 440 Hz. The two limits lie 20 dB apart, so a modulation depth
    // that ignored velocity would fail one of them.
    EXPECT_LT (octaveOverFundamental (1), -40.0);
    EXPECT_GT (octaveOverFundamental (127), -20.0);
}

//==============================================================================
struct BuiltInEnvelopeCase
{
    const char* mode;
    float decayKnob;
    double heldTau;     // seconds for the level to fall by 1/e with the key down
    double releasedTau; // and after note-off
};

class FmBuiltInEnvelope : public ::testing::TestWithParam<std::tuple<BuiltInEnvelopeCase, std::pair<double, int>>>
{
};

TEST_P (FmBuiltInEnvelope, AHeldNoteDecaysAndAReleasedOneFollowsTheReleaseTime)
{
    const auto [c, rate] = GetParam();
    const double sr = rate.first;
    auto desc = fmDesc (c.mode);
    desc.params["decay"] = c.decayKnob;
    FmRig rig (desc, sr, rate.second);
    rig.render.noteOn (0, 69, 127);
    rig.render.noteOff (rig.render.seconds (0.8), 69);
    const auto out = rig.render.render ((int) (1.6 * sr));

    // It starts at full level behind a fade-in of 2.2 ms.
    EXPECT_LT (measure::peak (out, 0, 0, (int) (0.0005 * sr)), 0.4f * peakAt (out, sr, 0.003));
    EXPECT_NEAR (timeConstant (out, sr, 0.3, 0.7), c.heldTau, 0.05 * c.heldTau) << c.mode;
    // Short releases are measured over 2.5 time constants, where about 8 % of the level is left.
    // For 0.165 s that ends at 1.26 s; for 0.556 s the limit of 1.5 s applies and keeps the last
    // window inside the 1.6 s render.
    const double releaseEnd = std::min (1.5, 0.85 + 2.5 * c.releasedTau);
    EXPECT_NEAR (timeConstant (out, sr, 0.85, releaseEnd), c.releasedTau, 0.05 * c.releasedTau) << c.mode;
}

// Held 0.45 + 2.6 d (marimba 0.14 + 0.55 d, bass 0.24 + 2.6 d); released 0.08 + 0.85 d.
INSTANTIATE_TEST_SUITE_P (
    PresetsAndRates, FmBuiltInEnvelope,
    ::testing::Combine (::testing::Values (BuiltInEnvelopeCase{"pluck", 0.56f, 1.906, 0.556},
                                           BuiltInEnvelopeCase{"bass", 0.2f, 0.76, 0.25},
                                           // Only the marimba above a decay of 0.2 releases slower than it decays.
                                           BuiltInEnvelopeCase{"marimba", 0.56f, 0.448, 0.556},
                                           BuiltInEnvelopeCase{"marimba", 0.1f, 0.195, 0.165}),
                        ::testing::Values (std::pair{44100.0, 487}, std::pair{96000.0, 32})),
    [] (const auto& info)
    {
        // The decay knob is part of the name because marimba appears twice, as in marimba_56_44100
        // and marimba_10_44100.
        const auto& c = std::get<0> (info.param);
        return std::string (c.mode) + "_" + std::to_string ((int) (c.decayKnob * 100)) + "_"
               + std::to_string ((int) std::get<1> (info.param).first);
    });

TEST (FmKeys, AHeldNoteOfTheBuiltInEnvelopeEndsByItself)
{
    for (const char* mode : {"pluck", "bass", "marimba"})
    {
        auto desc = fmDesc (mode);
        desc.params["decay"] = 0.0f; // 0.45 s, 0.24 s and 0.14 s: silent before 3.5 s
        FmRig rig (desc);
        rig.render.noteOn (0, 60, 127);
        const auto out = rig.render.render (48000 * 4);
        EXPECT_GT (measure::peakAll (out, 0, 4800), 0.1f) << mode;
        // 3.5 s is 7.8 time constants of the slowest preset here, where a pure exponential would
        // still be at about 0.0004 of its start. An exact zero therefore shows that the voice was
        // ended, without a note-off.
        EXPECT_EQ (measure::peakAll (out, 48000 * 7 / 2), 0.0f) << mode;
    }
}

class FmUserEnvelope : public ::testing::TestWithParam<std::pair<double, int>>
{
};

TEST_P (FmUserEnvelope, AttackDecaySustainAndReleaseFollowTheRecord)
{
    const auto [sr, block] = GetParam();
    auto desc = fmDesc();
    desc.customEnv = true;
    desc.envA = 0.3f; // 0.29 s, shaped as the square of the envelope
    desc.envD = 0.42f;
    desc.envS = 0.56f;
    desc.envR = 0.40f;
    FmRig rig (desc, sr, block);
    // The knobs enter squared: the attack lasts 0.002 + 3.2 * 0.09 = 0.29 s, the decay constant is
    // 0.62 / 3.2 = 0.194 s and the release constant 0.66 / 3.8 = 0.174 s. A hold of 1.8 s leaves
    // over seven decay constants after the attack, so the level has settled by note-off.
    const double attack = 0.002 + 3.2 * 0.09, decayTau = (0.02 + 3.4 * 0.42 * 0.42) / 3.2;
    const double releaseTau = (0.02 + 4.0 * 0.16) / 3.8, hold = 1.8;
    rig.render.noteOn (0, 81, 127);
    rig.render.noteOff (rig.render.seconds (hold), 81);
    const auto out = rig.render.render ((int) ((hold + 1.0) * sr));

    // Per-period peaks every millisecond follow the envelope.
    const int hop = (int) (sr / 1000.0);
    // Each value looks at slightly more than one period of the 880 Hz note, 56 samples at 48000,
    // so the waveform itself adds little ripple. At 44100 the hop is cut to 44 samples, which
    // makes an index 0.998 ms; the 4 ms this adds up to over the hold fit within the tolerances.
    const auto curve =
        measure::peakCurve (out.getReadPointer (0), out.getNumSamples(), hop, (int) std::ceil (sr / 880.0) + 1);
    const auto holdEnd = (size_t) (hold * 1000.0);
    const auto top = (size_t) (std::max_element (curve.begin(), curve.begin() + (long) holdEnd) - curve.begin());
    const float peak = curve[top], sustained = curve[holdEnd - 2];

    size_t rise = 0;
    // Stops at top at the latest, because curve[top] equals peak.
    while (curve[rise] < 0.95f * peak)
        ++rise;
    // The level rises as (t / attack) squared, so it passes 95 % at sqrt(0.95) = 0.975 of the
    // attack, about 0.283 s.
    EXPECT_NEAR (rise * 0.001, std::sqrt (0.95) * attack, 0.02 * attack);
    EXPECT_NEAR (top * 0.001, attack, 0.01);
    EXPECT_NEAR (sustained / peak, 0.56, 0.02);

    // One decay constant after the top, the distance to the sustain level has shrunk to 1/e. With
    // a peak of 1 and a sustain of 0.56 the mark is 0.56 + 0.44 / e = 0.72.
    const float decayMark = sustained + (peak - sustained) / std::exp (1.0f);
    size_t k = top;
    while (k < holdEnd && curve[k] > decayMark)
        ++k;
    EXPECT_NEAR ((k - top) * 0.001, decayTau, 0.06 * decayTau);

    // The release falls towards zero and not towards a sustain level, so 1/e of the level itself
    // marks one time constant.
    const float releaseMark = sustained / std::exp (1.0f);
    k = holdEnd;
    while (k < curve.size() && curve[k] > releaseMark)
        ++k;
    EXPECT_NEAR ((k - holdEnd) * 0.001, releaseTau, 0.06 * releaseTau);
}

INSTANTIATE_TEST_SUITE_P (Rates, FmUserEnvelope,
                          ::testing::Values (std::pair{44100.0, 512}, std::pair{48000.0, 32}, std::pair{96000.0, 487}));

//==============================================================================
struct ReleaseCase
{
    const char* name;
    juce::MidiMessage message;
    bool releases;
};

class FmRelease : public ::testing::TestWithParam<ReleaseCase>
{
};

TEST_P (FmRelease, OnlyTheNotesOwnOffOrAnAllNotesMessageEndsASustainedNote)
{
    const auto& c = GetParam();
    auto desc = fmDesc();
    desc.customEnv = true; // sustains while the key is held
    FmRig rig (desc);
    rig.render.noteOn (0, 64, 100);
    rig.render.midiAt (24000, c.message);
    const auto out = rig.render.render (48000 * 3);

    // Taken from 0.25 to 0.35 s, before the message at 0.5 s. The late window is the last 0.1 s of
    // the render, long after it.
    const float held = measure::rms (out, 0, 12000, 4800);
    const float late = measure::rms (out, 0, 48000 * 3 - 4800, 4800);
    if (c.releases)
        EXPECT_EQ (late, 0.0f) << c.name;
    else
        EXPECT_GT (late, 0.9f * held) << c.name;
}

// A note-on with velocity zero counts as a note-off by MIDI convention. The last case releases key
// 65 while 64 is held, which must change nothing.
INSTANTIATE_TEST_SUITE_P (Messages, FmRelease,
                          ::testing::Values (ReleaseCase{"NoteOff", juce::MidiMessage::noteOff (1, 64), true},
                                             ReleaseCase{"NoteOnAtVelocityZero",
                                                         juce::MidiMessage::noteOn (1, 64, (juce::uint8) 0), true},
                                             ReleaseCase{"AllNotesOff", juce::MidiMessage::allNotesOff (1), true},
                                             ReleaseCase{"AllSoundOff", juce::MidiMessage::allSoundOff (1), true},
                                             ReleaseCase{"AnotherNotesOff", juce::MidiMessage::noteOff (1, 65), false}),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
namespace
{
// The two gains add up to 1. The right one is 0.5 + 0.008 * (note - 60), held between 0.18 and
// 0.82, so note 80 gives 0.66 and notes 5 and 20 get the same position.
struct PanCase
{
    int note;
    float left, right; // channel gains
};
} // namespace

class FmPan : public ::testing::TestWithParam<PanCase>
{
};

TEST_P (FmPan, TheNoteSetsTheStereoPosition)
{
    const auto c = GetParam();
    auto desc = fmDesc();
    // Note 20 then sounds as 44. If the position followed the sounding note, its right gain would
    // be 0.372 instead of 0.18 and the check would fail.
    desc.octaveShift = c.note < 40 ? 2 : 0; // the position follows the key as received
    FmRig rig (desc);
    rig.render.noteOn (0, c.note);
    const auto out = rig.render.render (24000);
    // Dividing one channel by the other cancels the note's own loudness and leaves the pan gains.
    EXPECT_NEAR (measure::rms (out, 0) / measure::rms (out, 1), c.left / c.right, 0.001 * c.left / c.right) << c.note;
}

INSTANTIATE_TEST_SUITE_P (Notes, FmPan,
                          ::testing::Values (PanCase{60, 0.5f, 0.5f}, PanCase{80, 0.34f, 0.66f},
                                             PanCase{40, 0.66f, 0.34f}, PanCase{20, 0.82f, 0.18f},
                                             PanCase{5, 0.82f, 0.18f}, PanCase{100, 0.18f, 0.82f},
                                             PanCase{127, 0.18f, 0.82f}),
                          [] (const auto& info) { return "Note" + std::to_string (info.param.note); });

//==============================================================================
namespace
{
struct StealCase
{
    const char* name;
    int releasedIndex;  // note released at 1.9 s, -1 for none
    bool lateLastNote;  // the 32nd note starts at 1.9 s, still in its attack when the 33rd comes
    int expectedVictim; // index of the note the 33rd replaces
};
} // namespace

class FmStealing : public ::testing::TestWithParam<StealCase>
{
};

TEST_P (FmStealing, TheThirtyThirdNoteTakesTheQuietestReleasedVoiceElseTheQuietestHeldOne)
{
    const auto c = GetParam();
    auto desc = fmDesc();
    desc.customEnv = true; // every held voice settles at the same sustain
    // From 0.002 + 3.2 * 0.25. Notes started at 0 are past their attack when the first window
    // opens at 1.3 s, while one started at 1.9 s has reached only about (0.1 / 0.8) squared, or
    // 1.6 %, when the 33rd comes.
    desc.envA = 0.5f;      // 0.8 s attack
    FmRig rig (desc);

    // Notes 36, 38 .. 96 and, last, 33: each lowest partial is its own.
    auto note = [] (int index) { return index == 31 ? 33 : 36 + 2 * index; };
    for (int i = 0; i < 32; ++i)
        rig.render.noteOn (i == 31 && c.lateLastNote ? rig.render.seconds (1.9) : 0, note (i), 30);
    if (c.releasedIndex >= 0)
        rig.render.noteOff (rig.render.seconds (1.9), note (c.releasedIndex));
    const int newNote = 53; // clear of every held note's partials
    rig.render.noteOn (rig.render.seconds (2.0), newNote, 30);
    const auto out = rig.render.render (48000 * 3);

    const int window = 24000;
    // Both windows last 0.5 s and keep clear of the events: 1.3 to 1.8 s ends before the changes
    // at 1.9 s, and 2.2 to 2.7 s starts after the take-over at 2.0 s.
    const int before = (int) (1.3 * 48000), after = (int) (2.2 * 48000);
    auto level = [&] (int start, int n) { return bandDb (out, 0, start, window, 48000, noteHz (n)); };
    const double sounding = level (before, note (0)); // every note held alike

    EXPECT_GT (level (after, newNote), sounding - 10.0) << c.name; // still in its attack
    // These four include the victim of every case, plus index 1, which is never taken.
    for (int i : {0, 1, 10, 31})
    {
        if (i == c.expectedVictim)
            EXPECT_LT (level (after, note (i)), sounding - 20.0) << c.name << " note " << note (i);
        else
            EXPECT_NEAR (level (after, note (i)), level (before, note (i)), 2.0) << c.name << " note " << note (i);
    }
}

// Among equally loud held voices the earliest one goes, so a tie is settled at index 0.
INSTANTIATE_TEST_SUITE_P (Cases, FmStealing,
                          ::testing::Values (StealCase{"AllHeldAlikeStealsTheEarliest", -1, false, 0},
                                             StealCase{"AReleasedVoiceIsTakenFirst", 10, false, 10},
                                             StealCase{"TheQuietestHeldVoiceIsTaken", -1, true, 31}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (FmKeys, TakingOverASoundingVoiceMakesNoStep)
{
    // Voice 0 sounds loud and the 31 others soft, all held at the same level, so the 33rd note
    // takes voice 0. Without the tail its output would jump to zero at the take-over.
    float loudestTakeOver = 0.0f;
    // Seven take-overs, 96 samples apart, span 576 samples. One period of the old 110 Hz note is
    // 436, so they meet its wave at different phases.
    for (int block = 400; block < 421; block += 3) // take-overs spread over a period of the old note
    {
        FmRig rig (fmDesc(), 48000, 32);
        rig.render.noteOn (0, 45, 127);
        for (int i = 1; i < 32; ++i)
            rig.render.noteOn (0, 50 + i, 1);
        const int at = 32 * block;
        rig.render.noteOn (at, 81, 127);
        const auto out = rig.render.render (at + 480);

        const float* x = out.getReadPointer (0);
        float before = 0.0f, across = 0.0f;
        // The largest step between neighbouring samples over 480 samples, more than one period of
        // the old note, is the yardstick. The five steps starting at the last old sample may
        // exceed it by at most 20 %.
        for (int i = at - 480; i < at - 1; ++i)
            before = std::max (before, std::abs (x[i + 1] - x[i]));
        for (int i = at - 1; i < at + 4; ++i)
            across = std::max (across, std::abs (x[i + 1] - x[i]));
        // A take-over near a zero crossing would look smooth even without a tail, so the check
        // after the loop needs at least one that caught a high value.
        loudestTakeOver = std::max (loudestTakeOver, std::abs (x[at - 1]));
        EXPECT_LE (across, 1.2f * before) << "take-over after " << at << " samples";
    }
    EXPECT_GT (loudestTakeOver, 0.1f) << "at least one take-over lands where the old note is loud";
}

TEST (FmKeys, AVoiceThatEndsRightAfterATakeOverLeavesNothingForItsNextNote)
{
    // With the user envelope a note-on and its note-off in one block end the voice at once. The
    // old sound handed to it as a tail must not come back when the voice plays its next note.
    float loudestStart = 0.0f;
    for (int offset = 0; offset < 448; offset += 64) // take-overs spread over a period of the old note
    {
        auto desc = fmDesc();
        desc.customEnv = true;
        FmRig rig (desc, 48000, 32);
        for (int i = 0; i < 32; ++i)
            rig.render.noteOn (0, 45 + i, 127);
        const int at = 24000 + offset;
        rig.render.noteOn (at, 100, 127); // takes voice 0 and ends in the same block
        rig.render.noteOff (at, 100);
        // Releases the other notes. The next one comes 66000 samples, 1.375 s, later, and the
        // ASSERT below confirms that this was long enough for silence.
        rig.render.midiAt (30000, juce::MidiMessage::allNotesOff (1));
        const int next = 48000 * 2;
        rig.render.noteOn (next, 69, 127); // the first free voice is voice 0 again
        const auto out = rig.render.render (next + 4800);

        ASSERT_EQ (measure::peakAll (out, next - 4800, 4800), 0.0f);
        // 32 samples are 0.67 ms. An attack of 13.5 ms that rises as a square is at about 0.2 %
        // there, so a louder start would point to the old tail.
        loudestStart = std::max (loudestStart, measure::peakAll (out, next, 32));
        // Read 20 ms in, after the attack, so that a note that never played can't pass as a quiet
        // start.
        EXPECT_GT (measure::peakAll (out, next + 960, 480), 0.1f);
    }
    EXPECT_LT (loudestStart, 0.02f) << "the 13.5 ms attack has barely begun";
}

//==============================================================================
TEST (FmKeys, AMutedModuleIsSilentButKeepsTheNotesItReceived)
{
    auto desc = fmDesc();
    desc.muted = true;
    FmRig rig (desc);
    rig.render.noteOn (0, 69);
    EXPECT_EQ (measure::peakAll (rig.render.render (24000)), 0.0f);

    desc.muted = false;
    // No new note-on follows, so the 440 Hz measured next must come from the note received while
    // muted.
    rig.node.applyModuleDesc (desc, false);
    const auto afterUnmute = rig.render.render (24000);
    EXPECT_NEAR (measure::fundamentalHz (afterUnmute.getReadPointer (0) + 4800, 9600, 48000, 100, 2000), 440.0, 1.5);

    rig.node.applyModuleDesc (desc, true); // the engine's forced mute silences as well
    // This block's output is left unchecked, which gives the mute 512 samples to take effect.
    rig.render.render (512);
    EXPECT_EQ (measure::peakAll (rig.render.render (512)), 0.0f);
}

TEST (FmKeys, AMonoOrEmptyBlockIsLeftClearAndItsNotesAreNotStarted)
{
    for (const auto& [channels, samples] : {std::pair{1, 512}, std::pair{2, 0}})
    {
        TransportContext context;
        FmKeysNode node (&context);
        tolva::kavel::test::prepareNode (node, 48000, 512);
        node.applyModuleDesc (fmDesc(), false);

        juce::AudioBuffer<float> odd (channels, samples);
        odd.clear();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
        node.processBlock (odd, midi);
        if (samples > 0)
        {
            EXPECT_EQ (odd.getMagnitude (0, samples), 0.0f);
        }

        // JUCE doesn't clear a new AudioBuffer, so the node has to write the silence itself.
        // Twenty blocks, about 0.21 s, give a wrongly started note time to be heard.
        juce::AudioBuffer<float> stereo (2, 512);
        juce::MidiBuffer none;
        for (int i = 0; i < 20; ++i)
        {
            node.processBlock (stereo, none);
            EXPECT_EQ (stereo.getMagnitude (0, 512), 0.0f) << channels << " channels, " << samples << " samples";
        }
    }
}

//==============================================================================
class FmEveryPreset : public ::testing::TestWithParam<std::tuple<const char*, bool>>
{
};

TEST_P (FmEveryPreset, ThirtyTwoLoudNotesStayFiniteAndDieAwayCleanly)
{
    const auto [mode, custom] = GetParam();
    static constexpr std::pair<double, int> rates[] = {{44100.0, 32}, {48000.0, 487}, {96000.0, 512}};
    // Spreads the three rate and block pairs over the ten cases instead of multiplying them.
    // Built-in pluck gives 5 mod 3 = 2, so 96000 with 512; its custom case gives 6 mod 3 = 0, so
    // 44100 with 32.
    const auto [sr, block] = rates[(std::strlen (mode) + (custom ? 1 : 0)) % 3];

    auto desc = fmDesc (mode);
    desc.customEnv = custom;
    // With decay at 1 the built-in release constant is 0.08 + 0.85 = 0.93 s. The 8.3 s from
    // note-off to the final check are almost nine of those.
    for (const auto& k : FmKeysNode::knobTable)
        desc.params[k.id] = 1.0f;
    FmRig rig (desc, sr, block);
    // The rounds repeat the same 32 keys, 21 to 114, so the single note-off per key at 0.5 s must
    // release whatever they left sounding.
    for (int round = 0; round < 3; ++round) // the later rounds steal sounding voices
        for (int i = 0; i < 32; ++i)
            rig.render.noteOn (rig.render.seconds (0.1 * round), 21 + 3 * i, 127);
    for (int i = 0; i < 32; ++i)
        rig.render.noteOff (rig.render.seconds (0.5), 21 + 3 * i);
    const auto out = rig.render.render ((int) (9.0 * sr));

    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what << " at " << check.index;
    EXPECT_GT (measure::peakAll (out, 0, (int) (0.5 * sr)), 0.5f);
    EXPECT_EQ (measure::peakAll (out, (int) (8.8 * sr)), 0.0f) << "every voice has ended";
}

INSTANTIATE_TEST_SUITE_P (
    All, FmEveryPreset,
    ::testing::Combine (::testing::Values ("pluck", "glass", "marimba", "bass", "metal"), ::testing::Bool()),
    [] (const auto& info)
    { return std::string (std::get<0> (info.param)) + (std::get<1> (info.param) ? "_custom" : "_builtin"); });
