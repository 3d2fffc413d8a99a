// The compiler seen from outside: what header directives, module types, limits, sections and
// the polyphony budget produce for given script texts.

#include "tests/dsp_script/DspTestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace tolva::kavel
{
namespace
{

std::string repeat (const std::string& s, int n)
{
    // A count of zero or less gives an empty string.
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST (DspCompiler, TheDefaultScriptIsAFourKnobEffectOfSeventyFourInstructions)
{
    // Per line: the two lp(sat(...)) lines emit 15 each, the two delay lines 11 each, the two lerp lines 11 each.
    auto c = test::compileText (dspDefaultScript);
    ASSERT_TRUE (c.ok) << c.result.error;
    EXPECT_EQ (c.result.instructionCount, 74);
    EXPECT_EQ (c.program->units.size(), 6u);
    EXPECT_EQ (c.result.moduleType, "fx");
    EXPECT_EQ (c.result.maxVoices, 1);
    EXPECT_EQ (c.result.name, "Custom Module");
    EXPECT_EQ (c.result.subtitle, "Stereo Audio FX \xC2\xB7 Edit or Paste Code");
    ASSERT_EQ (c.result.params.size(), 4u);
    const char* labels[] = {"TONE", "DRIVE", "SPACE", "MIX"};
    const float defaults[] = {0.65f, 0.25f, 0.40f, 1.0f};
    for (size_t i = 0; i < 4; ++i)
    {
        // Ids count from 1 while the vector counts from 0, so p1 is at index 0.
        EXPECT_EQ (c.result.params[i].id, "p" + std::to_string (i + 1));
        EXPECT_EQ (c.result.params[i].label, labels[i]);
        EXPECT_FLOAT_EQ (c.result.params[i].defaultVal, defaults[i]);
    }
}

TEST (DspCompiler, AScriptWithoutDirectivesGetsTheDefaultNameAndFourKnobs)
{
    auto c = test::compileText ("outL = inL;");
    ASSERT_TRUE (c.ok);
    EXPECT_EQ (c.result.name, "Custom Module");
    EXPECT_EQ (c.result.subtitle, "Compiled Native DSP");
    // Four knobs exist even when the script declares none. The fourth differs from the others: it
    // is labelled MIX and starts at 0.72, where an undeclared p3 is just PARAM 3.
    ASSERT_EQ (c.result.params.size(), 4u);
    EXPECT_EQ (c.result.params[3].label, "MIX");
    EXPECT_FLOAT_EQ (c.result.params[3].defaultVal, 0.72f);
    EXPECT_EQ (c.result.params[2].label, "PARAM 3");
}

TEST (DspCompiler, ParamDirectivesSetLabelsDefaultsAndTheKnobCount)
{
    struct Case
    {
        const char* line;
        // The highest declared knob number, but not less than four.
        size_t count;
        // The vector index of the knob to check, which is its number less one.
        size_t index;
        const char* label;
        float defaultVal;
    };
    // A default above 1 is read as a percentage, with or without the sign: 50 gives 0.5 and 1.5
    // gives 0.015, while exactly 1 stays 1.0. Negative values clamp to 0, and text after the
    // digits is ignored. A label is put in upper case and cut to 12 characters, so "resonance
    // amount" ends in AM. An unclosed quote, a number of 9 or a capital P leaves the knobs at
    // their defaults.
    const Case cases[] = {
        {"// @param p7 cutoff", 7, 6, "CUTOFF", 0.5f},
        {"// @param p1 a 50", 4, 0, "A", 0.5f},
        {"// @param p1 a 50%", 4, 0, "A", 0.5f},
        {"// @param p1 a 1", 4, 0, "A", 1.0f},
        {"// @param p1 a 1.5", 4, 0, "A", 0.015f},
        {"// @param p1 a 100%", 4, 0, "A", 1.0f},
        {"// @param p1 a -20", 4, 0, "A", 0.0f},
        {"// @param p1 a 0.3", 4, 0, "A", 0.3f},
        {"// @param p1 a 50abc", 4, 0, "A", 0.5f},
        {"// @param p2 tone loud", 4, 1, "TONE", 0.5f},
        {"// @param p2 \"resonance amount\" 0.9", 4, 1, "RESONANCE AM", 0.9f},
        {"// @param p2 'x y' 20%", 4, 1, "X Y", 0.2f},
        {"// @param p2 \"open 0.9", 4, 1, "PARAM 2", 0.5f},
        {"// @param p9 nine 0.1", 4, 0, "PARAM 1", 0.5f},
        {"// @param P5 big 0.1", 4, 0, "PARAM 1", 0.5f},
        {"//@paramp6", 6, 5, "PARAM 6", 0.5f},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.line);
        auto c = test::compileText (std::string (tc.line) + "\noutL = inL;\n");
        ASSERT_TRUE (c.ok);
        ASSERT_EQ (c.result.params.size(), tc.count);
        EXPECT_EQ (c.result.params[tc.index].label, tc.label);
        EXPECT_NEAR (c.result.params[tc.index].defaultVal, tc.defaultVal, 1e-6f);
    }
    // Declaring p7 alone also creates p5 and p6, which fill the gap with numbered labels.
    auto seven = test::compileText ("// @param p7 cutoff\noutL = inL;");
    EXPECT_EQ (seven.result.params[4].label, "PARAM 5");
    EXPECT_EQ (seven.result.params[5].label, "PARAM 6");
}

TEST (DspCompiler, NamesAndSubtitlesAreCutAndLaterDirectivesWin)
{
    const std::string forty (40, 'n'), sixty (60, 's');
    // Both texts are longer than their limits of 32 and 52 characters, and the second name must
    // replace the first rather than be appended to it.
    auto c = test::compileText ("// @name first\n// @name " + forty + "\n// @subtitle " + sixty + "\noutL = inL;");
    EXPECT_EQ (c.result.name, std::string (32, 'n'));
    EXPECT_EQ (c.result.subtitle, std::string (52, 's'));
    // A cut never splits a UTF-8 character.
    auto dots = test::compileText ("// @name " + repeat ("\xC2\xB7", 40) + "\noutL = inL;");
    // Each dot takes two bytes, so the 32 kept here are 64 bytes: the limit counts characters.
    EXPECT_EQ (dots.result.name, repeat ("\xC2\xB7", 32));
    // An empty rest empties the name again, which then falls back to the default.
    auto empty = test::compileText ("// @name Mine\n// @name\noutL = inL;");
    EXPECT_EQ (empty.result.name, "Custom Module");
    // A directive on a line starting with /* is not read; inside a block comment it is.
    auto block = test::compileText ("/* // @name Hidden */\n/*\n// @subtitle Seen\n*/\noutL = inL;");
    EXPECT_EQ (block.result.name, "Custom Module");
    EXPECT_EQ (block.result.subtitle, "Seen");
}

TEST (DspCompiler, TheModuleTypeIsInferredUnlessTheTypeDirectiveFixesIt)
{
    struct Case
    {
        const char* script;
        const char* moduleType;
        // Follows what the code reads, not the module type: a midi module with a constant gate has
        // false, an effect that reads gate has true.
        bool readsMidi;
    };
    // Without a directive, audio output together with a MIDI input such as gate makes a synth, and
    // audio alone makes an effect. Writing only outCV makes a mod module, and emitNote without
    // audio makes a midi one. Emitting notes does not itself count as reading MIDI: emitNote(1,
    // ...) beside audio stays fx. Type words have synonyms and ignore case. A bare @type switches
    // inference off and gives fx, as the last case shows with code that would otherwise be a
    // synth.
    const Case cases[] = {
        {"out = inL * 0.5;", "fx", false},
        {"outCV = lfo(2);", "mod", false},
        {"x = emitNote(gate, 60, 0.8, 0.2);", "midi", true},
        {"outL = saw(noteHz) * gate; outR = outL;", "synth", true},
        {"outL = inL; x = emitNote(gate, 60, 0.8, 0.2);", "synth", true},
        {"outL = inL * 2; x = emitNote(1, 60, 0.8, 0.2);", "fx", false},
        {"// @type midi\noutL = inL; x = emitNote(1, 60, 0.8, 0.2);", "midi", false},
        {"// @type Instrument\noutL = inL;", "synth", false},
        {"// @type INST\noutL = inL;", "synth", false},
        {"// @type cv\noutL = inL;", "mod", false},
        {"// @type effect\noutL = saw(noteHz) * gate;", "fx", true},
        {"// @type\noutL = saw(noteHz) * gate;", "fx", true},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.script);
        auto c = test::compileText (tc.script);
        ASSERT_TRUE (c.ok) << c.result.error;
        EXPECT_EQ (c.result.moduleType, tc.moduleType);
        EXPECT_EQ (c.result.readsMidi, tc.readsMidi);
    }
}

/** A synth of exactly n instructions with the given heavy unit lines (5 instructions each). */
std::string synthOf (int n, const std::string& heavyLine = {}, int heavyCount = 0)
{
    // The first line loads noteHz, runs saw, loads gate, multiplies and stores, which is 5; the
    // copy to outR is a load and a store.
    std::string s = "outL = saw(noteHz) * gate;\noutR = outL;\n"; // 7 instructions
    // Instructions still to be filled. The caller must leave none or at least two after the heavy
    // lines, because the smallest filler takes 2.
    int left = n - 7;
    for (int i = 0; i < heavyCount; ++i, left -= 5)
        s += heavyLine + "\n";
    // The plain filler below adds 2 at a time, so an odd remainder needs one line of 3 first. For
    // n = 140 the remainder is 133; this line brings it to 130, and 65 fillers complete it.
    if (left % 2 != 0)
    {
        s += "z = -1;\n"; // 3 instructions
        left -= 3;
    }
    return s + repeat ("x = 1;\n", left / 2);
}

TEST (DspCompiler, ASynthsVoiceCountFollowsItsSizeAndHeavyUnits)
{
    struct Case
    {
        std::string script;
        int instructions;
        int voices;
        bool warning;
    };
    // Size alone steps the count down: 140 instructions still get 12 voices and 141 get 8, then
    // 250 get 6 and 381 get 4. The last four scripts have only 100 instructions, so their lower
    // counts come from the heavy units: one gives 6, two or three give 4, four give 3. The warning
    // does not follow from the voice count alone, since 6 voices occur both with it and without
    // it. The -1 in bufRead adds a negation, which brings that line to the 5 instructions synthOf
    // assumes.
    const Case cases[] = {
        {synthOf (140), 140, 12, false},
        {synthOf (141), 141, 8, false},
        {synthOf (240), 240, 8, false},
        {synthOf (250), 250, 6, true},
        {synthOf (381), 381, 4, true},
        {synthOf (100, "h = delay(0, 1, 0);", 1), 100, 6, false},
        {synthOf (100, "h = comb(0, 100, 0);", 2), 100, 4, true},
        {synthOf (100, "h = allpass(0, 1, 0);", 4), 100, 3, true},
        {synthOf (100, "h = bufRead(1, -1);", 3), 100, 4, true},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.instructions);
        auto c = test::compileText (tc.script);
        ASSERT_TRUE (c.ok) << c.result.error;
        // Checked before the counts because the voice budget is for synths; an effect gets a
        // single voice whatever its size.
        ASSERT_EQ (c.result.moduleType, "synth");
        EXPECT_EQ (c.result.instructionCount, tc.instructions);
        EXPECT_EQ (c.result.maxVoices, tc.voices);
        EXPECT_EQ (c.program->voiceCount, tc.voices);
        EXPECT_EQ (c.result.heavyWarning, tc.warning);
    }
}

