// The custom module's compile entry point: what it publishes and what it answers.

#include "dsp_script/CustomDspNode.h"

#include <gtest/gtest.h>

namespace tolva::kavel
{
namespace
{

TEST (CustomDspNode, ANewModuleHasItsDefaultEffectPendingWithTheDefaultKnobs)
{
    TransportContext ctx;
    CustomDspNode node (&ctx);
    const auto program = node.getPendingProgram ();
    ASSERT_NE (program, nullptr);
    EXPECT_EQ (program->instructions.size (), 74u);
    EXPECT_FALSE (node.isSynth.load ());
    EXPECT_FLOAT_EQ (node.knobTarget[0].load (), 0.65f);
    EXPECT_FLOAT_EQ (node.knobTarget[3].load (), 1.0f);
    EXPECT_FLOAT_EQ (node.knobTarget[7].load (), 0.5f);
    // Prepared at the node's rate: its delay lines exist.
    EXPECT_GE (program->monoState.units[4].buffer.size (), 2048u);
}

TEST (CustomDspNode, AFailedCompileAnswersTheErrorAndKeepsThePublishedProgram)
{
    TransportContext ctx;
    CustomDspNode node (&ctx);
    const auto before = node.getPendingProgram ();
    const CompileResult bad = node.compileAndPublish ("outL = foo(inL);");
    EXPECT_FALSE (bad.ok);
    EXPECT_EQ (bad.errorLine, 1);
    EXPECT_EQ (bad.error, juce::String::fromUTF8 (
                              "Unknown function 'foo()' \xE2\x80\x94 click Guide for supported DSP functions"));
    EXPECT_EQ (bad.name, "Custom Module");
    EXPECT_EQ (node.getPendingProgram (), before);

    const CompileResult synth =
        node.compileAndPublish ("// @param p2 \"Bright\" 30%\noutL = saw(noteHz) * gate;\noutR = outL;");
    ASSERT_TRUE (synth.ok);
    EXPECT_EQ (synth.moduleType, "synth");
    EXPECT_EQ (synth.params[1].label, "BRIGHT");
    EXPECT_TRUE (node.isSynth.load ());
    EXPECT_NE (node.getPendingProgram (), before);
}

TEST (CustomDspNode, ARecordCompilesItsCodeWhenItChangesAndDrivesP4FromMix)
{
    TransportContext ctx;
    CustomDspNode node (&ctx);
    ModuleDesc desc;
    desc.params["mix"] = 0.3f;
    desc.customDspCode = "outL = saw(noteHz) * gate;\noutR = outL;";
    node.applyModuleDesc (desc, false);
    EXPECT_TRUE (node.isSynth.load());
    EXPECT_NEAR (node.knobTarget[3].load(), 0.3f, 1e-6f);
    const auto synth = node.getPendingProgram();

    desc.customDspCode.clear(); // an empty code keeps the running script
    node.applyModuleDesc (desc, false);
    EXPECT_EQ (node.getPendingProgram(), synth);
}

} // namespace
} // namespace tolva::kavel
