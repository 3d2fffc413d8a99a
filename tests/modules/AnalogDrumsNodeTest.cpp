/*
 * Renders a drum machine node block by block and checks the samples it puts out as well as the
 * values, snapshots and UI state it publishes. Tests that need sound fill a record with drumsDesc,
 * hand it to a DrumRig, which supplies the transport, and then play the pattern, send notes or
 * request pad triggers before measuring. Audio for the pads comes from in-memory readers, so no
 * files are needed. Changes made between two render calls play the part of the message thread.
 * Parameterised cases keep the expected numbers beside their inputs.
 */
#include "modules/AnalogDrumsNode.h"

#include "support/AllocationCounter.h"
#include "support/AudioMeasure.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolva::kavel;
using tolva::kavel::test::NodeRender;

namespace
{
// A record with `count` pads of their default voices and no hits; tone at its neutral middle,
// no drive, so the mix passes almost unchanged.
ModuleDesc drumsDesc (int count = 5)
{
    ModuleDesc d;
    d.id = "dr1";
    d.type = "drums";
    d.params["tone"] = 0.5f;
    d.params["drive"] = 0.0f;
    for (int p = 0; p < count; ++p)
        d.drumPads.push_back (DrumPadDesc (p));
    return d;
}

// The node with the spatial stage off and knobs that jump, and a transport whose beat position
// follows the rendered samples while it plays, as the engine's clock would publish it.
struct DrumRig
{
    // The record is applied before anything is rendered, so the first block already runs with it.
    // The hook below captures this, so a rig must stay where it was built: a copied or moved one
    // would go on updating the old context.
    DrumRig (const ModuleDesc& desc, double sr = 48000.0, int block = 512) : node (&context), render (node, sr, block)
    {
        context.spatialEnabled = false;
        context.transitionMs = 0.0f;
        context.bpm = 120.0;
        node.applyModuleDesc (desc, false);
        render.beforeBlock = [this] (int64_t position)
        {
            // The beat is worked out from the distance to playStart instead of being added up, so
            // it cannot drift with the block size. At 48 kHz and 120 bpm, 24000 samples after the
            // start give 24000 / 48000 * 120 / 60 = 1 beat. While stopped, the last beat stays.
            if (context.playing)
                context.beatPosition =
                    startBeat + (double) (position - playStart) / render.sampleRate * context.bpm / 60.0;
        };
    }
    // Anchors the beat to the current render position, so playing can start again in the middle of
    // a test. The reset counter changes on every call, which tells a new start apart from a
    // transport that simply runs on, even from the same beat.
    void play (double fromBeat = 0.0)
    {
        startBeat = fromBeat;
        playStart = render.position;
        context.beatPosition = fromBeat;
        context.resetCounter = context.resetCounter + 1;
        context.playing = true;
    }

    // Declaration order matters: the node is given the address of the context and the render
    // helper refers to the node, so each must be built before its user and destroyed after it.
    TransportContext context;
    AnalogDrumsNode node;
    NodeRender render;
    double startBeat = 0.0;
    int64_t playStart = 0;
};

// Sample index of every hit: the level jumps well above what sounded just before. A new hit
// restarts its voice's envelope, so it shows even over the tail of the one before.
std::vector<int> hitTimes (const juce::AudioBuffer<float>& b, float threshold = 0.05f)
{
    // Levels are looked at in steps of 8 samples, so a hit time is a multiple of 8 and the tests
    // allow some samples of tolerance. Only the left channel is read.
    constexpr int hop = 8;
    const auto curve = measure::peakCurve (b.getReadPointer (0), b.getNumSamples(), hop, hop);
    std::vector<int> hits;
    for (size_t k = 0; k < curve.size();)
    {
        // The level before is the loudest of the points 24 to 9 back, that is 192 to 72 samples
        // earlier. The 8 latest points are left out, so an attack that rises over several points
        // is not compared with its own beginning. Up to point 8 there is nothing to compare with
        // and the threshold alone decides.
        float before = 0.0f;
        for (size_t j = k >= 24 ? k - 24 : 0; j + 8 < k; ++j)
            before = std::max (before, curve[j]);
        if (curve[k] >= threshold && curve[k] > 3.0f * before)
        {
            hits.push_back ((int) k * hop);
            // Skipping 50 points, or 400 samples, keeps one hit from being counted twice. Hits
            // closer together than that cannot be told apart here.
            k += 50;
        }
        else
        {
            ++k;
        }
    }
    return hits;
}

// A fixed buffer behind the reader interface, as a decoded file would give it.
class BufferReader : public juce::AudioFormatReader
{
public:
    // Sets the fields a format's own reader would fill from a file header. There is no stream
    // behind it, hence the null pointer.
    BufferReader (juce::AudioBuffer<float> audio, double rate)
        : juce::AudioFormatReader (nullptr, "test"), data (std::move (audio))
    {
        sampleRate = rate;
        numChannels = (unsigned int) data.getNumChannels();
        lengthInSamples = data.getNumSamples();
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }
    // Frames past the end are delivered as zeros and the read still succeeds. When more channels
    // are asked for than exist, the last one is repeated, so a mono buffer fills both sides of a
    // stereo request. Channels with a null destination are skipped.
    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int num) override
    {
        for (int c = 0; c < numDest; ++c)
            if (dest[c] != nullptr)
                for (int i = 0; i < num; ++i)
                {
                    const auto s = start + i;
                    const float v = s < lengthInSamples
                                        ? data.getSample (juce::jmin (c, data.getNumChannels() - 1), (int) s)
                                        : 0.0f;
                    // The interface passes int pointers even for floating-point data, so the bits
                    // of the float are copied as they are; an assignment would convert the value
                    // to an integer and lose it.
                    std::memcpy (dest[c] + offset + i, &v, sizeof (float));
                }
        return true;
    }
    juce::AudioBuffer<float> data;
};

// The tests pass the raw pointer straight to loadPadSample and do not delete it themselves. With
// several channels, all carry the same tone.
BufferReader* sineReader (int frames, double rate, double hz, float amplitude, int channels = 1)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / rate));
    return new BufferReader (std::move (b), rate);
}

// One spike in silence marks a single source frame, so the output sample where it is heard tells
// where playback began and in which direction it ran. Its height of 0.9 is the level loading
// scales a peak to, so the gain stays at 1. The position must be below the frame count.
BufferReader* impulseReader (int frames, int at, double rate = 48000.0)
{
    juce::AudioBuffer<float> b (1, frames);
    b.clear();
    b.setSample (0, at, 0.9f);
    return new BufferReader (std::move (b), rate);
}

