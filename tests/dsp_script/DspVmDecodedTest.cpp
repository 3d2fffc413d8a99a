// The machine's decoded form against its instruction list: a prepared program runs decoded, a
// program whose states were only initialised runs the list. Both must give the same bits in
// every output and every register, sample after sample, for scripts and for raw programs.

#include "tests/dsp_script/DspTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace tolva::kavel
{
namespace
{

// Every program here is prepared or initialised at this rate; runAlike later changes the rate in
// the inputs alone.
constexpr double sampleRate = 48000.0;

/** The same program twice: `decoded` prepared, `listed` with its mono state only initialised. */
struct ProgramPair
{
    DspCompiledProgram decoded;
    DspCompiledProgram listed;
};

// Copies the code and what is needed to initialise states from it, but neither the decoded form
// nor any running state. A freshly constructed destination therefore stays without decoded
// operations until it is prepared itself.
void copyCode (const DspCompiledProgram& from, DspCompiledProgram& to)
{
    to.type = from.type;
    to.instructions = from.instructions;
    to.units = from.units;
    to.stateInits = from.stateInits;
    to.usedBufferMask = from.usedBufferMask;
    to.registerCount = from.registerCount;
}

// The copy must come first, because the initialisation of `listed` reads its own units, state
// inits and buffer mask. Skipping prepareProgram for `listed` is what keeps it on the instruction
// list.
void prepareBoth (ProgramPair& pair)
{
    copyCode (pair.decoded, pair.listed);
    prepareProgram (pair.decoded, sampleRate);
    initVoiceState (pair.listed.monoState, pair.listed.units, pair.listed.stateInits, pair.listed.usedBufferMask,
                    sampleRate, 0);
}

/** Runs both for n samples over changing inputs (some of them not finite); returns false on the first difference. */
::testing::AssertionResult runAlike (ProgramPair& pair, int n, uint32_t seed)
{
    // The seed fixes the whole input sequence, so a reported sample number can be reached again by
    // running with the same seed.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> value (-2.0f, 2.0f);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, -0.0f,
                         1.0e-30f};
    DspRunInputs in = test::inputsAt (sampleRate);
    in.playing = 1.0f;
    for (int i = 0; i < n; ++i)
    {
        // About one sample in sixteen takes a value from the odd list. Both programs receive the
        // same `in`, so a difference can come only from how they run.
        in.inL = (rng() % 16 == 0) ? odd[rng() % 5] : value (rng);
        in.inR = value (rng);
        // Knobs change every sample in the first half, then once per 64 samples, as a block would
        // change them: values kept from one sample to the next must follow the change.
        if (i < n / 2 || i % 64 == 0)
            in.knobs[(size_t) ((i < n / 2 ? i : i / 64) % 8)] =
                (rng() % 16 == 0) ? odd[rng() % 5] : value (rng) * 0.5f + 0.5f;
        // The gate is high for 64 samples and low for the next 64, which takes envelopes through
        // attack and release many times in a run.
        in.gate = (i / 64) % 2 == 0 ? 1.0f : 0.0f;
        // The rate changes once, late: values worked out from sr and dt must follow it.
        if (i == n * 3 / 4)
        {
            in.sr = 96000.0f;
            in.dt = 1.0f / 96000.0f;
        }
        // Time is recomputed from the index, so it jumps back when dt halves: with n = 3000 it
        // goes from 2249 / 48000, about 0.047, to 2250 / 96000, about 0.023. Both sides see the
        // same jump.
        in.t = (float) i * in.dt;
        DspRunOutputs a, b;
        runProgram (pair.decoded, pair.decoded.monoState, in, a);
        runProgram (pair.listed, pair.listed.monoState, in, b);
        // Comparing bytes differs from == in two ways that matter here: a NaN equals a NaN with
        // the same bits, and -0 does not equal +0.
        if (std::memcmp (&a, &b, sizeof a) != 0)
            return ::testing::AssertionFailure() << "sample " << i << ": outputs " << a.outL << " " << a.outR << " "
                                                 << a.outCV << " against " << b.outL << " " << b.outR << " " << b.outCV;
        // Registers are compared as well because a wrong value may sit in a variable for many
        // samples before it reaches an output, or never reach one.
        const auto& ra = pair.decoded.monoState.registers;
        const auto& rb = pair.listed.monoState.registers;
        for (size_t r = 0; r < ra.size(); ++r)
            if (std::memcmp (&ra[r], &rb[r], sizeof (float)) != 0)
                return ::testing::AssertionFailure()
                       << "sample " << i << ": register " << r << " " << ra[r] << " against " << rb[r];
    }
    return ::testing::AssertionSuccess();
}

std::string readFile (const std::filesystem::path& path)
{
    std::ifstream file (path, std::ios::binary);
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

/** Scripts over every operator, unit and statement form, and the script files under test. */
std::vector<std::string> testScripts()
{
    // Several of these divide or take a remainder by zero, as in 1 / 0, 1 % 0 and (inR - inR) as a
    // divisor, so both ways of running must also agree on those results. Each text has to compile,
    // since the tests assert it.
    std::vector<std::string> scripts = {
        "state y = 0;\ns = saw(220);\ny += (s - y) * 0.05;\nout = y;",
        "state ph = 0;\nph += 220 / sr;\nif (ph >= 1) { ph -= 1; }\noutL = 2 * ph - 1;\noutR = dt * 1000 + sr * p1;",
        "a = inL * p1 + inR * (1 - p1);\nb = a > 0.2 ? a : -a;\nif (b < 0.5) { outL = lp(a, p2, p3); } else { "
        "outL = hp(a, p2, 0.3); }\noutR = clamp(b * 3, -1, 1);",
        "state n = 0;\nn += 1;\nif (n > 3) { if (inL > 0) { n = 0; } outCV = n; } else { outCV = -n; }\nout = inL "
        "% 0.3 / (inR - inR) + log(0) + pow(inL, 3) + min(inL, inR) + max(p1, p2);",
        "x = sin(inL) + cos(inR) + tanh(p1 * 4) + abs(inL) + sqrt(inR) + exp(p2 * 50) + floor(inL * 3) + ceil(inR) "
        "+ fract(inL) + sign(inR) + mtof(p1 * 127) + dbtoa(p2 * 20);\noutL = x;\noutR = panL(inL, p3) + panR(inR, "
        "p4) + lerp(inL, inR, p5) + mix(inL, 1, 0.5);",
        "e = adsr(gate, 0.001, 0.01, 0.5, 0.01);\nd = delay(inL * e, 2, 0.6) + comb(inL, 800, 0.7) + allpass(inL, "
        "1.5, 0.5);\nbufWrite(2, d);\noutL = bufRead(2, 3) + crush(d, 6, 3) + sat(d, 4) + fold(d, 3);\noutR = "
        "dcblock(d) + smooth(d, 1) + env(d, 1, 10) + noise() * 0.01 + lfo(3) + tri(5) + sqr(7);",
        "t1 = !(inL > 0) && (inR < 0 || p1 == 0.5) != (p2 >= 0.5);\nt2 = -(-inL) <= inR;\noutL = t1 ? t2 : inL;\n"
        "outR = 0 ? 1 : 2;\noutCV = 1 / 0 + 1 % 0;",
    };
    const std::filesystem::path folder = std::filesystem::path (KAVEL_SOURCE_DIR) / "tests/dsp_script/scripts";
    // rfind with position 0 matches only at the start of the name, so just the files beginning
    // with run_ are added. The iteration order of a directory is unspecified, so the seed a script
    // file receives can differ between machines.
    for (const auto& entry : std::filesystem::directory_iterator (folder))
        if (entry.path().filename().string().rfind ("run_", 0) == 0)
            scripts.push_back (readFile (entry.path()));

    return scripts;
}

// Each script is compiled once into `decoded`, and prepareBoth copies the code to `listed`, so the
// two sides cannot differ through compilation.
TEST (DspVmDecoded, ScriptsGiveTheSameBitsDecodedAsFromTheirInstructionList)
{
    const std::vector<std::string> scripts = testScripts();
    uint32_t seed = 1;
    for (const auto& text : scripts)
    {
        SCOPED_TRACE (text);
        ProgramPair pair;
        DspScriptResult result;
        ASSERT_TRUE (compileScript (text, pair.decoded, result)) << result.errorLine << ": " << result.error;
        // The post section of a synth is its own program: compare the voice section here.
        pair.decoded.post.reset();
        prepareBoth (pair);
        // If the program did not decode, both sides would run from the list and the comparison
        // below would prove nothing.
        ASSERT_FALSE (pair.decoded.decoded.ops.empty()) << "the compiler's code should decode";
        // With 3000 samples, knobs move on each of the first 1500, then every 64, and the rate
        // changes at sample 2250. Each script gets its own seed.
        EXPECT_TRUE (runAlike (pair, 3000, seed++));
    }
}

/** Raw programs the compiler would not write: stores below a value still on the stack, loads of
    the stored slot, jumps and conditional jumps between points of empty stack, every opcode,
    out-of-range function and unit indices, and constants that are not finite. */
DspCompiledProgram randomProgram (std::mt19937& rng)
{
    DspCompiledProgram p;
    p.type = (uint8_t) (rng() % 4);
    p.usedBufferMask = 0xFF;
    const int unitCount = (int) (rng() % 6);
    for (int i = 0; i < unitCount; ++i)
    {
        DspUnit u;
        u.kind = (uint16_t) (rng() % (dspUnitKindCount + 1)); // one past the end: a unit that does nothing
        p.units.push_back (u);
    }
    // The draw below uses rng() % 9, so that number has to follow the length of this table.
    const float constants[] = {0.0f,
                               1.0f,
                               -1.0f,
                               0.5f,
                               3.0f,
                               1.0e-8f,
                               250.0f,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity()};
    // Five draws in six land in registers 23 to 30. The narrow band makes stores and loads meet in
    // the same slot often, which is where a decoder that reorders or merges them could go wrong.
    // The sixth draw ranges over 0 to 199.
    auto slot = [&] { return (uint16_t) (rng() % 6 == 0 ? rng() % 200 : 23 + rng() % 8); };

    // `boundaries` holds the instruction indices at which the stack is empty, the permitted jump
    // targets. `jumps` holds the jumps whose targets are filled in at the end.
    std::vector<size_t> boundaries, jumps;
    // Mirrors the stack depth the machine would have after the instructions added so far. Each
    // choice below relies on it, so instructions must go in through `add`.
    int depth = 0;
    auto add = [&] (DspOp op, uint16_t arg = 0, uint32_t unit = 0, float value = 0.0f)
    {
        p.instructions.push_back ({(uint8_t) op, arg, unit, value});
        const DspOpInfo& info = dspOpInfo[(size_t) op];
        // The table's pop count does not serve for Unit, whose pops depend on the unit it names. A
        // unit index past the list, or a kind past the table, pops nothing and pushes nothing.
        int pops = info.pops;
        if (op == DspOp::Unit)
            pops =
                unit < p.units.size() && p.units[unit].kind < dspUnitKindCount ? dspUnits[p.units[unit].kind].arity : 0;
        const int pushes =
            op == DspOp::Unit && !(unit < p.units.size() && p.units[unit].kind < dspUnitKindCount) ? 0 : info.pushes;
        depth += pushes - pops;
    };

    const int statements = 4 + (int) (rng() % 12);
    for (int s = 0; s < statements; ++s)
    {
        // The loop that drains the stack at the end of each statement guarantees depth 0 here, so
        // a jump to this index arrives with the same depth as falling through.
        boundaries.push_back (p.instructions.size());
        const int steps = 2 + (int) (rng() % 14);
        for (int k = 0; k < steps; ++k)
        {
            const auto op = (DspOp) (rng() % dspOpCount);
            if (op == DspOp::Jump || op == DspOp::JumpIfFalse)
                continue; // jumps only between statements, below
            // With an empty stack anything but a Load becomes a Push, because most operations
            // would find no operands.
            if (op == DspOp::Push || (depth == 0 && op != DspOp::Load))
                add (DspOp::Push, 0, 0, constants[rng() % 9]);
            else if (op == DspOp::Load)
                add (op, slot());
            else if (op == DspOp::Unit)
            {
                // The range includes unitCount itself, an index with no unit behind it; with
                // unitCount 0 it is the only possible draw.
                const auto u = (uint32_t) (rng() % (uint32_t) (unitCount + 1));
                const int arity =
                    u < p.units.size() && p.units[u].kind < dspUnitKindCount ? dspUnits[p.units[u].kind].arity : 0;
                // Units run only when their arguments are present. The limit of 10 keeps the depth
                // far below the machine's stack size, so overflow plays no part in these programs.
                if (arity <= depth && depth < 10)
                    add (op, 0, u);
            }
            else if (dspOpInfo[(size_t) op].pops <= depth)
                add (op, (uint16_t) (rng() % 16), 0, 0.0f); // function indices past the tables included
            else if (depth < 10)
                add (DspOp::Load, slot());
        }
        // Each Store takes one value, so the loop ends at depth 0. Were an operation that pops
        // nothing used here, it would never end.
        while (depth > 0)
            add (DspOp::Store, slot());
        if (rng() % 3 == 0)
        {
            const bool conditional = rng() % 2 == 0;
            if (conditional)
                add (DspOp::Load, slot());
            // The index is noted before the jump is added, so it names the jump itself and not the
            // Load of its condition. The condition is popped by JumpIfFalse, which brings the
            // depth back to 0.
            jumps.push_back (p.instructions.size());
            add (conditional ? DspOp::JumpIfFalse : DspOp::Jump);
        }
    }
    // The end of the program counts as a boundary too. It gives a jump in the last statement a
    // target, and keeps `later` below from being empty, which would make the modulo divide by
    // zero.
    boundaries.push_back (p.instructions.size());
    for (size_t j : jumps)
    {
        // Only boundaries after the jump qualify, so control moves forward and every program ends.
        // With boundaries 0, 5 and 9, a jump at 4 may go to 5 or 9.
        std::vector<size_t> later;
        for (size_t b : boundaries)
            if (b > j)
                later.push_back (b);
        p.instructions[j].arg = (uint16_t) later[rng() % later.size()];
    }
    return p;
}

TEST (DspVmDecoded, RawProgramsGiveTheSameBitsDecodedAsFromTheirInstructionList)
{
    // One generator runs through all 400 programs, so program i depends on those drawn before it.
    // To look at a single failing program, the loop still has to generate the earlier ones.
    std::mt19937 rng (20240611);
    int decodedCount = 0;
    for (int i = 0; i < 400; ++i)
    {
        ProgramPair pair;
        pair.decoded = randomProgram (rng);
        prepareBoth (pair);
        // Programs that do not decode are compared all the same; the count only shows that enough
        // of them exercised the decoded form.
        if (!pair.decoded.decoded.ops.empty())
            ++decodedCount;
        const auto alike = runAlike (pair, 200, (uint32_t) i);
        ASSERT_TRUE (alike) << "program " << i;
    }
    // The generator keeps stack depths consistent, so nearly all of its programs decode.
    EXPECT_GT (decodedCount, 350);
}

/** Runs `blocked` in blocks of changing length and `single` (the same code, prepared or only
    initialised) one sample per call, over inputs that change every sample (some not finite);
    false on the first differing output, or registers differing at the end of a block. */
::testing::AssertionResult runBlocksAlike (DspCompiledProgram& blocked, DspCompiledProgram& single, int n,
                                           uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> value (-2.0f, 2.0f);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f};
    auto draw = [&] { return rng() % 16 == 0 ? odd[rng() % 3] : value (rng); };
    DspRunInputs in = test::inputsAt (sampleRate);
    in.playing = 1.0f;
    // The per-sample inputs of the whole run are drawn up front, because a block needs pointers to
    // consecutive values. These vectors must not be resized once the loop takes pointers into
    // them.
    std::vector<float> inL ((size_t) n), inR ((size_t) n), t ((size_t) n), beat ((size_t) n), age ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        inL[(size_t) i] = draw();
        inR[(size_t) i] = draw();
        t[(size_t) i] = (float) i * in.dt;
        // Two beats per second: at t = 0.75 the product is 1.5 and the phase 0.5. The voice age
        // below restarts every 300 samples, so it also falls back within blocks.
        beat[(size_t) i] = std::fmod (t[(size_t) i] * 2.0f, 1.0f);
        age[(size_t) i] = (float) (i % 300) * in.dt;
    }
    std::vector<float> outL ((size_t) n), outR ((size_t) n), outCV ((size_t) n);
    for (int start = 0, block = 0; start < n; ++block)
    {
        // Lengths run from 1 to 70, cut to what remains, so blocks of a single sample and blocks
        // of uneven size both occur.
        const int len = std::min (n - start, 1 + (int) (rng() % 70));
        // The block's constant inputs change between blocks, as knobs and gate would.
        in.knobs[(size_t) (block % 8)] = draw() * 0.5f + 0.5f;
        in.gate = block % 3 == 0 ? 0.0f : 1.0f;
        const auto at = [start] (std::vector<float>& v) { return v.data() + start; };
        // A block run without some per-sample inputs keeps them at the block's value.
        DspBlockInputs perSample{at (inL), block % 4 == 1 ? nullptr : at (inR), at (t), at (beat), at (age)};
        // With no pointer the block uses in.inR for all its samples. Writing that value into the
        // array makes the one-sample runs below read the same input; otherwise they would use the
        // drawn noise and differ.
        if (perSample.inR == nullptr)
            std::fill (inR.begin() + start, inR.begin() + start + len, in.inR);
        runProgramBlock (blocked, blocked.monoState, in, perSample, {at (outL), at (outR), at (outCV)}, len);
        for (int i = start; i < start + len; ++i)
        {
            // Starts from the block's constant inputs and replaces the five that vary by sample,
            // which is exactly what the block call was given.
            DspRunInputs one = in;
            one.inL = inL[(size_t) i];
            one.inR = inR[(size_t) i];
            one.t = t[(size_t) i];
            one.beatPhase = beat[(size_t) i];
            one.voiceAge = age[(size_t) i];
            DspRunOutputs o;
            runProgram (single, single.monoState, one, o);
            const DspRunOutputs b{outL[(size_t) i], outR[(size_t) i], outCV[(size_t) i]};
            if (std::memcmp (&o, &b, sizeof o) != 0)
                return ::testing::AssertionFailure()
                       << "sample " << i << ": " << b.outL << " in a block against " << o.outL << " alone";
        }
        // Registers can be compared only here: `blocked` has already advanced through the whole
        // block, and `single` reaches the same point after its last sample.
        const auto& ra = blocked.monoState.registers;
        const auto& rb = single.monoState.registers;
        if (std::memcmp (ra.data(), rb.data(), sizeof ra) != 0)
            return ::testing::AssertionFailure() << "registers differ after the block at " << start;
        start += len;
    }
    return ::testing::AssertionSuccess();
}