TEST (DspCompiler, APostSectionCompilesOnlyForASynth)
{
    // Reading noteHz and gate makes this a synth by inference, so each script built on it takes
    // the synth path without a type directive.
    const std::string synth = "outL = saw(noteHz) * gate;\noutR = outL;\n";
    auto withPost = test::compileText (synth + "// @post\nout = inL * 0.5;\noutCV = 0.1;\n");
    ASSERT_TRUE (withPost.ok) << withPost.result.error;
    ASSERT_NE (withPost.program->post, nullptr);
    EXPECT_EQ (withPost.result.postInstructionCount, 10);
    EXPECT_TRUE (withPost.result.writesCv);
    EXPECT_EQ (withPost.program->post->type, 0);

    // Comments only after the marker: accepted, no post program.
    auto commentsOnly = test::compileText (synth + "// @POST\n// nothing here\n");
    ASSERT_TRUE (commentsOnly.ok);
    EXPECT_EQ (commentsOnly.program->post, nullptr);
    EXPECT_EQ (commentsOnly.result.postInstructionCount, 0);

    // An effect with a marker is one section; its directives after the marker are read.
    auto effect = test::compileText ("outL = inL;\n// @post -- bus\noutR = inR;\n// @name Late\n");
    ASSERT_TRUE (effect.ok);
    EXPECT_EQ (effect.program->post, nullptr);
    // Two instructions from each side of the marker: the code after it is compiled into the same
    // program, not dropped.
    EXPECT_EQ (effect.result.instructionCount, 4);
    EXPECT_EQ (effect.result.maxVoices, 1);
    EXPECT_EQ (effect.result.name, "Late");

    // For a synth, directives after the marker are not read.
    auto lateName = test::compileText (synth + "// @post\nout = inL;\n// @name Late\n");
    EXPECT_EQ (lateName.result.name, "Custom Module");

    // Words that only start like the marker are comments.
    for (const char* notMarker : {"// @postfx\n", "// posting\n"})
    {
        auto c = test::compileText (synth + notMarker + "out = inL;\n");
        ASSERT_TRUE (c.ok);
        // With no post program, the line after the comment has become part of the voice code.
        EXPECT_EQ (c.program->post, nullptr) << notMarker;
    }

    // The voice and post sections each have 64 units (the voice's saw is one of them).
    auto units = test::compileText (synth + repeat ("a = noise();\n", 63) + "// @post\n" + repeat ("a = noise();\n", 64)
                                    + "out = inL;\n");
    // The two sections hold 128 units together, so this compiles only while each keeps its own
    // count.
    EXPECT_TRUE (units.ok) << units.result.error;
}

