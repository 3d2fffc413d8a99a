/*
 * Plays notes through a PolyAnalogNode offline and judges the audio by pitch, level, envelope
 * shape and voice use. Apart from the malformed-block test, which calls processBlock itself with
 * odd buffer shapes, the tests describe a module with polyDesc, hand it to a PolyRig, queue notes
 * at sample positions counted from the start of rendering, and then render. Events therefore have
 * to be queued before the render call that covers them. The rig's context and node stay reachable,
 * so a test can change the chord or reapply a description along the way.
 */
#include "modules/PolyAnalogNode.h"

#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using tolva::kavel::test::NodeRender;

namespace
{
// Equal temperament: note 69 gives 440 Hz and 12 notes double it, so note 21 is 27.5 Hz and note
// 108 about 4186 Hz.
double noteHz (double note)
{
    return 440.0 * std::pow (2.0, (note - 69.0) / 12.0);
}

ModuleDesc polyDesc (const char* mode, const char* wave = "saw")
{
    ModuleDesc d;
    d.id = "p1";
    d.type = "poly";
    d.synthMode = mode;
    d.synthWave = wave;
    return d;
}

// A node with the spatial stage off, so the output is the synthesizer's own signal.
struct PolyRig
{
    PolyRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        node.applyModuleDesc (desc, false);
    }
    // Keep this order: members are built as declared, the node receives the context's address and
    // the renderer receives the node. Destruction runs the other way, so the context outlives
    // both.
    TransportContext context;
    PolyAnalogNode node;
    NodeRender render;
};

double bandDb (const juce::AudioBuffer<float>& b, int start, int length, double sr, double hz)
{
    return measure::toDb ((float) measure::bandLevel (b.getReadPointer (0) + start, length, sr, hz));
}
} // namespace

//==============================================================================
namespace
{
struct PitchCase
{
    double sampleRate;
    int blockSize;
    const char* wave;
    int note;
    int octave;
    double expectedHz; // lowest partial: the tri and subsaw waves carry a sub-octave
};
} // namespace

class PolyPitch : public ::testing::TestWithParam<PitchCase>
{
};

TEST_P (PolyPitch, ANoteSoundsAtItsEqualTemperedPitch)
{
    const auto c = GetParam();
    auto desc = polyDesc ("poly", c.wave);
    desc.octaveShift = c.octave;
    PolyRig rig (desc, c.sampleRate, c.blockSize);
    rig.render.noteOn (0, c.note);
    const auto out = rig.render.render ((int) (0.6 * c.sampleRate));

    // Skips the first 0.15 s to get past the attack; the 0.4 s that follow still hold 11 cycles of
    // the lowest expected pitch, 27.5 Hz.
    const int start = (int) (0.15 * c.sampleRate), length = (int) (0.4 * c.sampleRate);
    for (int ch = 0; ch < 2; ++ch)
    {
        const double hz = measure::fundamentalHz (out.getReadPointer (ch) + start, length, c.sampleRate, 20.0, 5000.0);
        EXPECT_NEAR (hz, c.expectedHz, c.expectedHz * 0.006) << c.wave << " channel " << ch;
    }
    EXPECT_TRUE (measure::checkSamples (out).ok);
}

// The octave shift is added before the limit applies: 69 + 12 = 81 gives 880 Hz, 127 + 24 = 151 is
// held at 108, and 0 - 24 = -24 at 21.
INSTANTIATE_TEST_SUITE_P (
    WavesRatesAndOctaves, PolyPitch,
    ::testing::Values (PitchCase{48000, 512, "saw", 69, 0, 440.0}, PitchCase{44100, 32, "pulse", 69, 0, 440.0},
                       PitchCase{96000, 487, "supersaw", 69, 0, 440.0}, PitchCase{48000, 487, "tri", 69, 0, 220.0},
                       PitchCase{44100, 512, "subsaw", 69, 0, 220.0}, PitchCase{96000, 32, "saw", 60, 0, noteHz (60)},
                       PitchCase{48000, 512, "saw", 69, 1, 880.0},
                       // Octave shift never leaves notes 21..108.
                       PitchCase{48000, 512, "saw", 127, 2, noteHz (108)},
                       PitchCase{44100, 487, "saw", 0, -2, noteHz (21)}));