TEST (DspVmDecoded, BlockRunsGiveTheSameBitsAsOneRunPerSample)
{
    uint32_t seed = 500;
    for (const auto& text : testScripts())
    {
        SCOPED_TRACE (text);
        DspCompiledProgram blocked, single;
        DspScriptResult result;
        ASSERT_TRUE (compileScript (text, blocked, result)) << result.errorLine << ": " << result.error;
        blocked.post.reset();
        // The copy precedes both preparations, and then both programs are prepared, so for scripts
        // this compares a block with single samples and not decoded with listed.
        copyCode (blocked, single);
        prepareProgram (blocked, sampleRate);
        prepareProgram (single, sampleRate);
        EXPECT_TRUE (runBlocksAlike (blocked, single, 2000, seed++));
    }
    // Raw programs, decoded and from their lists, against the list one sample at a time.
    std::mt19937 rng (4242);
    // Two comparisons per program: decoded blocks against listed samples, then listed blocks
    // against listed samples. If only the first fails, the decoded form is the place to look; if
    // both fail, the block handling is.
    for (int i = 0; i < 200; ++i)
    {
        ProgramPair pair;
        pair.decoded = randomProgram (rng);
        DspCompiledProgram listedBlocks;
        copyCode (pair.decoded, listedBlocks);
        prepareBoth (pair);
        initVoiceState (listedBlocks.monoState, listedBlocks.units, listedBlocks.stateInits,
                        listedBlocks.usedBufferMask, sampleRate, 0);
        // A second listed program is needed because the first comparison advances the state of
        // pair.listed by 200 samples, while listedBlocks still stands at its start.
        DspCompiledProgram listed;
        copyCode (pair.decoded, listed);
        initVoiceState (listed.monoState, listed.units, listed.stateInits, listed.usedBufferMask, sampleRate, 0);
        ASSERT_TRUE (runBlocksAlike (pair.decoded, pair.listed, 200, (uint32_t) i)) << "program " << i;
        ASSERT_TRUE (runBlocksAlike (listedBlocks, listed, 100, (uint32_t) i)) << "listed program " << i;
    }
}

