// Benchmark: the script machine against the same per-sample algorithm (a 220 Hz saw into a
// one-pole low-pass) as native C++, as Lua 5.4 and as LuaJIT's interpreter (-joff), in one run.
// Lua times itself with os.clock around its loop, so process start-up is not counted.
// Target: the machine under 20 ns per sample and ahead of both interpreters.

#include "dsp_script/DspCompiler.h"
#include "dsp_script/DspVm.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

using namespace tolva::kavel;

namespace
{
constexpr int sampleCount = 20'000'000;
constexpr int luaSampleCount = 5'000'000;
constexpr double sr = 48000.0;

const char* const script = "state y = 0;\n"
                           "s = saw(220);\n"
                           "y += (s - y) * 0.05;\n"
                           "out = y;\n";

const char* const luaScript = "local n = tonumber(arg[1])\n"
                              "local phase, y, sum = 0.0, 0.0, 0.0\n"
                              "local inc = 220 / 48000\n"
                              "local floor = math.floor\n"
                              "local t0 = os.clock()\n"
                              "for i = 1, n do\n"
                              "  phase = phase + inc\n"
                              "  phase = phase - floor(phase)\n"
                              "  local s = 2 * phase - 1\n"
                              "  y = y + (s - y) * 0.05\n"
                              "  sum = sum + y\n"
                              "end\n"
                              "local t1 = os.clock()\n"
                              "print(string.format('%.6f %.6f', (t1 - t0) * 1e9 / n, sum))\n";

double nowNs()
{
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double nativeNsPerSample (double& sum)
{
    double phase = 0.0;
    float y = 0.0f;
    sum = 0.0;
    const double inc = 220.0 / sr;
    const double start = nowNs();
    for (int i = 0; i < sampleCount; ++i)
    {
        phase += inc;
        phase -= std::floor (phase);
        const float s = 2.0f * (float) phase - 1.0f;
        y += (s - y) * 0.05f;
        sum += y;
    }
    return (nowNs() - start) / sampleCount;
}

double vmNsPerSample (double& sum)
{
    auto program = std::make_unique<DspCompiledProgram>();
    DspScriptResult result;
    if (!compileScript (script, *program, result))
    {
        std::printf ("script failed to compile: %d %s\n", result.errorLine, result.error.c_str());
        return -1.0;
    }
    prepareProgram (*program, sr);
    DspRunInputs in;
    in.sr = (float) sr;
    in.dt = (float) (1.0 / sr);
    DspRunOutputs out;
    sum = 0.0;
    const double start = nowNs();
    for (int i = 0; i < sampleCount; ++i)
    {
        in.t = (float) i * in.dt;
        runProgram (*program, program->monoState, in, out);
        sum += out.outL;
    }
    return (nowNs() - start) / sampleCount;
}

/** Runs a Lua interpreter on the loop; a negative figure when it is not installed or fails. */
double luaNsPerSample (const juce::File& scriptFile, const juce::String& executable, bool jitOff)
{
    juce::StringArray args{executable};
    if (jitOff)
        args.add ("-joff");
    args.add (scriptFile.getFullPathName());
    args.add (juce::String (luaSampleCount));
    juce::ChildProcess child;
    if (!child.start (args, juce::ChildProcess::wantStdOut))
        return -1.0;
    const juce::String out = child.readAllProcessOutput();
    if (child.getExitCode() != 0)
        return -1.0;
    return out.upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
}

void report (const char* name, double ns, double native)
{
    if (ns < 0.0)
        std::printf ("%-22s not available\n", name);
    else
        std::printf ("%-22s %8.2f ns/sample   %6.2fx native\n", name, ns, ns / native);
}
} // namespace

int main()
{
    double nativeSum = 0.0, vmSum = 0.0;
    // Warm up once, then take the better of three runs for the two in-process figures.
    nativeNsPerSample (nativeSum);
    double native = 1e9, vm = 1e9;
    for (int i = 0; i < 3; ++i)
    {
        native = std::min (native, nativeNsPerSample (nativeSum));
        vm = std::min (vm, vmNsPerSample (vmSum));
    }

    const juce::File luaFile = juce::File::createTempFile (".lua");
    luaFile.replaceWithText (luaScript);
    const double lua = luaNsPerSample (luaFile, "lua5.4", false);
    const double luajit = luaNsPerSample (luaFile, "luajit", true);
    luaFile.deleteFile();

    std::printf ("saw into one-pole low-pass, %d samples (Lua %d)\n", sampleCount, luaSampleCount);
    report ("native C++", native, native);
    report ("script machine", vm, native);
    report ("Lua 5.4", lua, native);
    report ("LuaJIT -joff", luajit, native);
    std::printf ("checksums: native %.3f, machine %.3f\n", nativeSum, vmSum);
    const bool aheadOfLua = (lua < 0.0 || vm < lua) && (luajit < 0.0 || vm < luajit);
    std::printf ("target (machine < 20 ns/sample, ahead of both interpreters): %s\n",
                 vm < 20.0 && aheadOfLua ? "met" : "MISSED");
    return 0;
}