//==============================================================================
struct EnvelopeCase
{
    const char* name;
    const char* mode;
    bool custom;
    double attackSeconds;
    double sustainRatio; // settled level over peak level
    double decayTau;     // seconds for the level above sustain to fall by 1/e
    double releaseTau;   // seconds for the level to fall by 1/e after note-off
};

class PolyEnvelope : public ::testing::TestWithParam<std::tuple<EnvelopeCase, std::pair<double, int>>>
{
};

TEST_P (PolyEnvelope, AttackSustainAndReleaseFollowTheMode)
{
    const auto [c, rate] = GetParam();
    const double sr = rate.first;
    auto desc = polyDesc (c.mode);
    desc.params["cutoff"] = 1.0f; // keep the filter out of the level curve
    desc.params["reso"] = 0.0f;
    desc.customEnv = c.custom;
    // Shapes the custom envelope, whose expected attack is 0.002 + 3.2 * 0.3 * 0.3 = 0.29 s; the
    // other cases expect 0.012 s and 0.42 s despite it.
    desc.envA = 0.3f;
    PolyRig rig (desc, sr, rate.second);

    // Six decay time constants leave about 0.25 % of the distance to sustain. For poly the hold is
    // 0.012 + 6 * 0.266 + 0.2 = 1.81 s.
    const double hold = c.attackSeconds + 6.0 * c.decayTau + 0.2;
    rig.render.noteOn (0, 81, 127);
    rig.render.noteOff (rig.render.seconds (hold), 81);
    const auto out = rig.render.render ((int) ((hold + 1.5) * sr));

    // Amplitude per period of the 880 Hz tone, every millisecond.
    const int hop = (int) (sr / 1000.0);
    // The window is slightly longer than one cycle (52 samples at 44100 Hz against 50.1), so its
    // peak does not depend on where in the cycle it starts.
    const auto curve =
        measure::peakCurve (out.getReadPointer (0), out.getNumSamples(), hop, (int) std::ceil (sr / 880.0) + 1);
    // One curve point is about 1 ms, so the hold time in milliseconds serves as an index. The peak
    // search stops here to leave the release out.
    const auto holdEnd = (size_t) (hold * 1000.0);
    const auto peakAt = (size_t) (std::max_element (curve.begin(), curve.begin() + (long) holdEnd) - curve.begin());
    const float peak = curve[peakAt];
    const float sustained = curve[holdEnd - 2];

    // The level is linear in the envelope during a short attack and its square during a long one.
    size_t rise = 0;
    while (curve[rise] < 0.95f * peak)
        ++rise;
    // When the level is the square, it reaches 0.95 with the envelope at sqrt (0.95) = 0.975, so
    // the pad's 0.42 s attack should cross at about 0.41 s. The 0.012 s attack is linear and
    // crosses at 0.0114 s.
    const double riseFraction = c.attackSeconds > 0.025 ? std::sqrt (0.95) : 0.95;
    EXPECT_NEAR (rise * 0.001, riseFraction * c.attackSeconds, std::max (0.002, 0.08 * c.attackSeconds)) << c.name;
    EXPECT_NEAR (sustained / peak, c.sustainRatio, 0.04) << c.name;

    // Decay and release over 10 ms windows, steadier than single periods.
    const auto slow = measure::peakCurve (out.getReadPointer (0), out.getNumSamples(), hop, hop * 10);
    // Each window now covers ten points, so the sustain is read twelve points before note-off
    // rather than two.
    const float slowPeak = slow[peakAt], slowSustained = slow[holdEnd - 12];
    // With a peak of 1 and sustain 0.58 the mark is 0.58 + 0.42 / e = 0.73; the time from the peak
    // down to it is one time constant.
    const float decayMark = slowSustained + (slowPeak - slowSustained) / std::exp (1.0f);
    size_t k = peakAt;
    while (k < holdEnd && slow[k] > decayMark)
        ++k;
    EXPECT_NEAR ((k - peakAt) * 0.001, c.decayTau, 0.12 * c.decayTau + 0.002) << c.name;

    // Release heads for zero, so the mark is simply sustain over e, timed from note-off. The 1.5 s
    // rendered after note-off exceeds the longest release time constant, 1.706 / 3.8 = 0.45 s.
    const float releaseMark = slowSustained / std::exp (1.0f);
    k = holdEnd;
    while (k < slow.size() && slow[k] > releaseMark)
        ++k;
    EXPECT_NEAR ((k - holdEnd) * 0.001, c.releaseTau, 0.1 * c.releaseTau + 0.002) << c.name;
}