/** Runs the first `lanes` voice states of `together` side by side and those of `alone` (the same
    code) one by one, each voice over its own changing inputs; false on the first differing bit. */
::testing::AssertionResult runVoicesAlike (DspCompiledProgram& together, DspCompiledProgram& alone, int lanes, int n,
                                           uint32_t seed)
{
    copyCode (together, alone);
    prepareProgram (together, sampleRate);
    prepareProgram (alone, sampleRate);
    // Preparation alone does not size the voice states of a program that is not a synth, and
    // random programs can be of any type. Initialising them here also gives each call a fresh
    // start when the same pair is run again with another number of lanes.
    for (int v = 0; v < lanes; ++v)
        for (DspCompiledProgram* p : {&together, &alone})
            initVoiceState (p->voices[(size_t) v].vm, p->units, p->stateInits, p->usedBufferMask, sampleRate, v + 1);

    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> value (-2.0f, 2.0f);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f};
    // The arrays hold dspMaxVoices entries, so `lanes` must not exceed that. Entries past `lanes`
    // stay unused.
    std::array<DspRunInputs, dspMaxVoices> ins;
    ins.fill (test::inputsAt (sampleRate));
    std::array<const DspRunInputs*, dspMaxVoices> inPointers{};
    std::array<DspVmState*, dspMaxVoices> states{};
    std::array<DspRunOutputs, dspMaxVoices> outs{};
    for (int i = 0; i < n; ++i)
    {
        for (int v = 0; v < lanes; ++v)
        {
            DspRunInputs& in = ins[(size_t) v];
            in.inL = rng() % 16 == 0 ? odd[rng() % 3] : value (rng);
            in.noteHz = 100.0f + 50.0f * (float) v + value (rng);
            // Each voice's gate is shifted by 37 samples: at i = 27 voice 0 still has its gate
            // high, while voice 1 computes 64 / 64 = 1 and is low. Voices that run together are
            // thus in different envelope stages.
            in.gate = ((i + 37 * v) / 64) % 2 == 0 ? 1.0f : 0.0f;
            if (i < n / 2 || (i + v) % 64 == 0)
                in.knobs[(size_t) ((i < n / 2 ? i : i / 64) % 8)] =
                    rng() % 16 == 0 ? odd[rng() % 3] : value (rng) * 0.5f + 0.5f;
            in.voiceIdx = (float) v;
            in.t = (float) i * in.dt;
            inPointers[(size_t) v] = &in;
            states[(size_t) v] = &together.voices[(size_t) v].vm;
        }
        runProgramVoices (together, states.data(), inPointers.data(), outs.data(), lanes);
        for (int v = 0; v < lanes; ++v)
        {
            DspRunOutputs single;
            runProgram (alone, alone.voices[(size_t) v].vm, ins[(size_t) v], single);
            if (std::memcmp (&single, &outs[(size_t) v], sizeof single) != 0)
                return ::testing::AssertionFailure()
                       << "sample " << i << ", voice " << v << ": " << outs[(size_t) v].outL << " together against "
                       << single.outL << " alone";
            // Checked after every sample, so the message names the first sample and voice at which
            // a register went wrong, even if the output was still equal.
            const auto& ra = together.voices[(size_t) v].vm.registers;
            const auto& rb = alone.voices[(size_t) v].vm.registers;
            if (std::memcmp (ra.data(), rb.data(), sizeof ra) != 0)
                return ::testing::AssertionFailure() << "sample " << i << ", voice " << v << ": registers differ";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST (DspVmDecoded, VoicesRunTogetherGiveTheSameBitsAsOneByOne)
{
    const std::vector<std::string> scripts = {
        "// @type synth\nenv = adsr(gate, 0.005, 0.2, 0.7, 0.3);\no = saw(noteHz) + sqr(noteHz * 0.5) + tri(3) + "
        "lfo(2);\nf = lp(o, 0.2 + p1 * 0.5 + env * 0.2, 0.3) + hp(o, p2, p3) + bp(o, 0.4, 0.5);\nv = f * env * vel;\n"
        "outL = panL(v, voiceIdx / 6 - 1);\noutR = panR(v, voiceIdx / 6 - 1);",
        "// @type synth\nstate y = 0;\ny += (noise() - y) * 0.1;\nd = delay(y, 3 + p1 * 5, 0.5) + comb(y, noteHz, 0.7) "
        "+ "
        "allpass(y, 1.5, 0.4);\nbufWrite(1, d);\nq = bufRead(1, 4) + crush(d, 6, 3) + sat(d, p2 * 8) + fold(d, 3) + "
        "dcblock(d) + smooth(d, 1) + env(d, 1, 10);\nw = q > 0 ? q : -q;\noutL = clamp(w * p3, -1, 1) + "
        "lerp(inL, q, p4);\noutR = !(w < 0.5) && gate != 0 || inL >= 1;\noutCV = q / (inL - inL) + q % 0;",
        "// @type synth\nx = sin(inL) + cos(noteHz) + tanh(p1 * 4) + abs(inL) + sqrt(p2) + exp(p3 * 50) + floor(inL) + "
        "ceil(p4) + fract(inL) + sign(p5) + mtof(p6 * 127) + dbtoa(p7 * 20) + min(inL, p8) + max(p1, p2) + "
        "pow(inL, 3);\noutL = x;\noutR = -x <= inL;",
    };
    uint32_t seed = 100;
    for (const auto& text : scripts)
    {
        SCOPED_TRACE (text);
        DspCompiledProgram together, alone;
        DspScriptResult result;
        ASSERT_TRUE (compileScript (text, together, result)) << result.errorLine << ": " << result.error;
        // Preparation fills decoded.straight, which the next check reads. runVoicesAlike prepares
        // the program again for each number of lanes.
        prepareProgram (together, sampleRate);
        ASSERT_TRUE (together.decoded.straight) << "a script without if should run its voices together";
        for (int lanes : {2, 5, 12})
            EXPECT_TRUE (runVoicesAlike (together, alone, lanes, 1500, seed++)) << lanes << " voices";
    }

    // Raw programs too; those with jumps take the one-by-one path, which must agree as well.
    std::mt19937 rng (777);
    for (int i = 0; i < 150; ++i)
    {
        // Lane counts cycle through 1 to 12, so a single voice is covered as well as groups of
        // every size up to twelve.
        DspCompiledProgram together = randomProgram (rng), alone;
        ASSERT_TRUE (runVoicesAlike (together, alone, 1 + i % 12, 120, (uint32_t) i)) << "program " << i;
    }
}

TEST (DspVmDecoded, ProgramsTheDecodedFormDoesNotCoverStillRunFromTheirList)
{
    // A stack overflow, and two paths that meet with different stack depths.
    std::string deep = "outL = ";
    // Every "1 + (" leaves a value waiting on the stack. With inL that makes 131 values, more than
    // the 124 slots the machine has.
    for (int i = 0; i < 130; ++i)
        deep += "1 + (";
    deep += "inL" + std::string (130, ')') + ";";
    ProgramPair overflow;
    DspScriptResult result;
    ASSERT_TRUE (compileScript (deep, overflow.decoded, result));
    prepareBoth (overflow);
    EXPECT_TRUE (overflow.decoded.decoded.ops.empty());
    EXPECT_TRUE (runAlike (overflow, 50, 7));

    ProgramPair uneven;
    // Instruction 4, the Store, is reached in two ways: by the jump with an empty stack when inL
    // counts as false, or after two pushes with depth 2. No single depth holds there, so no
    // decoded form is expected.
    uneven.decoded.instructions = {
        {(uint8_t) DspOp::Load, regInL, 0, 0.0f},   {(uint8_t) DspOp::JumpIfFalse, 4, 0, 0.0f},
        {(uint8_t) DspOp::Push, 0, 0, 2.0f},        {(uint8_t) DspOp::Push, 0, 0, 3.0f},
        {(uint8_t) DspOp::Store, regOutL, 0, 0.0f},
    };
    prepareBoth (uneven);
    EXPECT_TRUE (uneven.decoded.decoded.ops.empty());
    EXPECT_TRUE (runAlike (uneven, 50, 8));
}

// compileText has already prepared the program when the two instructions are appended, so its
// decoded form knows only the first statement. Getting 5 in outR shows that the list was run, and
// 2 in outL that the original statement still works.
TEST (DspVmDecoded, AChangedInstructionListIsNotRunFromAStaleDecodedForm)
{
    auto c = test::compileText ("outL = inL * 2;");
    ASSERT_TRUE (c.ok);
    c.program->instructions.push_back ({(uint8_t) DspOp::Push, 0, 0, 5.0f});
    c.program->instructions.push_back ({(uint8_t) DspOp::Store, regOutR, 0, 0.0f});
    DspRunInputs in = test::inputsAt (sampleRate);
    in.inL = 1.0f;
    const auto out = test::runOnce (*c.program, c.program->monoState, in);
    EXPECT_EQ (out.outL, 2.0f);
    EXPECT_EQ (out.outR, 5.0f);
}

} // namespace
} // namespace tolva::kavel