TEST (DspCompiler, HiddenNamesTakeVariableSlots)
{
    // Builds n assignments to n different names, each taking one variable slot.
    auto names = [] (int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "v" + std::to_string (i) + " = 1;\n";
        return s;
    };
    // The outputs take no variable slot: 96 names and an assignment to outL still fit.
    EXPECT_TRUE (test::compileText (names (96) + "outL = 1;").ok);
    // A call statement needs "__discard", an out assignment "__monoOut".
    EXPECT_FALSE (test::compileText (names (96) + "noise();\noutL = 1;").ok);
    EXPECT_TRUE (test::compileText (names (95) + "noise();\noutL = 1;").ok);
    // Both hidden names are needed here, so 95 + 2 = 97 is one too many, while the 94 + 2 = 96
    // tried last fits exactly.
    auto both = test::compileText (names (95) + "noise();\nout = 1;");
    EXPECT_FALSE (both.ok);
    EXPECT_EQ (both.result.error, "Too many variables (max 96)");
    EXPECT_TRUE (test::compileText (names (94) + "noise();\nout = 1;").ok);
}

TEST (DspCompiler, SharedBuffersAreMarkedOnlyWhenNamedByALiteral)
{
    struct Case
    {
        const char* call;
        // Bit n stands for shared buffer n, so 0xFF marks all eight.
        uint32_t mask;
    };
    // A literal is cut to a whole number before it is used, so 7.9 marks buffer 7. When the buffer
    // cannot be told from the text, as with a variable, or the number lies outside 0 to 7, all
    // eight are marked so that no buffer the script may touch is left out.
    const Case cases[] = {
        {"bufRead(3, 100)", 1u << 3},   {"bufWrite(0, inL)", 1u << 0}, {"bufRead(7.9, 1)", 1u << 7},
        {"bufRead(3 + k, 1)", 1u << 3}, {"bufRead(k, 100)", 0xFFu},    {"bufRead(9, 1)", 0xFFu},
        {"bufRead(-1, 1)", 0xFFu},      {"bufRead(1e30, 1)", 0xFFu},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.call);
        auto c = test::compileText (std::string ("k = 2;\noutL = ") + tc.call + ";");
        ASSERT_TRUE (c.ok) << c.result.error;
        EXPECT_EQ (c.program->usedBufferMask, tc.mask);
    }
}