// decay knob 0.48: poly decay 0.852 s / release 0.488 s; pad 1.952 s / 1.706 s; custom 0.62 s / 0.66 s.
INSTANTIATE_TEST_SUITE_P (
    ModesAndRates, PolyEnvelope,
    ::testing::Combine (::testing::Values (EnvelopeCase{"poly", "poly", false, 0.012, 0.58, 0.852 / 3.2, 0.488 / 3.8},
                                           EnvelopeCase{"pad", "pad", false, 0.42, 0.82, 1.952 / 3.2, 1.706 / 3.8},
                                           EnvelopeCase{"custom", "poly", true, 0.002 + 3.2 * 0.09, 0.56,
                                                        (0.02 + 3.4 * 0.42 * 0.42) / 3.2, (0.02 + 4.0 * 0.16) / 3.8}),
                        ::testing::Values (std::pair{44100.0, 487}, std::pair{96000.0, 512})),
    [] (const auto& info) {
        return std::string (std::get<0> (info.param).name) + "_"
               + std::to_string ((int) std::get<1> (info.param).first);
    });

TEST (PolyAnalog, APluckFallsSilentWhileTheKeyIsHeldButACustomEnvelopeSustains)
{
    for (bool custom : {false, true})
    {
        auto desc = polyDesc ("pluck");
        desc.customEnv = custom;
        PolyRig rig (desc);
        rig.render.noteOn (0, 57, 127);
        const auto out = rig.render.render (48000 * 2);
        // Compares the first and last 0.1 s of a 2 s hold. No note-off is sent, so a fall in level
        // comes from the envelope alone; 1e-4 is 80 dB down.
        const float early = measure::rms (out, 0, 0, 4800);
        const float late = measure::rms (out, 0, 48000 * 2 - 4800, 4800);
        if (custom)
            EXPECT_GT (late, 0.3f * early);
        else
            EXPECT_LT (late, 1.0e-4f * early);
    }
}

//==============================================================================
namespace
{
struct StealCase
{
    const char* name;
    int releasedIndex; // note released before the 33rd arrives, -1 for none
    bool lowestNoteSurvives;
};
} // namespace

class PolyStealing : public ::testing::TestWithParam<StealCase>
{
};