// Returns -1 when nothing on the left channel reaches the threshold; the playback cases use the
// same -1 for a spike that must never be heard.
int firstLoud (const juce::AudioBuffer<float>& b, float threshold)
{
    for (int i = 0; i < b.getNumSamples(); ++i)
        if (std::abs (b.getSample (0, i)) >= threshold)
            return i;
    return -1;
}
} // namespace

//==============================================================================
struct StepTimingCase
{
    double sampleRate;
    int blockSize;
    float swing;
};

// The fixture has no state of its own; it only ties the case type to the tests, as the other empty
// fixtures below do.
class StepTiming : public ::testing::TestWithParam<StepTimingCase>
{
};

TEST_P (StepTiming, StepsFallOnSixteenthsWithOddStepsLateBySwing)
{
    const auto c = GetParam();
    auto desc = drumsDesc (1);
    desc.drumPads[0].voiceType = "rim";
    // The short decay lets a hit die away before the next, which hitTimes needs to see a clear
    // jump in level on each of the 16 steps.
    desc.drumPads[0].decay = 0.05f;
    desc.drumPads[0].pan = 0.0f;
    for (int s = 0; s < 16; ++s)
        desc.drumPads[0].steps[(size_t) s] = 1;
    desc.params["swing"] = c.swing;
    DrumRig rig (desc, c.sampleRate, c.blockSize);
    rig.play();
    // Long and short steps of a pair add up to two sixteenths, so 16 steps take 2 s whatever the
    // swing; the extra 0.2 s leaves room for the detection of the last one.
    const auto out = rig.render.render ((int) (2.2 * c.sampleRate));

    // 120 bpm: a sixteenth is 0.125 s; swing 1 makes even steps 1.44 and odd steps 0.56 of it.
    const double sixteenth = 0.125 * c.sampleRate, s = 0.44 * c.swing;
    const auto hits = hitTimes (out);
    ASSERT_GE (hits.size(), 16u);
    double expected = 0.0;
    for (size_t k = 0; k < 16; ++k)
    {
        EXPECT_NEAR (hits[k], expected, 16.0 * c.sampleRate / 48000.0)
            << "step " << k; // detection lag grows with the rate
        // Times are summed from unequal step lengths. At 48 kHz with swing 1, step 0 lasts 8640
        // samples and step 1 lasts 3360, so the hits are expected at 0, 8640, 12000, 20640 and so
        // on. Even steps stay on the straight grid and only odd ones move.
        expected += (k % 2 == 0 ? 1.0 + s : 1.0 - s) * sixteenth;
    }
    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what;
}

// A block of 487 samples puts step starts at changing offsets inside the blocks, while one of 32
// makes a step last over many blocks. The step times must not depend on either.
INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, StepTiming,
                          ::testing::Values (StepTimingCase{48000.0, 512, 0.0f}, StepTimingCase{48000.0, 487, 1.0f},
                                             StepTimingCase{44100.0, 32, 1.0f}, StepTimingCase{44100.0, 487, 0.0f},
                                             StepTimingCase{96000.0, 512, 1.0f}, StepTimingCase{96000.0, 32, 0.5f}));

struct TempoCase
{
    double bpm;
    double sixteenthSamples; // at 48 kHz
};

class TempoLimits : public ::testing::TestWithParam<TempoCase>
{
};

TEST_P (TempoLimits, TempoBelowFortyCountsAsFortyAndASixteenthLastsAtLeast256Samples)
{
    const auto c = GetParam();
    auto desc = drumsDesc (1);
    desc.drumPads[0].voiceType = "rim";
    desc.drumPads[0].decay = 0.05f;
    desc.drumPads[0].steps[0] = desc.drumPads[0].steps[1] = 1;
    desc.params["swing"] = 0.0f;
    DrumRig rig (desc);
    rig.context.bpm = c.bpm;
    // The rig's beat goes on at the tempo as given. At 20 bpm it has reached only 0.125 at sample
    // 18000, half a sixteenth, yet step 1 is expected there, so a node that took its steps from
    // the beat in every block would miss it.
    rig.play();
    const auto out = rig.render.render (48000);
    // Step 1's hit lands one sixteenth in; its voice is started with a fresh envelope there.
    const int at = (int) c.sixteenthSamples;
    EXPECT_GT (std::abs (out.getSample (0, at + 3)), 0.0f);
    EXPECT_EQ (rig.node.voiceType[0].load(), rimVoice);
    const auto hits = hitTimes (out);
    // At 256 samples the second hit lies inside the 400 samples hitTimes skips after the first, so
    // the hit list is only compared at the slow tempi.
    if (c.sixteenthSamples >= 2000.0)
    {
        ASSERT_GE (hits.size(), 2u);
        EXPECT_NEAR (hits[1], c.sixteenthSamples, 16.0);
    }
}

// A sixteenth lasts 60 / bpm / 4 seconds. At 40 bpm that is 0.375 s or 18000 samples, and 20 bpm
// must give the same. At 3000 bpm it would be 240 samples, which the lower limit raises to 256.
INSTANTIATE_TEST_SUITE_P (Tempi, TempoLimits,
                          ::testing::Values (TempoCase{20.0, 18000.0}, TempoCase{40.0, 18000.0},
                                             TempoCase{3000.0, 256.0}));

struct LocateCase
{
    const char* name;
    double startBeat;
    int firstHitSample; // at 48 kHz, 120 bpm, swing 0, hits on steps 4 and 5
    int stepAfterFirstBlock;
};

class Locating : public ::testing::TestWithParam<LocateCase>
{
};

TEST_P (Locating, StartingThePlayLocatesTheStepFromTheBeatAndSkipsAStepAlreadyUnderway)
{
    const auto c = GetParam();
    auto desc = drumsDesc (1);
    desc.drumPads[0].voiceType = "rim";
    desc.drumPads[0].decay = 0.05f;
    // Step 0 serves the start at beat zero; steps 4 and 5 serve the two starts at and just after
    // beat 1.
    desc.drumPads[0].steps[0] = desc.drumPads[0].steps[4] = desc.drumPads[0].steps[5] = 1;
    desc.params["swing"] = 0.0f;
    DrumRig rig (desc);
    rig.play (c.startBeat);
    auto first = rig.render.render (512);
    // The step under way is reported even when its hit was skipped: from beat 1.1 the first block
    // still lies inside step 4, although nothing sounds before step 5.
    EXPECT_EQ (rig.node.currentStep.load(), c.stepAfterFirstBlock);
    auto rest = rig.render.render (12000);
    // Both parts are joined so that hit times count from the start of play. Only channel 0 is
    // filled, which is all hitTimes reads; channel 1 is left unset.
    juce::AudioBuffer<float> all (2, 512 + 12000);
    all.copyFrom (0, 0, first, 0, 0, 512);
    all.copyFrom (0, 512, rest, 0, 0, 12000);
    const auto hits = hitTimes (all);
    ASSERT_FALSE (hits.empty());
    EXPECT_NEAR (hits[0], c.firstHitSample, 16.0) << c.name;
}