TEST (DspCompiler, StateDeclarationsKeepTheirOrderAndSlot)
{
    // The third declaration reuses the name k and ends at the line break without a semicolon; both
    // must be accepted.
    auto c = test::compileText ("state k = -0.5;\nstate m;\nstate k = 2\noutL = k;");
    ASSERT_TRUE (c.ok);
    // A repeated name adds an entry but no slot: three entries share two slots, and the third
    // points back to the first. A declaration without a value starts at 0.
    ASSERT_EQ (c.program->stateInits.size(), 3u);
    EXPECT_EQ (c.program->stateInits[0].slot, firstUserSlot);
    EXPECT_FLOAT_EQ (c.program->stateInits[0].value, -0.5f);
    EXPECT_EQ (c.program->stateInits[1].slot, firstUserSlot + 1);
    EXPECT_FLOAT_EQ (c.program->stateInits[1].value, 0.0f);
    EXPECT_EQ (c.program->stateInits[2].slot, firstUserSlot);
    // A state declaration emits nothing: outL = k is load and store.
    EXPECT_EQ (c.result.instructionCount, 2);
    // The later entry for a slot wins when a state starts.
    EXPECT_FLOAT_EQ (test::runMono (*c.program, 1).back().outL, 2.0f);
}

TEST (DspCompiler, NumberLiteralsReadTheSameUnderADecimalCommaLocale)
{
    // A null locale only queries the current setting. The returned text may be overwritten by the
    // next setlocale call, so it is copied before the loop below.
    const char* previous = std::setlocale (LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    bool switched = false;
    // Locale names differ between systems, so several are tried. A failed call returns null and
    // changes nothing, which is why skipping the test needs no restore.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"})
        if (std::setlocale (LC_ALL, name) != nullptr)
        {
            switched = true;
            break;
        }
    if (!switched)
        GTEST_SKIP() << "no locale with a decimal comma is installed (Debian package locales-all)";

    auto c = test::compileText ("// @param p1 tone 0.25\nx = 0.5;\noutL = x * 1.5e1;");
    // A failed compile must not be run, so empty outputs stand in until the result is checked
    // below.
    const DspRunOutputs out = c.ok ? test::runMono (*c.program, 1).back() : DspRunOutputs{};
    // The locale belongs to the whole process. It is restored before the first ASSERT, because a
    // failing ASSERT leaves the function at once and later tests would then run with the comma.
    std::setlocale (LC_ALL, saved.c_str());

    ASSERT_TRUE (c.ok) << c.result.error;
    // 0.5 * 15 = 7.5. A reader that stopped at the point would take 0.5 as 0 and give 0.
    EXPECT_FLOAT_EQ (out.outL, 7.5f);
    EXPECT_FLOAT_EQ (c.result.params[0].defaultVal, 0.25f);
}

TEST (DspCompiler, LiteralsBelowTheSmallestNormalFloatReadAsZero)
{
    // The cases reach zero in different ways: 1e-40 still fits a float as a subnormal, 1e-50 is
    // too small even for that, the third is small without an exponent, and the last has an
    // exponent too large for a 32-bit integer.
    for (const char* literal : {"1e-40", "1e-50", "0.0000000000000000000000000000000000000000001", "1e-99999999999"})
    {
        auto c = test::compileText (std::string ("outL = ") + literal + ";");
        ASSERT_TRUE (c.ok) << literal << ": " << c.result.error;
        // The literal is the first thing the assignment emits, so instruction 0 carries its value.
        EXPECT_EQ (c.program->instructions[0].value, 0.0f) << literal;
    }
    // Overflow stays an error, however it is written.
    for (const char* literal : {"1e39", "340282357000000000000000000000000000000", "0.5e99999999999"})
        EXPECT_EQ (test::compileText (std::string ("outL = ") + literal + ";").result.error, "Invalid number literal")
            << literal;
    // Just under the largest float, about 3.4028235e38. The long literal above is just over it and
    // is refused, so the two pin the limit from both sides.
    EXPECT_TRUE (test::compileText ("outL = 3.4028234e38;").ok);
}

TEST (DspCompiler, NestingUpToTheLimitStillCompiles)
{
    // 200 parentheses and 200 nested ifs are within the limit of 256.
    auto parens = test::compileText ("outL = " + repeat ("(", 200) + "1" + repeat (")", 200) + ";");
    EXPECT_TRUE (parens.ok) << parens.result.error;
    // This nest is 120 blocks deep, below the same limit, with the assignment in the innermost
    // block.
    auto ifs = test::compileText (repeat ("if (1) {\n", 120) + "outL = 1;\n" + repeat ("}\n", 120));
    EXPECT_TRUE (ifs.ok) << ifs.result.error;
    // Many "+" signs are skipped without recursion.
    EXPECT_TRUE (test::compileText ("outL = " + repeat ("+", 100000) + "1;").ok);
}

TEST (DspCompiler, JumpsOfIfAndElsePointPastTheirBlocks)
{
    auto c = test::compileText ("if (gate) { outL = 1; } else if (inL) { outL = 2; } else { outL = 3; }");
    ASSERT_TRUE (c.ok);
    const auto& code = c.program->instructions;
    // A target beyond its own jump means that execution only moves forward, so a script made of
    // such jumps ends. A target equal to the size is valid: it means the end of the program, where
    // the last block's exit leads.
    for (size_t i = 0; i < code.size(); ++i)
        if (code[i].op == (uint8_t) DspOp::Jump || code[i].op == (uint8_t) DspOp::JumpIfFalse)
        {
            EXPECT_GT (code[i].arg, i);
            EXPECT_LE (code[i].arg, code.size());
        }
    // Runs reuse the program's mono state, but the script keeps nothing between samples and writes
    // outL on each path, so the order of the calls does not matter.
    auto run = [&] (float gate, float inL)
    {
        DspRunInputs in = test::inputsAt (48000.0);
        in.gate = gate;
        in.inL = inL;
        return test::runOnce (*c.program, c.program->monoState, in).outL;
    };
    // The first block must jump over the rest of the chain. Without that jump, gate 1 and inL 0
    // would fall through to the second test, fail it and return 3.
    EXPECT_EQ (run (1, 0), 1.0f);
    // The first test jumps to the second, which passes, and its block then skips the final else.
    EXPECT_EQ (run (0, 1), 2.0f);
    EXPECT_EQ (run (0, 0), 3.0f);
}

} // namespace
} // namespace tolva::kavel
