// Every script under scripts/ states what it must do in its own comment lines:
//   // expect-error: LINE MESSAGE       the compile fails with exactly this line and message
//   // expect-type: fx|synth|mod|midi   the compile succeeds with this module type
//   // expect-instructions: N           ... and this many instructions (post: expect-post-instructions)
//   // run: samples=N [inL=..] [inR=..] expect [outL=..] [outR=..] [outCV=..]
//                                       the outputs of the last of N samples of the mono state

#include "tests/dsp_script/DspTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tolva::kavel
{
namespace
{

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, not an error.
std::string readFile (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The marker includes the slashes and the colon, so expect-instructions does not match inside
// expect-post-instructions. The first match in the text counts. An absent directive and one with
// nothing after the colon both give an empty string, which callers read as "not stated".
std::string directive (const std::string& text, const std::string& key)
{
    const std::string marker = "// " + key + ":";
    const size_t at = text.find (marker);
    if (at == std::string::npos)
        return {};
    const size_t start = at + marker.size();
    // On a last line without a newline find returns npos, and npos minus start is still large
    // enough for substr to take the rest of the text.
    std::string value = text.substr (start, text.find ('\n', start) - start);
    while (!value.empty() && value.front() == ' ')
        value.erase (0, 1);
    return value;
}

// Words before "expect" fill the inputs and words after it the expected outputs. "samples=3
// inL=0.5 expect outL=0.25" holds inL at 0.5 for three samples and compares the third outL with
// 0.25. A word without "=" fails and leaves this function, but the caller goes on to the next
// file.
void checkRun (const std::string& line, test::CompiledScript& script)
{
    std::istringstream words (line);
    std::map<std::string, float> inputs, expected;
    bool expecting = false;
    for (std::string word; words >> word;)
    {
        if (word == "expect")
        {
            expecting = true;
            continue;
        }
        const size_t eq = word.find ('=');
        ASSERT_NE (eq, std::string::npos) << word;
        (expecting ? expected : inputs)[word.substr (0, eq)] = std::stof (word.substr (eq + 1));
    }
    DspRunInputs in = test::inputsAt (48000.0);
    in.inL = inputs.count ("inL") ? inputs["inL"] : 0.0f;
    in.inR = inputs.count ("inR") ? inputs["inR"] : 0.0f;
    const int samples = inputs.count ("samples") ? (int) inputs["samples"] : 1;
    const auto outs = test::runMono (*script.program, samples, in);
    const DspRunOutputs last = outs.back();
    // An expected name other than these three makes at() throw, so a misspelt output cannot pass
    // unnoticed.
    const std::map<std::string, float> actual{{"outL", last.outL}, {"outR", last.outR}, {"outCV", last.outCV}};
    for (const auto& [name, value] : expected)
        EXPECT_NEAR (actual.at (name), value, 1e-5f) << name;
}

// A failed ASSERT ends the whole test at that file, while a failed EXPECT lets the remaining
// checks and files run.
TEST (DspScriptFiles, EveryScriptFileCompilesFailsOrRunsAsItsCommentsSay)
{
    const std::filesystem::path folder = std::filesystem::path (KAVEL_SOURCE_DIR) / "tests/dsp_script/scripts";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator (folder))
    {
        if (entry.path().extension() != ".dsp")
            continue;
        ++seen;
        SCOPED_TRACE (entry.path().filename().string());
        const std::string text = readFile (entry.path());
        auto script = test::compileText (text);

        if (const std::string error = directive (text, "expect-error"); !error.empty())
        {
            const size_t space = error.find (' ');
            ASSERT_FALSE (script.ok);
            EXPECT_EQ (script.result.errorLine, std::stoi (error.substr (0, space)));
            EXPECT_EQ (script.result.error, error.substr (space + 1));
            continue;
        }
        ASSERT_TRUE (script.ok) << script.result.errorLine << ": " << script.result.error;
        if (const std::string type = directive (text, "expect-type"); !type.empty())
            EXPECT_EQ (script.result.moduleType, type);
        if (const std::string n = directive (text, "expect-instructions"); !n.empty())
            EXPECT_EQ (script.result.instructionCount, std::stoi (n));
        if (const std::string n = directive (text, "expect-post-instructions"); !n.empty())
            EXPECT_EQ (script.result.postInstructionCount, std::stoi (n));
        if (const std::string run = directive (text, "run"); !run.empty())
            checkRun (run, script);
    }
    // Without this count an empty folder would pass.
    EXPECT_GT (seen, 0) << "no scripts found in " << folder;
}

} // namespace
} // namespace tolva::kavel