TEST_P (PolyStealing, TheThirtyThirdNoteTakesTheQuietestReleasedVoiceElseTheQuietestHeldOne)
{
    const auto c = GetParam();
    auto desc = polyDesc ("poly");
    desc.params["cutoff"] = 1.0f;
    PolyRig rig (desc);
    auto note = [] (int index) { return 36 + 2 * index; }; // 36 .. 98, all held at the same level
    for (int i = 0; i < 32; ++i)
        rig.render.noteOn (0, note (i), 20);
    // Index 10 is note 56. Let go only 0.1 s before the new note, it is still fading and its voice
    // still in use when the 33rd arrives.
    if (c.releasedIndex >= 0)
        rig.render.noteOff (rig.render.seconds (1.9), note (c.releasedIndex));
    const int newNote = 53; // between two held notes and clear of every held note's harmonics
    rig.render.noteOn (rig.render.seconds (2.0), newNote, 20);
    const auto out = rig.render.render (48000 * 3);

    const int window = 38400; // 0.8 s, once the filter envelopes have settled
    // The first window runs from 1.0 to 1.8 s, ahead of the release at 1.9 s; the second runs from
    // 2.2 s to the end of the render at 3.0 s.
    const int before = 48000, after = 48000 * 2 + 9600;
    auto change = [&] (int n)
    { return bandDb (out, after, window, 48000, noteHz (n)) - bandDb (out, before, window, 48000, noteHz (n)); };

    // With nothing released all levels tie, and the voice started first, note 36, is the one
    // replaced. Its neighbour 38 has to survive in both cases.
    if (c.lowestNoteSurvives)
        EXPECT_LT (std::abs (change (36)), 2.0) << c.name;
    else
        EXPECT_LT (change (36), -20.0) << c.name;
    EXPECT_LT (std::abs (change (38)), 2.0) << c.name;
    EXPECT_GT (change (newNote), 20.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Cases, PolyStealing,
                          ::testing::Values (StealCase{"AllHeldStealsTheEarliestOfEqualLevel", -1, false},
                                             StealCase{"AReleasedVoiceIsTakenFirst", 10, true}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (PolyAnalog, AStolenHeldVoiceRestartsFromAtMostAQuarterOfItsSustain)
{
    // Envelope level does not depend on velocity: 32 near-silent held notes keep every voice busy
    // at sustain 0.58, and a loud 33rd note takes voice 0 over. Its first millisecond starts from
    // at most 0.15, far below the level it reaches at the end of its 12 ms attack.
    PolyRig rig (polyDesc ("poly"), 48000, 48);
    for (int i = 0; i < 32; ++i)
        rig.render.noteOn (0, 36 + 2 * i, 1);
    rig.render.render (48000 * 2);
    // The position is the next sample to be rendered, so the new note starts on the first sample
    // of out.
    rig.render.noteOn (rig.render.position, 69, 127);
    const auto out = rig.render.render (4800);

    const auto curve = measure::levelCurve (out.getReadPointer (0), out.getNumSamples(), 48);
    const float peak = *std::max_element (curve.begin(), curve.end());
    EXPECT_GT (peak, 0.05f);
    // A quarter of 0.58 is 0.145. A voice taken over at its full 0.58 would begin well above this
    // limit.
    EXPECT_LT (curve[0], 0.35f * peak);
}

//==============================================================================
TEST (PolyAnalogAcid, ALegatoNoteGlidesWithoutRestartingTheEnvelope)
{
    PolyRig rig (polyDesc ("acid"), 48000, 64);
    rig.render.noteOn (0, 57, 127);
    // Sent while note 57 is still held, which makes it legato; after a note-off, as in the next
    // test, the pitch jumps instead.
    rig.render.noteOn (rig.render.seconds (0.4), 69, 127);
    const auto out = rig.render.render (48000);
    const int at = (int) rig.render.seconds (0.4);

    auto pitchAt = [&] (double secondsAfter)
    {
        const int start = at + (int) (secondsAfter * 48000) - 512;
        return measure::fundamentalHz (out.getReadPointer (0) + start, 1024, 48000, 150, 1000);
    };
    EXPECT_NEAR (pitchAt (-0.05), 220.0, 2.0);
    const double mid = pitchAt (0.045); // one time constant: 440 - 220 / e
    EXPECT_GT (mid, 330.0);
    EXPECT_LT (mid, 400.0);
    EXPECT_NEAR (pitchAt (0.4), 440.0, 3.0);

    // Starts 480 samples before the second note, so at 48 samples a point the note falls on point
    // 10 and point 8 is the level just before it. A restarted attack would show as a dip below 0.8
    // of that.
    const auto curve = measure::levelCurve (out.getReadPointer (0) + at - 480, 480 + 960, 48);
    const float before = curve[8];
    EXPECT_GT (*std::min_element (curve.begin() + 10, curve.end()), 0.8f * before);
}

TEST (PolyAnalogAcid, ANoteAfterReleaseJumpsToItsPitch)
{
    PolyRig rig (polyDesc ("acid"), 48000, 64);
    rig.render.noteOn (0, 57, 127);
    rig.render.noteOff (rig.render.seconds (0.3), 57);
    rig.render.noteOn (rig.render.seconds (0.4), 69, 127); // voice 0 is still releasing
    const auto out = rig.render.render (48000);
    const int at = (int) rig.render.seconds (0.4);
    // The window is centred 12 ms after the note. A glide with the 45 ms time constant of the test
    // above would still be near 270 Hz there, far outside the 4 Hz allowed.
    EXPECT_NEAR (measure::fundamentalHz (out.getReadPointer (0) + at + 64, 1024, 48000, 150, 1000), 440.0, 4.0);
}

TEST (PolyAnalogAcid, OnlyReleasingTheNoteVoiceZeroHoldsReleasesIt)
{
    PolyRig rig (polyDesc ("acid"), 48000, 64);
    rig.render.noteOn (0, 57, 127);
    rig.render.noteOn (rig.render.seconds (0.2), 60, 127);
    rig.render.noteOff (rig.render.seconds (0.4), 57); // the first note: no longer voice 0's
    rig.render.noteOff (rig.render.seconds (1.0), 60);
    const auto out = rig.render.render (48000 * 2);

    // At 0.8 s note 57 has been off for 0.4 s while note 60 is still down. The reading at 0.35 s
    // gives the level before either note-off, and the one at 1.9 s comes 0.9 s after the second.
    const float held = measure::rms (out, 0, (int) rig.render.seconds (0.8), 4800);
    const float sustained = measure::rms (out, 0, (int) rig.render.seconds (0.35), 2400);
    const float released = measure::rms (out, 0, (int) rig.render.seconds (1.9), 4800);
    EXPECT_GT (held, 0.5f * sustained); // released at 0.4 s it would be below 0.05
    EXPECT_LT (released, 0.01f * held);
}

//==============================================================================
TEST (PolyAnalog, PlaysTheChordItIsSentAsNotesAndIgnoresTheContextChord)
{
    PolyRig rig (polyDesc ("poly"));
    rig.context.chordRootNote = 50; // D major in the context: D3 F#3 A3
    rig.context.chordNoteCount = 3;
    rig.context.chordInterval[0] = 0;
    rig.context.chordInterval[1] = 4;
    rig.context.chordInterval[2] = 7;
    for (int n : {60, 64, 67}) // C major arrives as notes
        rig.render.noteOn (0, n, 90);
    // Runs ahead of each block with that block's first sample position, so from 1 s on the context
    // holds another root while the sent notes stay held.
    rig.render.beforeBlock = [&] (int64_t start)
    {
        if (start >= 48000) // the context changes chord halfway; the sound must not
            rig.context.chordRootNote = 45;
    };
    const auto out = rig.render.render (96000);

    const int window = 24000;
    for (int n : {60, 64, 67})
    {
        const double first = bandDb (out, 12000, window, 48000, noteHz (n));
        const double second = bandDb (out, 60000, window, 48000, noteHz (n));
        EXPECT_GT (first, -40.0) << n;
        EXPECT_NEAR (first, second, 1.0) << n;
    }
    // The context's chord and its later root. They lie below the lowest sent note, 60, so no
    // harmonic of the sent notes falls on them.
    for (int n : {50, 54, 57, 45})
        EXPECT_LT (bandDb (out, 60000, window, 48000, noteHz (n)), -70.0) << n;
}

TEST (PolyAnalog, AMutedModuleIsSilentButKeepsTheNotesItReceived)
{
    auto desc = polyDesc ("poly");
    desc.muted = true;
    PolyRig rig (desc);
    rig.render.noteOn (0, 69);
    const auto whileMuted = rig.render.render (24000);
    EXPECT_EQ (measure::peakAll (whileMuted), 0.0f);

    desc.muted = false;
    // No second note-on is sent, so the pitch heard from here on has to come from the note
    // received while muted.
    rig.node.applyModuleDesc (desc, false);
    const auto afterUnmute = rig.render.render (24000);
    EXPECT_NEAR (measure::fundamentalHz (afterUnmute.getReadPointer (0) + 4800, 9600, 48000, 100, 2000), 440.0, 3.0);

    rig.node.applyModuleDesc (desc, true); // the engine's forced mute silences as well
    // Rendered and dropped, which gives the mute one block to take effect before exact silence is
    // required.
    rig.render.render (512);
    EXPECT_EQ (measure::peakAll (rig.render.render (512)), 0.0f);
}

struct MalformedBlock
{
    const char* name;
    int channels;
    int samples;
};

class PolyMalformedBlock : public ::testing::TestWithParam<MalformedBlock>
{
};

TEST_P (PolyMalformedBlock, IsLeftClearAndItsNotesAreNotStarted)
{
    const auto c = GetParam();
    TransportContext context;
    PolyAnalogNode node (&context);
    node.setPlayConfigDetails (0, 2, 48000, 512);
    node.prepareToPlay (48000, 512);
    node.applyModuleDesc (polyDesc ("poly"), false);

    juce::AudioBuffer<float> odd (c.channels, c.samples);
    odd.clear();
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
    node.processBlock (odd, midi);
    EXPECT_EQ (odd.getNumChannels() > 0 && c.samples > 0 ? odd.getMagnitude (0, c.samples) : 0.0f, 0.0f);

    // Left uncleared: JUCE does not initialise a new buffer's samples, so the node itself has to
    // write the zeros.
    juce::AudioBuffer<float> stereo (2, 512);
    juce::MidiBuffer none;
    // Twenty blocks of 512 last about 0.21 s, far beyond the 12 ms poly attack, so a note kept
    // from the odd block would be heard.
    for (int i = 0; i < 20; ++i)
    {
        node.processBlock (stereo, none);
        EXPECT_EQ (stereo.getMagnitude (0, 512), 0.0f) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, PolyMalformedBlock,
                          ::testing::Values (MalformedBlock{"Mono", 1, 512}, MalformedBlock{"Empty", 2, 0}),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
class PolyEveryWaveAndMode : public ::testing::TestWithParam<std::tuple<const char*, const char*>>
{
};

TEST_P (PolyEveryWaveAndMode, ThirtyTwoLoudNotesStayWithinFullScaleAndDieAwayCleanly)
{
    const auto [wave, mode] = GetParam();
    static constexpr std::pair<double, int> rates[] = {{44100.0, 32}, {48000.0, 487}, {96000.0, 512}};
    // Picks one rate per combination from the name lengths, which covers all three without
    // tripling the 20 cases: saw with pluck gives 8 % 3 = 2, so 96000 Hz in blocks of 512.
    const auto [sr, block] = rates[(std::strlen (wave) + std::strlen (mode)) % 3];

    auto desc = polyDesc (mode, wave);
    desc.params["reso"] = 1.0f;
    desc.params["cutoff"] = 1.0f;
    desc.params["detune"] = 1.0f;
    PolyRig rig (desc, sr, block);
    for (int i = 0; i < 32; ++i)
        rig.render.noteOn (0, 24 + 3 * i, 127);
    for (int i = 0; i < 32; ++i)
        rig.render.noteOff (rig.render.seconds (0.5), 24 + 3 * i);
    const auto out = rig.render.render ((int) (6.0 * sr));

    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what << " at " << check.index;
    EXPECT_LE (measure::peakAll (out), 1.0f);
    EXPECT_GT (measure::peakAll (out, 0, (int) (0.5 * sr)), 0.1f);
    // Exact zero, not merely quiet: a release with a 0.45 s time constant still leaves about e^-12
    // of its level after 5.4 s, so voices must be ended and not left decaying.
    EXPECT_EQ (measure::peakAll (out, (int) (5.9 * sr)), 0.0f) << "every voice has ended";
}

INSTANTIATE_TEST_SUITE_P (All, PolyEveryWaveAndMode,
                          ::testing::Combine (::testing::Values ("saw", "pulse", "supersaw", "tri", "subsaw"),
                                              ::testing::Values ("pluck", "poly", "pad", "acid")),
                          [] (const auto& info)
                          { return std::string (std::get<0> (info.param)) + "_" + std::get<1> (info.param); });