// A sixteenth is a quarter of a beat, or 6000 samples. Beat 1.1 is sample 26400 and step 5 begins
// at beat 1.25, sample 30000, so its hit comes 3600 samples after the start. The names become part
// of the test names, where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Starts, Locating,
                          ::testing::Values (LocateCase{"AtBeatZeroStepZeroFiresAtOnce", 0.0, 0, 0},
                                             LocateCase{"InsideStepFourOnlyStepFiveFires", 1.1, 3600, 4},
                                             LocateCase{"OnStepFourItFires", 1.0, 0, 4}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (DrumMachine, StoppingOrSwitchingOffThePatternReportsNoStep)
{
    DrumRig rig (drumsDesc());
    rig.play();
    // 20000 samples are 3.3 sixteenths, past step 0 at any swing, so the -1 below is a real change
    // and not a value left from the beginning.
    rig.render.render (20000);
    EXPECT_GT (rig.node.currentStep.load(), 0);
    rig.context.playing = false;
    rig.render.render (512);
    EXPECT_EQ (rig.node.currentStep.load(), -1);

    // The transport is started again and kept running, so this time only the switched-off pattern
    // can be the reason for the -1.
    rig.play();
    rig.render.render (20000);
    auto off = drumsDesc();
    off.drumSeqEnabled = false;
    rig.node.applyModuleDesc (off, false);
    rig.render.render (512);
    EXPECT_EQ (rig.node.currentStep.load(), -1);
}

TEST (DrumMachine, MutingSilencesAtOnceAndUnmutingRelocatesToTheTransport)
{
    auto desc = drumsDesc (1);
    desc.drumPads[0].voiceType = "rim";
    desc.drumPads[0].decay = 0.05f;
    for (int s = 0; s < 16; ++s)
        desc.drumPads[0].steps[(size_t) s] = 1;
    desc.params["swing"] = 0.0f;
    // Blocks of 500 divide every render in this test, so muting falls exactly on sample 3000 and
    // unmuting on sample 27500, both on a block edge.
    DrumRig rig (desc, 48000.0, 500);
    rig.play();
    rig.render.render (3000);
    desc.muted = true;
    rig.node.applyParams (desc, false);
    const auto mutedOut = rig.render.render (24000);
    // The peak must be exactly zero from the first muted sample, although the mute comes in the
    // middle of step 0: no tail and no fade are allowed.
    EXPECT_EQ (measure::peakAll (mutedOut), 0.0f);
    EXPECT_EQ (measure::peakAll (rig.render.render (500)), 0.0f);

    // Unmuted at sample 27500 (beat 1.1458): inside step 4, so the next hit is step 5 at 30000.
    desc.muted = false;
    rig.node.applyParams (desc, false);
    // These 6000 samples reach from 27500 to 33500 and contain just one step start, at 30000. Step
    // 6 would begin at 36000, so step 5 is still current at the end. Had the pattern stood still
    // during the mute, both checks would fail.
    const auto after = rig.render.render (6000);
    const auto hits = hitTimes (after);
    ASSERT_FALSE (hits.empty());
    EXPECT_NEAR (hits[0], 30000 - 27500, 16.0);
    EXPECT_EQ (rig.node.currentStep.load(), 5);
}

TEST (DrumMachine, AnAccentedClosedHatStepRingsWithTheOpenDecay)
{
    // Envelope time from a straight-line fit of the log level of 5 ms windows over two envelope
    // times, so the noise of any one window hardly moves it.
    auto ringTime = [] (uint8_t stepValue, double expected)
    {
        auto desc = drumsDesc (4);
        desc.drumPads[3].steps[0] = stepValue; // pad 3 is the closed hat
        DrumRig rig (desc);
        rig.play();
        const auto out = rig.render.render (48000);
        const int window = 240;
        double st = 0.0, sl = 0.0, stt = 0.0, stl = 0.0;
        int count = 0;
        // The first 10 ms are left out so the attack does not bend the line. For the closed hat
        // the fit ends near sample 5347, which gives 20 windows; for the open decay it ends near
        // 33484, within the one second rendered.
        for (int start = 480; start + window < (int) (2.0 * expected * 48000.0); start += window)
        {
            const double t = (start + 0.5 * window) / 48000.0;
            const double l = std::log (measure::rms (out, 0, start, window));
            st += t, sl += l, stt += t * t, stl += t * l;
            ++count;
        }
        // This is the least-squares slope of log level over time. A level falling as exp (-t / T)
        // has the slope -1 / T, so the negative inverse returned below is T in seconds. The
        // starting level only shifts the line and does not matter.
        const double slope = (count * stl - st * sl) / (count * stt - st * st);
        return -1.0 / slope;
    };
    // These come to about 0.056 s and 0.349 s. They are more than six times apart, so with 15
    // percent tolerance one decay cannot pass for the other.
    const double closed = 0.018 + 0.065 * 0.58, open = 0.14 + 0.36 * 0.58;
    EXPECT_NEAR (ringTime (1, closed), closed, 0.15 * closed);
    EXPECT_NEAR (ringTime (2, open), open, 0.15 * open);
}

//==============================================================================
struct NoteCase
{
    int note;
    int pad;
};

class MidiNotes : public ::testing::TestWithParam<NoteCase>
{
};

TEST_P (MidiNotes, WithThePatternOffANoteFlashesItsPadAtItsSample)
{
    const auto c = GetParam();
    auto desc = drumsDesc (3);
    desc.drumSeqEnabled = false;
    DrumRig rig (desc);
    rig.render.noteOn (300, c.note, 127);
    const auto out = rig.render.render (512);
    // The comparison covers all three pads, so it fails when the expected pad stays dark as well
    // as when another one lights up.
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ (rig.node.flash[(size_t) p].load() > 0.0f, p == c.pad) << "note " << c.note << " pad " << p;
    // The note lies inside the block at sample 300. The 300 samples before it must be exactly
    // silent, so a node that started notes at the block edge would fail.
    EXPECT_EQ (measure::peakAll (out, 0, 300), 0.0f);
    EXPECT_GT (measure::peakAll (out, 300), 0.01f);
}

// With three pads every note still has to end on pad 0, 1 or 2. Notes 39, 42, 45 and 46 all share
// the last pad, while 60 and 61 give pads 0 and 1.
INSTANTIATE_TEST_SUITE_P (ThreePads, MidiNotes,
                          ::testing::Values (NoteCase{36, 0}, NoteCase{38, 1}, NoteCase{39, 2}, NoteCase{42, 2},
                                             NoteCase{46, 2}, NoteCase{45, 2}, NoteCase{60, 0}, NoteCase{61, 1}));

TEST (DrumMachine, WhileThePatternPlaysMidiIsIgnored)
{
    auto desc = drumsDesc (3);
    // With empty rows the note is the only thing that could sound or light pad 0, so exact silence
    // shows that it was dropped.
    for (auto& pad : desc.drumPads)
        pad.steps = {};
    DrumRig rig (desc);
    rig.render.noteOn (10, 36, 127);
    EXPECT_EQ (measure::peakAll (rig.render.render (2048)), 0.0f);
    EXPECT_EQ (rig.node.flash[0].load(), 0.0f);
}

TEST (DrumMachine, TriggersBeforeABlockAllFireAtTheLastVelocity)
{
    DrumRig rig (drumsDesc());
    rig.node.requestPadTrigger (0, 0.5f);
    rig.node.requestPadTrigger (2, 0.7f);
    rig.render.render (32);
    // The flash starts at the velocity and falls with a time constant of 4800 samples, 0.1 s at
    // this rate: 0.7 * exp (-32 / 4800) = 0.695. Pad 0 was asked for at 0.5 and still gets 0.7,
    // because one velocity is shared by all waiting triggers.
    EXPECT_FLOAT_EQ (rig.node.flash[0].load(), 0.7f * std::exp (-32.0f / 4800.0f));
    EXPECT_FLOAT_EQ (rig.node.flash[2].load(), rig.node.flash[0].load());
    EXPECT_EQ (rig.node.flash[1].load(), 0.0f);
}

struct AudibleCase
{
    const char* name;
    bool mute0, solo1;
    int soundingPad; // the one of pads 0 and 1 that sounds
};

class PadAudibility : public ::testing::TestWithParam<AudibleCase>
{
};

TEST_P (PadAudibility, OnlyAudiblePadsSoundAndTakeTriggers)
{
    const auto c = GetParam();
    auto desc = drumsDesc (4);
    desc.drumPads[0].muted = c.mute0;
    desc.drumPads[1].solo = c.solo1;
    DrumRig rig (desc);
    // Both pads get a trigger, so it is the node that must turn one away. The peak check at the
    // end makes sure that it did not turn away both.
    rig.node.requestPadTrigger (0, 1.0f);
    rig.node.requestPadTrigger (1, 1.0f);
    const auto out = rig.render.render (4800);
    for (int p = 0; p < 2; ++p)
        EXPECT_EQ (rig.node.flash[(size_t) p].load() > 0.0f, p == c.soundingPad) << c.name << " pad " << p;
    EXPECT_GT (measure::peakAll (out), 0.01f);
}

INSTANTIATE_TEST_SUITE_P (MuteAndSolo, PadAudibility,
                          ::testing::Values (AudibleCase{"MutedPadTakesNoTrigger", true, false, 1},
                                             AudibleCase{"SoloPadAloneSounds", false, true, 1},
                                             AudibleCase{"SoloBeatsAnUnmutedPad", true, true, 1}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (DrumMachine, ATriggerForAPadBeyondTheCountIsDroppedAndAMonoBlockKeepsTriggersPending)
{
    DrumRig rig (drumsDesc (2));
    rig.node.requestPadTrigger (4, 1.0f);
    rig.render.render (512);
    // The trigger must be used up although its pad does not exist. If it stayed waiting, raising
    // the count to five would let pad 4 sound in the next block, long after the request.
    EXPECT_EQ (rig.node.pendingTriggers.load(), 0u);
    rig.node.applyModuleDesc (drumsDesc (5), false);
    EXPECT_EQ (measure::peakAll (rig.render.render (512)), 0.0f);

    rig.node.requestPadTrigger (1, 1.0f);
    juce::AudioBuffer<float> mono (1, 256);
    juce::MidiBuffer midi;
    rig.node.processBlock (mono, midi);
    // Waiting triggers are a bit mask with one bit per pad, so 2 is pad 1. The one-channel block
    // must leave the bit set, and the stereo block after it then plays the pad.
    EXPECT_EQ (rig.node.pendingTriggers.load(), 2u);
    EXPECT_GT (measure::peakAll (rig.render.render (512)), 0.01f);
}

TEST (DrumMachine, ARecordWithoutPadsKeepsTheDefaultPadsAndPattern)
{
    ModuleDesc desc;
    desc.type = "drums";
    desc.drumLengthSteps = 20;
    desc.synthMode = "lofi";
    DrumRig rig (desc);
    EXPECT_EQ (rig.node.padCount.load(), 5);
    // A record without pads has its pattern length ignored too: 20 was asked for and 16 remains.
    // The kit is still taken from it.
    EXPECT_EQ (rig.node.lengthSteps.load(), 16);
    EXPECT_EQ (rig.node.kit.load(), lofiKit);
    // Cells hold 0 for no hit, 1 for a hit and 2 for an accented hit.
    const auto pattern = rig.node.patternSnapshot();
    EXPECT_EQ (pattern.rows[0][0], 2);
    EXPECT_EQ (pattern.rows[0][4], 1);
    EXPECT_EQ (pattern.rows[2][12], 2);
    EXPECT_EQ (pattern.rows[3][10], 2);
    EXPECT_EQ (pattern.rows[4][15], 1);
    EXPECT_EQ (pattern.rows[1][4], 0);

    // And it plays: the accented kick on step 0, the accented clap on step 4 (88 bpm: 0.17 s a step).
    rig.play();
    rig.context.bpm = 88.0;
    rig.render.render (512);
    // The accented velocity is 0.98, and 512 samples of fading leave about 0.881.
    EXPECT_NEAR (rig.node.flash[0].load(), 0.98f * std::exp (-512.0f / 4800.0f), 1.0e-4f);
    // A step lasts 60 / 88 / 4 * 48000 = 8181.8 samples, so this render ends about 100 samples
    // after step 4 begins. Step 4 is even, so swing does not move it.
    rig.render.render (4 * 8182 - 512 + 100);
    // From 0.98 a flash falls below 0.8 after about 974 samples, so the hit must have come very
    // recently, as step 4 did.
    EXPECT_GT (rig.node.flash[2].load(), 0.8f);
    EXPECT_EQ (rig.node.flash[1].load(), 0.0f);
}

TEST (DrumMachine, PadSettingsAreClampedAndPadsBeyondANewCountKeepTheirs)
{
    auto desc = drumsDesc (3);
    // Each of these values lies on or past the end of its range, and the checks show the bound it
    // is held to. Pitch 40 becomes 12, decay 0 becomes 0.05, pan -3 becomes -1, level 2 becomes 1
    // and sample start 1 becomes 0.75, so part of a sample is left to play.
    desc.drumPads[0].pitchSt = 40.0f;
    desc.drumPads[0].decay = 0.0f;
    desc.drumPads[0].pan = -3.0f;
    desc.drumPads[0].level = 2.0f;
    desc.drumPads[0].sampleStart = 1.0f;
    desc.drumPads[2].voiceType = "ohat";
    DrumRig rig (desc);
    EXPECT_EQ (rig.node.pitchSt[0].load(), 12.0f);
    EXPECT_EQ (rig.node.decay[0].load(), 0.05f);
    EXPECT_EQ (rig.node.pan[0].load(), -1.0f);
    EXPECT_EQ (rig.node.level[0].load(), 1.0f);
    EXPECT_EQ (rig.node.sampleStart[0].load(), 0.75f);
    EXPECT_EQ (rig.node.voiceType[2].load(), openHatVoice);
    EXPECT_EQ (rig.node.voiceType[3].load(), closedHatVoice); // pad 3 untouched: "chat"
    EXPECT_EQ (rig.node.pan[3].load(), 0.2f);
}

//==============================================================================
TEST (DrumMachine, PanAndLevelShapeAPadAndLevelScalesTheMix)
{
    auto renderPad = [] (float pan, float padLevel, float levelKnob)
    {
        auto desc = drumsDesc (1);
        desc.drumPads[0].voiceType = "tom";
        desc.drumPads[0].pan = pan;
        desc.drumPads[0].level = padLevel;
        desc.params["level"] = levelKnob;
        DrumRig rig (desc);
        rig.node.requestPadTrigger (0, 1.0f);
        return rig.render.render (9600);
    };
    const auto hardLeft = renderPad (-1.0f, 0.5f, 0.84f);
    // The left side is checked first, since a render with no sound at all would also have a silent
    // right side.
    EXPECT_GT (measure::rms (hardLeft, 0), 0.01f);
    EXPECT_EQ (measure::rms (hardLeft, 1), 0.0f);
    const auto centre = renderPad (0.0f, 0.2f, 0.84f);
    EXPECT_NEAR (measure::rms (centre, 0), measure::rms (centre, 1), 1.0e-6f);
    // Half the knob must give half the level, so the knob is linear. The pad level stays at 0.2
    // for this comparison, because a mix loud enough to saturate would not halve.
    const auto quieter = renderPad (0.0f, 0.2f, 0.42f);
    EXPECT_NEAR (measure::rms (quieter, 0) / measure::rms (centre, 0), 0.5f, 0.01f);
}

TEST (DrumMachine, ToneDarkensBelowItsMiddleAndBrightensAboveLeavingTheLowsAlone)
{
    // Results are compared as ratios to the render at tone 0.5, the neutral middle, so the
    // loudness of the voice itself drops out. Four pads are needed because the hat is pad 3.
    auto levelOf = [] (int pad, float tone)
    {
        auto desc = drumsDesc (4);
        desc.params["tone"] = tone;
        DrumRig rig (desc);
        rig.node.requestPadTrigger (pad, 0.5f);
        return measure::rms (rig.render.render (4800), 0);
    };
    const int hat = 3, kick = 0;
    EXPECT_LT (levelOf (hat, 0.1f) / levelOf (hat, 0.5f), 0.6f);
    EXPECT_GT (levelOf (hat, 1.0f) / levelOf (hat, 0.5f), 1.15f);
    // The kick may change by at most a tenth at either end of the knob, while the hat has to lose
    // over 40 percent or gain over 15. Together they show that only the highs are shaped.
    EXPECT_NEAR (levelOf (kick, 0.1f) / levelOf (kick, 0.5f), 1.0f, 0.1f);
    EXPECT_NEAR (levelOf (kick, 1.0f) / levelOf (kick, 0.5f), 1.0f, 0.1f);
}

TEST (DrumMachine, DriveSaturatesTheMixBelowItsLevel)
{
    auto peakAt = [] (float drive)
    {
        auto desc = drumsDesc (1);
        desc.drumPads[0].level = 1.0f;
        desc.params["drive"] = drive;
        desc.params["level"] = 1.0f;
        DrumRig rig (desc);
        rig.node.requestPadTrigger (0, 1.0f);
        return measure::peakAll (rig.render.render (4800));
    };
    // Drive must raise the peak and still keep it at or below 0.92, even with velocity, pad level
    // and output level all at 1. Plain gain would pass the first check but not the limit.
    const float clean = peakAt (0.0f), driven = peakAt (1.0f);
    EXPECT_GT (driven, clean);
    EXPECT_LE (driven, 0.92f);
}

//==============================================================================
TEST (DrumMachine, PlaysEveryKitWithSamplesAndPatternChangesWithoutAllocatingOrBadSamples)
{
    for (const char* kitName : {"", "909", "lofi", "organic"})
    {
        auto desc = drumsDesc (10);
        desc.synthMode = kitName;
        for (int p = 0; p < 10; ++p)
        {
            // The longest decay keeps tails sounding into later hits, so many voices overlap.
            desc.drumPads[(size_t) p].decay = 1.0f;
            // Pitches run from -10 to 8 semitones, inside the limit of 12, so no two pads share
            // one through clamping.
            desc.drumPads[(size_t) p].pitchSt = (float) (p - 5) * 2.0f;
            desc.drumPads[(size_t) p].reversed = p == 7;
            // Pad p plays every third step from p % 3 on, so each of the 64 steps has three or
            // four pads. Odd steps are accented: pad 4 gets 2 on step 1, 1 on step 4 and 2 on step
            // 7.
            for (int s = p % 3; s < 64; s += 3)
                desc.drumPads[(size_t) p].steps[(size_t) s] = (uint8_t) (1 + (s % 2));
        }
        desc.drumLengthSteps = 64;
        desc.params["tone"] = 0.9f;
        desc.params["drive"] = 1.0f;
        DrumRig rig (desc, 48000.0, 487);
        // One sample is stereo at another rate than the output, the other is mono and played
        // backwards, so both directions and the rate conversion run inside the counted blocks.
        ASSERT_TRUE (rig.node.loadPadSample (5, sineReader (4000, 44100.0, 300.0, 0.5f, 2), "a"));
        ASSERT_TRUE (rig.node.loadPadSample (7, sineReader (3000, 48000.0, 500.0, 0.5f), "b"));
        rig.play();
        rig.render.render (4800); // lets the first hand-overs land

        size_t allocations = 0;
        // This replaces the rig's own hook, so it has to move the beat itself: two beats a second
        // at 120 bpm, counted from sample 0, where play began.
        rig.render.beforeBlock = [&] (int64_t position)
        {
            // Message-thread changes between blocks: a new pattern and a new sample now and then.
            if (position % (487 * 20) == 0)
                rig.node.applyModuleDesc (desc, false);
            if (position % (487 * 33) == 0)
                rig.node.loadPadSample (2, sineReader (2000, 96000.0, 800.0, 0.7f), "c");
            rig.node.requestPadTrigger ((int) (position / 487) % 10, 0.8f);
            rig.context.beatPosition = (double) position / 48000.0 * 2.0;
            // Counting starts as the last act of the hook and ends first thing after the block.
            // Building a reader allocates, so any load above must stay outside the window; only
            // what processing the block allocates is added up.
            tolva::kavel::test::startCountingAllocations();
        };
        rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
        { allocations += tolva::kavel::test::stopCountingAllocations(); };
        const auto out = rig.render.render (48000 * 3);
        const auto check = measure::checkSamples (out);
        EXPECT_TRUE (check.ok) << kitName << ": " << check.what << " at " << check.index;
        EXPECT_EQ (allocations, 0u) << kitName;
        EXPECT_GT (measure::rms (out, 0), 0.01f);
    }
}

//==============================================================================
namespace
{
// Reports 1000 frames, which is long enough to be accepted, so a refused load can only come from
// the failed read.
class FailingReader : public BufferReader
{
public:
    FailingReader() : BufferReader (juce::AudioBuffer<float> (2, 1000), 48000.0) {}
    bool readSamples (int* const*, int, int, juce::int64, int) override { return false; }
};

// Returns null for an empty pad. Each call replaces the snapshot kept here, so a pointer from an
// earlier call should not be used after the next one: the node may have dropped that sample by
// then. The pad index is not checked.
const AnalogDrumsNode::SampleData* padSample (const AnalogDrumsNode& node, int pad)
{
    static AnalogDrumsNode::PadSamples keep; // keeps the snapshot alive for the caller
    keep = node.samplesSnapshot();
    return keep.pads[(size_t) pad].get();
}
} // namespace

struct LengthCase
{
    int frames;
    double rate;
    bool loads;
    int keptFrames;
};

class SampleLength : public ::testing::TestWithParam<LengthCase>
{
};

TEST_P (SampleLength, ASampleKeepsAtMostSixSecondsAndNeedsMoreThanSixteenFrames)
{
    const auto c = GetParam();
    // Loading needs no transport and no preparation, so a bare node with a null context is enough.
    AnalogDrumsNode node (nullptr);
    EXPECT_EQ (node.loadPadSample (0, sineReader (c.frames, c.rate, 100.0, 0.5f), "s"), c.loads);
    const auto* s = padSample (node, 0);
    ASSERT_EQ (s != nullptr, c.loads);
    if (s != nullptr)
    {
        EXPECT_EQ ((int) s->left.size(), c.keptFrames);
        // The source is mono, yet the right side must be filled to the same length. The stored
        // rate is that of the source, so a sample is not converted on loading.
        EXPECT_EQ ((int) s->right.size(), c.keptFrames);
        EXPECT_EQ (s->sampleRate, c.rate);
    }
}

// Ten seconds at 44.1 kHz are 441000 frames, of which 6 * 44100 = 264600 are kept. The limit is in
// seconds, so it moves with the rate. 17 and 16 frames stand on either side of the shortest length
// that loads.
INSTANTIATE_TEST_SUITE_P (Lengths, SampleLength,
                          ::testing::Values (LengthCase{441000, 44100.0, true, 264600},
                                             LengthCase{100000, 48000.0, true, 100000},
                                             LengthCase{17, 48000.0, true, 17}, LengthCase{16, 48000.0, false, 0}));

struct NormaliseCase
{
    float leftPeak, rightPeak;
    float expectedGain;
};

class SampleNormalising : public ::testing::TestWithParam<NormaliseCase>
{
};

TEST_P (SampleNormalising, ASampleIsScaledToPointNineOfItsLoudestChannelButAtMostDoubled)
{
    const auto c = GetParam();
    juce::AudioBuffer<float> b (2, 3200);
    b.clear();
    b.setSample (0, 40, c.leftPeak);
    // The right spike is negative, so the peak has to be found from magnitudes. It must also keep
    // its sign when scaled.
    b.setSample (1, 3000, -c.rightPeak);
    AnalogDrumsNode node (nullptr);
    ASSERT_TRUE (node.loadPadSample (2, new BufferReader (std::move (b), 48000.0), "n"));
    const auto* s = padSample (node, 2);
    EXPECT_NEAR (s->left[40], c.leftPeak * c.expectedGain, 1.0e-6f);
    EXPECT_NEAR (s->right[3000], -c.rightPeak * c.expectedGain, 1.0e-6f);
    // The overview: 100 frames a point; the points of the peaks show them, the rest sit at the floor.
    EXPECT_NEAR (s->peaks[0], juce::jlimit (0.04f, 1.0f, c.leftPeak * c.expectedGain), 1.0e-6f);
    // Frame 3000 lies in point 30, which shows the magnitude: 0.1 doubled gives 0.2 although the
    // sample is -0.2. With a silent right channel the point rests on the floor of 0.04.
    EXPECT_NEAR (s->peaks[30], juce::jlimit (0.04f, 1.0f, c.rightPeak * c.expectedGain), 1.0e-6f);
    EXPECT_EQ (s->peaks[15], 0.04f);
}

// The gain is 0.9 divided by the louder peak, at most 2. A peak of 0.3 would need 3 and gets 2,
// 1.2 gives 0.75, and 0.6 on the right gives 1.5 for both sides, which keeps the stereo balance. A
// peak of 0.0005 is left at gain 1, so near silence is not raised.
INSTANTIATE_TEST_SUITE_P (Peaks, SampleNormalising,
                          ::testing::Values (NormaliseCase{0.3f, 0.1f, 2.0f}, NormaliseCase{1.2f, 0.6f, 0.75f},
                                             NormaliseCase{0.2f, 0.6f, 1.5f}, NormaliseCase{0.0005f, 0.0f, 1.0f}));

TEST (DrumPadSamples, EveryRefusedLoadLeavesThePadsSampleAsItWas)
{
    AnalogDrumsNode node (nullptr);
    // A good sample goes in first, so a refusal that emptied the pad or stored half a result would
    // show in the checks at the end.
    ASSERT_TRUE (node.loadPadSample (1, sineReader (1000, 48000.0, 200.0, 0.5f), "kept"));
    EXPECT_FALSE (node.loadPadSample (1, nullptr, "none"));
    EXPECT_FALSE (node.loadPadSample (1, new BufferReader (juce::AudioBuffer<float> (1, 0), 48000.0), "empty"));
    EXPECT_FALSE (node.loadPadSample (1, sineReader (16, 48000.0, 200.0, 0.5f), "short"));
    EXPECT_FALSE (node.loadPadSample (1, new FailingReader(), "broken"));
    EXPECT_FALSE (node.loadPadSample (10, sineReader (1000, 48000.0, 200.0, 0.5f), "pad ten"));
    EXPECT_FALSE (node.loadPadSample (-1, sineReader (1000, 48000.0, 200.0, 0.5f), "pad minus one"));
    ASSERT_NE (padSample (node, 1), nullptr);
    EXPECT_EQ (padSample (node, 1)->name, "kept");
}

struct AudibleLoadCase
{
    const char* name;
    int padCount;
    bool padMuted;
    bool sounds;
};

class SampleLoadTrigger : public ::testing::TestWithParam<AudibleLoadCase>
{
};

TEST_P (SampleLoadTrigger, LoadingASampleSoundsItOnceOnTheNextBlockWhenThePadIsAudible)
{
    const auto c = GetParam();
    auto desc = drumsDesc (c.padCount);
    // With three pads the record has no entry 3 to write to; the sample is then loaded into a slot
    // beyond the count.
    if (c.padCount > 3)
        desc.drumPads[3].muted = c.padMuted;
    DrumRig rig (desc);
    rig.render.render (512);
    ASSERT_TRUE (rig.node.loadPadSample (3, sineReader (2400, 48000.0, 500.0, 0.5f), "hit"));
    const auto out = rig.render.render (4800);
    EXPECT_EQ (measure::peakAll (out) > 0.05f, c.sounds) << c.name;
    if (c.sounds) // the sample, not the pad's closed hat: a 500 Hz tone that ends with the sample
    {
        EXPECT_NEAR (measure::fundamentalHz (out.getReadPointer (0), 2000, 48000.0, 200.0), 500.0, 5.0);
        // The sample ends after 2400 frames. The pad's own hat has a decay time of about 2670
        // samples and would still ring at 2500, so exact silence there shows that the voice did
        // not sound along with the sample.
        EXPECT_EQ (measure::peakAll (out, 2500), 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P (Pads, SampleLoadTrigger,
                          ::testing::Values (AudibleLoadCase{"AudiblePad", 5, false, true},
                                             AudibleLoadCase{"PadBeyondTheCount", 3, false, false},
                                             AudibleLoadCase{"MutedPad", 5, true, false}),
                          [] (const auto& info) { return std::string (info.param.name); });

struct PlaybackCase
{
    const char* name;
    int frames, impulseAt;
    float sampleStart;
    bool reversed;
    int heardAt; // output sample of the impulse after the trigger
};

class SamplePlayback : public ::testing::TestWithParam<PlaybackCase>
{
};

TEST_P (SamplePlayback, ASamplePlaysFromItsStartFrameOrBackwardsFromItsEnd)
{
    const auto c = GetParam();
    auto desc = drumsDesc (1);
    desc.drumPads[0].sampleStart = c.sampleStart;
    desc.drumPads[0].reversed = c.reversed;
    desc.drumPads[0].decay = 1.0f;
    DrumRig rig (desc);
    // Loading triggers the pad by itself, so output sample 0 is the first frame played. Source and
    // output both run at 48 kHz, so one frame is read for each output sample and the positions can
    // be compared directly.
    ASSERT_TRUE (rig.node.loadPadSample (0, impulseReader (c.frames, c.impulseAt), "click"));
    const auto out = rig.render.render (2048);
    EXPECT_EQ (firstLoud (out, 0.1f), c.heardAt) << c.name;
}

// Start 0.75 of 100 frames would be frame 75, but it is held at 100 - 32 = 68, so the spike at 70
// comes 2 samples in. Start 0.5 of 1000 frames is 500, past the spike at 100. Backwards, playing
// begins at frame 999 and reaches 100 after 899 samples; with start 0.5 it stops at 500 and never
// gets there.
INSTANTIATE_TEST_SUITE_P (Starts, SamplePlayback,
                          ::testing::Values (PlaybackCase{"Forward", 1000, 100, 0.0f, false, 100},
                                             PlaybackCase{"StartHeldThirtyTwoFramesFromTheEnd", 100, 70, 0.75f, false,
                                                          2},
                                             PlaybackCase{"StartSkipsEarlierFrames", 1000, 100, 0.5f, false, -1},
                                             PlaybackCase{"Reversed", 1000, 100, 0.0f, true, 899},
                                             PlaybackCase{"ReversedStopsAtTheStartFrame", 1000, 100, 0.5f, true, -1}),
                          [] (const auto& info) { return std::string (info.param.name); });

struct RateCase
{
    double outputRate;
    int blockSize;
    float pitchSt;
};

class SamplePitch : public ::testing::TestWithParam<RateCase>
{
};

TEST_P (SamplePitch, ASampleKeepsItsPitchAtEveryOutputRateShiftedByThePadsPitch)
{
    const auto c = GetParam();
    auto desc = drumsDesc (1);
    desc.drumPads[0].pitchSt = c.pitchSt;
    desc.drumPads[0].decay = 1.0f;
    DrumRig rig (desc, c.outputRate, c.blockSize);
    ASSERT_TRUE (rig.node.loadPadSample (0, sineReader (88200, 44100.0, 441.0, 0.5f), "tone"));
    // Half a second reads at most 44100 of the 88200 frames, even an octave up, so the tone cannot
    // run out inside the measured 0.3 s.
    const auto out = rig.render.render ((int) (0.5 * c.outputRate));
    // Read at 44.1 / output rate frames a sample times the pitch ratio, so the tone keeps its pitch.
    const double expected = 441.0 * std::exp2 (c.pitchSt / 12.0);
    EXPECT_NEAR (measure::fundamentalHz (out.getReadPointer (0), (int) (0.3 * c.outputRate), c.outputRate), expected,
                 0.005 * expected);
    const auto check = measure::checkSamples (out);
    EXPECT_TRUE (check.ok) << check.what;
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, SamplePitch,
                          ::testing::Values (RateCase{48000.0, 512, 0.0f}, RateCase{48000.0, 487, 12.0f},
                                             RateCase{44100.0, 32, 0.0f}, RateCase{96000.0, 487, -7.0f},
                                             RateCase{96000.0, 32, 12.0f}));

TEST (DrumPadSamples, RemovingASlotMovesTheLaterSamplesDownAndClearingEmptiesOnePad)
{
    AnalogDrumsNode node (nullptr);
    for (int p = 0; p < 10; ++p)
        ASSERT_TRUE (node.loadPadSample (p, sineReader (100, 48000.0, 200.0, 0.5f), juce::String (p)));
    node.removePadSampleSlot (2);
    // Each name is the pad the sample was loaded into, so the list shows that the samples from pad
    // 3 on moved down by one. The last slot has nothing to take over and becomes empty.
    const char* const after[] = {"0", "1", "3", "4", "5", "6", "7", "8", "9"};
    for (int p = 0; p < 9; ++p)
        EXPECT_EQ (padSample (node, p)->name, after[p]);
    EXPECT_EQ (padSample (node, 9), nullptr);

    node.clearPadSample (0);
    EXPECT_EQ (padSample (node, 0), nullptr);
    EXPECT_EQ (padSample (node, 1)->name, "1");
    // Indices outside the pads must be ignored: pad 8 still holds what it had. Unlike removing a
    // slot, clearing pad 0 above moved nothing.
    node.clearPadSample (10);
    node.removePadSampleSlot (-1);
    EXPECT_EQ (padSample (node, 8)->name, "9");
}

TEST (DrumPadSamples, ASampleClearedWhilePlayingFinishesAndTheNextTriggerUsesTheVoice)
{
    auto desc = drumsDesc (1);
    desc.drumPads[0].decay = 1.0f;
    DrumRig rig (desc);
    ASSERT_TRUE (rig.node.loadPadSample (0, sineReader (48000, 48000.0, 1000.0, 0.5f), "long"));
    rig.render.render (512);
    rig.node.clearPadSample (0);
    // Only 5312 of the 48000 frames have been played by the end of this render, so the tone has to
    // go on although the pad no longer lists the sample.
    const auto rest = rig.render.render (4800);
    EXPECT_NEAR (measure::fundamentalHz (rest.getReadPointer (0), 4000, 48000.0, 200.0), 1000.0, 10.0);

    rig.node.prepareToPlay (48000.0, 512); // stops the player
    rig.node.requestPadTrigger (0, 1.0f);
    const auto kick = rig.render.render (9600);
    // Measuring begins 0.1 s after the trigger, so the start of the kick does not count. About 46
    // Hz is far from the 1000 Hz of the sample, so the synthesised voice must be playing.
    EXPECT_NEAR (measure::fundamentalHz (kick.getReadPointer (0) + 4800, 4800, 48000.0, 30.0), 46.0, 3.0);
}

TEST (DrumPadSamples, TheUiStateListsOnePadObjectPerPadWithPeaksOnlyForLoadedPads)
{
    DrumRig rig (drumsDesc (5));
    ASSERT_TRUE (rig.node.loadPadSample (1, sineReader (3200, 48000.0, 300.0, 0.5f), "Snap.wav"));
    rig.node.prepareToPlay (48000.0, 512); // published samples survive preparation
    rig.node.requestPadTrigger (0, 1.0f);
    rig.render.render (512);

    auto state = rig.node.getUiStateJson();
    auto* obj = state.getDynamicObject();
    ASSERT_NE (obj, nullptr);
    EXPECT_EQ (obj->getProperties().getName (0).toString(), "step");
    // Play was never started, so no step is reported, although a pad was triggered and sounds.
    EXPECT_EQ ((int) state["step"], -1);
    const auto* pads = state["pads"].getArray();
    ASSERT_NE (pads, nullptr);
    ASSERT_EQ (pads->size(), 5);
    EXPECT_FALSE ((bool) (*pads)[0]["loaded"]);
    EXPECT_EQ ((*pads)[0]["name"].toString(), "");
    EXPECT_GT ((double) (*pads)[0]["flash"], 0.5);
    EXPECT_FALSE ((*pads)[0].hasProperty ("peaks"));
    EXPECT_TRUE ((bool) (*pads)[1]["loaded"]);
    EXPECT_EQ ((*pads)[1]["name"].toString(), "Snap.wav");
    const auto* peaks = (*pads)[1]["peaks"].getArray();
    ASSERT_NE (peaks, nullptr);
    ASSERT_EQ (peaks->size(), 32);
    // Each point covers 100 frames. A 300 Hz tone repeats every 160 frames and has a crest every
    // 80, so each point holds at least one crest, and 0.5 is scaled by 1.8 to 0.9.
    EXPECT_NEAR ((double) (*peaks)[5], 0.9, 0.01);
    const auto& keys = (*pads)[1].getDynamicObject()->getProperties();
    // The joined names check the order of the keys as well as their presence, since the property
    // set keeps them in the order they were added.
    EXPECT_EQ (keys.getName (0).toString() + keys.getName (1).toString() + keys.getName (2).toString()
                   + keys.getName (3).toString(),
               "loadednameflashpeaks");
}

TEST (DrumPadSamples, ASampleReplacedWhilePlayingIsNeverFreedOnTheAudioThread)
{
    auto desc = drumsDesc (1);
    desc.drumPads[0].decay = 0.05f; // the player's envelope ends within a few blocks
    DrumRig rig (desc);
    ASSERT_TRUE (rig.node.loadPadSample (0, sineReader (48000, 48000.0, 300.0, 0.5f), "first"));
    rig.render.render (512); // taken and playing

    size_t frees = 0, allocations = 0;
    // The rig's beat hook is replaced here, which does no harm because the transport is never
    // started. Clearing and loading happen between the render calls and so stay outside the
    // measured blocks.
    rig.render.beforeBlock = [] (int64_t) { tolva::kavel::test::startCountingHeapUse(); };
    rig.render.afterBlock = [&] (int64_t, const juce::MidiBuffer&)
    {
        const auto use = tolva::kavel::test::stopCountingHeapUse();
        frees += use.frees;
        allocations += use.allocations;
    };
    // The message thread replaces the sample, then clears it, while the player still holds the old one;
    // the player then ends, and a new trigger plays the voice.
    rig.node.clearPadSample (0);
    rig.render.render (512);
    ASSERT_TRUE (rig.node.loadPadSample (0, sineReader (4800, 48000.0, 600.0, 0.5f), "second"));
    // One second is far longer than the 4800-frame sample, so the player comes to its end inside
    // the measured blocks.
    rig.render.render (48000);
    rig.node.clearPadSample (0);
    rig.render.render (512);
    rig.node.requestPadTrigger (0, 1.0f);
    rig.render.render (48000);
    EXPECT_EQ (frees, 0u);
    EXPECT_EQ (allocations, 0u);
    (void) rig.node.getUiStateJson(); // the message thread lets go of what the players left
}
