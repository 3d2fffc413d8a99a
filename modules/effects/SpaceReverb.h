#pragma once
// "space": a stereo reverb on an eight-line feedback delay network with modulated allpass
// diffusion, pre-delay, an in-loop pitch shimmer and a freeze that holds the tail at the level it
// had. A change of character morphs between two engines: the old one keeps ringing while the
// new one fades in.
//
// Threads: prepare() while the node is not processing; processSpace() on the audio thread.

#include "modules/effects/EffectInputs.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tolva::kavel
{

/** One block's settings of the space routine; values clamped to 0..1 where used. */
struct SpaceParams
{
    // Characters, by mode index.
    enum Mode
    {
        hall,
        blossom,
        mist,
        nebula,
        plate,
        room,
        massive,
        voidMode
    };
    static constexpr int numModes = 8;

    int mode = hall;
    float decay = 0.66f, size = 0.64f, warp = 0.58f, predelay = 0.08f, shimmer = 0.0f, damp = 0.38f, lowcut = 0.2f,
          mod = 0.36f, mix = 0.58f;
    bool frozen = false;

    /** Knob slots: decay 0, size 1, warp 2, predelay 3, shimmer 4, damp 5, lowcut 6, mod 7, mix 8. */
    static SpaceParams fromInputs (const EffectInputs& in) noexcept;
};

/** One reverb engine: pre-delay, diffusers, the network and the shimmer lines. */
class SpaceReverbEngine
{
public:
    static constexpr int numLines = 8;
    static constexpr int numStages = 4;

    /** Not processing: sizes every line for the rate (1000 or less means 48000) and clears it. */
    void prepare (double sampleRate);
    /** Audio thread: zeroes every line and state, keeping the sizes. */
    void clear() noexcept;
    /** Audio thread: one block in place; prepares itself first when it never was. */
    void process (float* left, float* right, int numSamples, const SpaceParams& p) noexcept;

    bool isPrepared() const noexcept { return !lines[0].data.empty(); }
    double getSampleRate() const noexcept { return rate; }

    /** Samples the inner loop takes at a time: the controls, LFOs and line delays are worked out for
        a whole run and the delay reads go line by line; every line's delay is longer than this. */
    static constexpr int chunk = 16;

private:
    // Every line is a ring of a power of two samples, written at `frame & mask`: one sample counter
    // serves them all. `length` is the line length the delays are clamped to. Each ring starts a
    // different number of cache lines into its storage: rings of one size written at the same index
    // would otherwise fall into the same cache sets.
    struct Ring
    {
        std::vector<float> data;
        int length = 0;
        uint32_t mask = 0;
        size_t offset = 0;

        void size (int logicalLength, int stagger);
        float* origin() noexcept { return data.data() + offset; }
        const float* origin() const noexcept { return data.data() + offset; }
        float* at (uint32_t frame) noexcept { return origin() + (frame & mask); }
        /** Asks for the cache lines written two runs on: a ring comes round to them a whole length later. */
        void prefetchWrite (uint32_t frame) const noexcept
        {
            __builtin_prefetch (origin() + ((frame + 2 * chunk) & mask), 1);
            __builtin_prefetch (origin() + ((frame + 3 * chunk - 1) & mask), 1);
        }
    };

    /** `out[i]` = the ring `delay[i]` samples behind `frame + i`, linearly interpolated, for i < n. */
    static void readRun (const Ring& ring, uint32_t frame, const float* delay, float* out, int n) noexcept;
    struct Block; // one block's settings, worked out once
    void processRun (float* left, float* right, int n, const Block& b) noexcept;

    double rate = 48000.0;
    uint32_t frame = 0;
    std::array<Ring, 2> preDelay;
    std::array<std::array<Ring, numStages>, 2> diffusers;
    std::array<std::array<float, numStages>, 2> stageBase{}; // diffuser lengths at this rate
    std::array<Ring, numLines> lines;
    std::array<Ring, 2> shimmerLines;
    uint32_t shimmerFrame = 0; // moves only while the shimmer is on
    std::array<double, 2> grainPhase{0.0, 0.25};
    std::array<float, 2> shimmerSmooth{};

    // Per network line: damping, low-cut, and the DC blocker's input and output memory.
    alignas (32) std::array<float, numLines> damp{}, cut{}, dcIn{}, dcOut{};

    float sizeSmooth = 0.62f, predelaySmooth = 0.08f, warpSmooth = 0.58f, gate = 1.0f;
    double diffuserPhase = 0.0, networkPhase = 0.0;
    std::array<float, 2> inputLow{}, freezeDamp{}, freezeCut{}, outputSmooth{};
    float rms = 0.0f, freezeLevel = 0.0f, freezeGain = 1.0f;
    bool wasFrozen = false;
    // Each line's gain for the delay and loss it was worked out for: the delays only move while the
    // size or warp glides, so the exponential is taken then and not on every run.
    std::array<float, numLines> gainForDelay{}, lineGain{};
    float gainLoss = 0.0f;
};

/** The node's space state: two engines and the morph between them. */
class SpaceReverbState
{
public:
    /** Not processing: rate (8000 or less means 48000), both engines and the scratch buffers. */
    void prepare (double sampleRate, int maxBlockSize);
    /** Audio thread: "space" in place; sub-mode = character, knobs per SpaceParams::fromInputs. */
    void processSpace (float* left, float* right, int numSamples, const EffectInputs& in) noexcept;
    /** Audio thread: the same with an explicit parameter record and transition time. */
    void process (float* left, float* right, int numSamples, const SpaceParams& p, float transitionMs) noexcept;

    bool isMorphing() const noexcept { return morph.active; }
    int getPlayedMode() const noexcept { return playedMode; }

private:
    struct Morph
    {
        bool active = false;
        int outgoing = 1;
        float fadeInPos = 0.0f, fadeInLength = 256.0f;
        float tailPos = 0.0f, tailLength = 256.0f;
        float inputFadeLength = 128.0f;
    };

    double rate = 48000.0;
    std::array<SpaceReverbEngine, 2> engines;
    int current = 0;
    int playedMode = 0;
    bool initialised = false;
    SpaceParams previous, snapshot;
    Morph morph;
    std::vector<float> dryL, dryR, outgoingL, outgoingR;
};

} // namespace tolva::kavel
