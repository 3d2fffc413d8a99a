// The custom module's compile entry point (what it publishes and answers) and, rendered on the node
// itself to read its exact MIDI output, the MIDI generator's notes and the note-offs it owes.

#include "dsp_script/CustomDspNode.h"
#include "support/NodeRender.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tolva::kavel
{
namespace
{

TEST (CustomDspNode, ANewModuleHasItsDefaultEffectPendingWithTheDefaultKnobs)
{
    // The node is given a pointer to the context, so the context is declared first and is
    // destroyed after the node.
    TransportContext ctx;
    CustomDspNode node (&ctx);
    // Nothing is compiled or prepared here before the checks, so the constructor alone must leave
    // a usable program behind.
    const auto program = node.getPendingProgram();
    ASSERT_NE (program, nullptr);
    EXPECT_EQ (program->instructions.size(), 74u);
    EXPECT_FALSE (node.isSynth.load());
    EXPECT_FLOAT_EQ (node.knobTarget[0].load(), 0.65f);
    EXPECT_FLOAT_EQ (node.knobTarget[3].load(), 1.0f);
    // The default script declares four knobs; index 7 lies beyond them and rests at the neutral
    // 0.5.
    EXPECT_FLOAT_EQ (node.knobTarget[7].load(), 0.5f);
    // Prepared at the node's rate: its delay lines exist.
    EXPECT_GE (program->monoState.units[4].buffer.size(), 2048u);
}

TEST (CustomDspNode, AFailedCompileAnswersTheErrorAndKeepsThePublishedProgram)
{
    TransportContext ctx;
    CustomDspNode node (&ctx);
    // Kept for an identity check: a rebuilt program with the same content would still count as a
    // replacement.
    const auto before = node.getPendingProgram();
    const CompileResult bad = node.compileAndPublish ("outL = foo(inL);");
    EXPECT_FALSE (bad.ok);
    EXPECT_EQ (bad.errorLine, 1);
    EXPECT_EQ (bad.error, juce::String::fromUTF8 (
                              "Unknown function 'foo()' \xE2\x80\x94 click Guide for supported DSP functions"));
    EXPECT_EQ (bad.name, "Custom Module");
    EXPECT_EQ (node.getPendingProgram(), before);

    // No type directive is given, so reading noteHz and gate while writing audio is what makes
    // this a synth. The p2 directive lands at index 1, its label in upper case.
    const CompileResult synth =
        node.compileAndPublish ("// @param p2 \"Bright\" 30%\noutL = saw(noteHz) * gate;\noutR = outL;");
    ASSERT_TRUE (synth.ok);
    EXPECT_EQ (synth.moduleType, "synth");
    EXPECT_EQ (synth.params[1].label, "BRIGHT");
    EXPECT_TRUE (node.isSynth.load());
    EXPECT_NE (node.getPendingProgram(), before);
}

TEST (CustomDspNode, ARecordCompilesItsCodeWhenItChangesAndDrivesP4FromMix)
{
    TransportContext ctx;
    CustomDspNode node (&ctx);
    ModuleDesc desc;
    desc.params["mix"] = 0.3f;
    // The script declares no knobs, and p4 then defaults to 0.72, so the 0.3 read below can only
    // come from the record's mix value.
    desc.customDspCode = "outL = saw(noteHz) * gate;\noutR = outL;";
    node.applyModuleDesc (desc, false);
    EXPECT_TRUE (node.isSynth.load());
    EXPECT_NEAR (node.knobTarget[3].load(), 0.3f, 1e-6f);
    const auto synth = node.getPendingProgram();

    desc.customDspCode.clear(); // an empty code keeps the running script
    node.applyModuleDesc (desc, false);
    EXPECT_EQ (node.getPendingProgram(), synth);
}

struct SentNote
{
    // Counted in samples from the start of rendering, not from the start of a block.
    int64_t position;
    bool on;
    int note;
    // EXPECT_EQ on two vectors of notes needs this comparison.
    bool operator== (const SentNote& o) const { return position == o.position && on == o.on && note == o.note; }
};

// GoogleTest uses this to print the notes when a comparison fails, so it must stay in the
// namespace of SentNote to be found.
std::ostream& operator<< (std::ostream& os, const SentNote& n)
{
    return os << (n.on ? "on " : "off ") << n.note << " @" << n.position;
}

/** Collects the notes a node leaves in its MIDI buffer, at absolute positions. */
void logNotes (test::NodeRender& render, std::vector<SentNote>& log)
{
    // The callback holds a reference, so the log must outlive every later render call.
    render.afterBlock = [&log] (int64_t start, const juce::MidiBuffer& midi)
    {
        for (const auto meta : midi)
        {
            const auto m = meta.getMessage();
            // JUCE reports a note-on with velocity 0 as a note-off, so such a message is logged as
            // off.
            if (m.isNoteOnOrOff())
                log.push_back ({start + meta.samplePosition, m.isNoteOn(), m.getNoteNumber()});
        }
    };
}

TEST (CustomDspNode, AMidiGeneratorAnswersEachFreshNoteWithAFifthAboveAndItsNoteOffATenthOfASecondLater)
{
    TransportContext ctx;
    ctx.playing = true;
    CustomDspNode node (&ctx);
    ASSERT_TRUE (node.compileAndPublish ("// @type midi\nx = emitNote(gate, noteMidi + 7, vel, 0.1);\n").ok);
    test::NodeRender render (node, 48000.0, 512);
    std::vector<SentNote> sent;
    logNotes (render, sent);

    // The gate rises at 1000 and stays high until 4000, so the key at 2000 triggers nothing. The
    // next rise is at 10000.
    render.noteOn (1000, 60);
    render.noteOn (2000, 64); // overlaps: the gate stays high
    render.noteOff (3000, 60);
    render.noteOff (4000, 64);
    render.noteOn (10000, 62);
    render.noteOff (11000, 62);
    render.render (20000);
    ctx.playing = false;
    render.noteOn (21000, 50);
    render.noteOff (22000, 50);
    render.render (10000);

    // A length of 0.1 s at 48000 Hz is 4800 samples: 1000 + 4800 = 5800 and 10000 + 4800 = 14800.
    // The pitches are 60 + 7 and 62 + 7.
    const std::vector<SentNote> expected{{1000, true, 67}, {5800, false, 67}, {10000, true, 69}, {14800, false, 69}};
    EXPECT_EQ (sent, expected) << "incoming notes do not pass, and nothing is sent while stopped";
}

TEST (CustomDspNode, NoteOffsAGeneratorOwesGoOutAtTheStartOfTheBlockThatWouldDropThem)
{
    struct Case
    {
        const char* name;
        std::function<void (CustomDspNode&)> act;
        /** A re-prepared program starts afresh and so plays the key still held once more. */
        bool heldKeyPlaysAgain = false;
    } cases[] = {
        {"a new generator script",
         [] (CustomDspNode& n) { n.compileAndPublish ("// @type midi\nx = emitNote(gate, 40, vel, 0.2);\n"); }},
        {"a new effect script",
         [] (CustomDspNode& n) { n.compileAndPublish ("// @type fx\noutL = inL;\noutR = inR;\n"); }},
        {"a new sample rate", [] (CustomDspNode& n) { n.prepareToPlay (96000.0, 512); }, true},
        {"muting",
         [] (CustomDspNode& n)
         {
             ModuleDesc muted;
             muted.muted = true;
             n.applyModuleDesc (muted, false);
         }},
    };
    for (const auto& c : cases)
    {
        TransportContext ctx;
        ctx.playing = true;
        CustomDspNode node (&ctx);
        // Four seconds are 192000 samples, so the note is still sounding when the action runs.
        ASSERT_TRUE (node.compileAndPublish ("// @type midi\nx = emitNote(gate, noteMidi + 7, vel, 4.0);\n").ok);
        test::NodeRender render (node, 48000.0, 512);
        std::vector<SentNote> sent;
        logNotes (render, sent);
        render.noteOn (100, 60);
        // 2048 is four whole blocks of 512, so the action falls exactly on a block boundary.
        render.render (2048);
        c.act (node);
        // The note's natural end at 192100 falls inside this stretch, so a second note-off would
        // show up. After the change to 96000 Hz, the replayed note lasts 384000 samples and ends
        // beyond it.
        render.render (48000 * 5); // past the note's own end

        // In the replay case both events share sample 2048, and the off must come first or it
        // would silence the new note.
        std::vector<SentNote> expected{{100, true, 67}, {2048, false, 67}};
        if (c.heldKeyPlaysAgain)
            expected.push_back ({2048, true, 67});
        EXPECT_EQ (sent, expected) << c.name;
    }
}

} // namespace
} // namespace tolva::kavel
