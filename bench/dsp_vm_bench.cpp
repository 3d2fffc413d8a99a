// Benchmark: the script machine against the same explicit per-sample program (a 220 Hz phase
// ramp wrapped by a comparison, made a saw, into a one-pole low-pass) written out in native C++,
// Lua 5.4 and LuaJIT (interpreter with -joff, and with its JIT), all in one run. No language gets a
// built-in oscillator or a library call: every one does the same arithmetic. Each reports a
// checksum (the sum of y squared over the run, which any change of the program moves) and they
// must agree. Every figure is processor time (Lua's os.clock, the C clock here), so on a loaded
// machine a language is not charged for the time others ran; Lua's start-up is not counted.
// The machine runs the program as the custom module does, a block of samples per call.
// Target: the machine under 0.5x LuaJIT's interpreter.

#include "dsp_script/DspCompiler.h"
#include "dsp_script/DspVm.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

using namespace tolva::kavel;

namespace
{
constexpr int sampleCount = 20'000'000;
constexpr int luaSampleCount = 5'000'000;
constexpr double sr = 48000.0;

const char* const script = "state phase = 0;\n"
                           "state y = 0;\n"
                           "phase += 220 / sr;\n"
                           "if (phase >= 1) { phase -= 1; }\n"
                           "s = 2 * phase - 1;\n"
                           "y += (s - y) * 0.05;\n"
                           "out = y;\n";

const char* const luaScript = "local n = tonumber(arg[1])\n"
                              "local sr = 48000\n"
                              "local phase, y, sum = 0.0, 0.0, 0.0\n"
                              "local t0 = os.clock()\n"
                              "for i = 1, n do\n"
                              "  phase = phase + 220 / sr\n"
                              "  if phase >= 1 then phase = phase - 1 end\n"
                              "  local s = 2 * phase - 1\n"
                              "  y = y + (s - y) * 0.05\n"
                              "  sum = sum + y * y\n"
                              "end\n"
                              "local t1 = os.clock()\n"
                              "print(string.format('%.6f %.6f', (t1 - t0) * 1e9 / n, sum))\n";

double nowNs()
{
    return (double) std::clock() * 1.0e9 / (double) CLOCKS_PER_SEC;
}

double nativeNsPerSample (double& sum)
{
    // Volatile so the compiler cannot fold the rate into a constant the other languages never get.
    volatile float rate = (float) sr;
    const float srLocal = rate;
    float phase = 0.0f, y = 0.0f;
    sum = 0.0;
    const double start = nowNs();
    for (int i = 0; i < sampleCount; ++i)
    {
        phase += 220.0f / srLocal;
        if (phase >= 1.0f)
            phase -= 1.0f;
        const float s = 2.0f * phase - 1.0f;
        y += (s - y) * 0.05f;
        sum += (double) y * y;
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
    constexpr int blockSize = 512;
    std::array<float, blockSize> t{}, outL{};
    sum = 0.0;
    const double start = nowNs();
    for (int i = 0; i < sampleCount; i += blockSize)
    {
        const int n = std::min (blockSize, sampleCount - i);
        for (int s = 0; s < n; ++s)
            t[(size_t) s] = (float) (i + s) * in.dt;
        runProgramBlock (*program, program->monoState, in, {.t = t.data()}, {.outL = outL.data()}, n);
        for (int s = 0; s < n; ++s)
            sum += (double) outL[(size_t) s] * outL[(size_t) s];
    }
    return (nowNs() - start) / sampleCount;
}

/** Runs a Lua interpreter on the loop; a negative figure when it is not installed or fails. */
double luaNsPerSample (const juce::File& scriptFile, const juce::String& executable, bool jitOff, double& sum)
{
    juce::StringArray args{executable};
    if (jitOff)
        args.add ("-joff");
    args.add (scriptFile.getFullPathName());
    args.add (juce::String (luaSampleCount));
    juce::ChildProcess child;
    sum = 0.0;
    if (!child.start (args, juce::ChildProcess::wantStdOut))
        return -1.0;
    const juce::String out = child.readAllProcessOutput();
    if (child.getExitCode() != 0)
        return -1.0;
    // Lua runs fewer samples; its checksum is scaled to the in-process count (the signal repeats).
    sum = out.fromFirstOccurrenceOf (" ", false, false).getDoubleValue() * sampleCount / luaSampleCount;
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
    double luaSum = 0.0, interpSum = 0.0, jitSum = 0.0;
    const double lua = luaNsPerSample (luaFile, "lua5.4", false, luaSum);
    double luajit = 1e9, jit = 1e9;
    for (int i = 0; i < 3; ++i)
    {
        luajit = std::min (luajit, luaNsPerSample (luaFile, "luajit", true, interpSum));
        jit = std::min (jit, luaNsPerSample (luaFile, "luajit", false, jitSum));
    }
    luaFile.deleteFile();

    std::printf ("explicit saw into one-pole low-pass, %d samples (Lua %d)\n", sampleCount, luaSampleCount);
    report ("native C++", native, native);
    report ("script machine", vm, native);
    report ("Lua 5.4", lua, native);
    report ("LuaJIT -joff", luajit, native);
    report ("LuaJIT (JIT)", jit, native);
    std::printf ("checksums (sum of y^2): native %.1f, machine %.1f, Lua %.1f, LuaJIT %.1f / %.1f\n", nativeSum, vmSum,
                 luaSum, interpSum, jitSum);
    const auto agrees = [nativeSum] (double v) { return v == 0.0 || std::abs (v - nativeSum) < 1e-3 * nativeSum; };
    const bool sameProgram = agrees (vmSum) && agrees (luaSum) && agrees (interpSum) && agrees (jitSum);
    std::printf ("every language ran the same program: %s\n", sameProgram ? "yes" : "NO");
    if (luajit > 0.0 && luajit < 1e9)
        std::printf ("machine / LuaJIT interpreter: %.2fx (target under 0.5x): %s\n", vm / luajit,
                     vm < 0.5 * luajit ? "met" : "NOT met");
    return sameProgram ? 0 : 1;
}
