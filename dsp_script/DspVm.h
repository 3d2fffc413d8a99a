#pragma once
// DSP script language: the stack machine. runProgram runs one compiled section for one sample
// over one state; runProgramBlock runs it for a block of samples in a row, and runProgramVoices
// for several states at once, with the same results. It runs on the audio thread: it never
// allocates, locks or throws, and no program or input can make it read or write outside its
// buffers. Everything it touches is sized by prepareProgram / initVoiceState beforehand
// (message thread or prepareToPlay).

#include "dsp_script/DspProgram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace tolva::kavel
{

struct DspPendingNoteOff
{
    int32_t note = 0;
    int32_t samplesLeft = 0;
};

/** Note-offs owed by a MIDI generator: fixed capacity (48), so adding one never allocates. */
struct DspPendingNoteOffs
{
    static constexpr int capacity = 48;
    std::array<DspPendingNoteOff, capacity> items{};
    int count = 0;

    bool full() const noexcept { return count >= capacity; }
    void push (DspPendingNoteOff off) noexcept
    {
        if (!full())
            items[(size_t) count++] = off;
    }
    void clear() noexcept { count = 0; }
};

/** Where a MIDI generator's emitNote sends its note-ons (the module adapts a juce::MidiBuffer). */
class DspNoteSink
{
public:
    virtual ~DspNoteSink() = default;
    /** Audio thread. velocity is 0..1, channel 1-based. */
    virtual void noteOn (int channel, int note, float velocity, int samplePos) noexcept = 0;
};

/** The per-sample values of registers 0..22. The floats stand in register order, so the machine
    copies them in one block; playing is 1 or 0. */
struct DspRunInputs
{
    float inL = 0.0f, inR = 0.0f;
    std::array<float, 8> knobs{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    float sr = 48000.0f, dt = 1.0f / 48000.0f;
    float bpm = 120.0f, beatPhase = 0.0f, rootHz = 440.0f, t = 0.0f;
    float noteHz = 261.625f, noteMidi = 60.0f, gate = 0.0f, velocity = 0.8f, voiceAge = 0.0f, voiceIdx = 0.0f;
    float playing = 0.0f;
    /** Given only to a MIDI generator; emitNote sends nothing without both. */
    DspNoteSink* midiOut = nullptr;
    DspPendingNoteOffs* pendingNoteOffs = nullptr;
    int samplePos = 0;
};

struct DspRunOutputs
{
    float outL = 0.0f, outR = 0.0f, outCV = 0.0f;
};

/** Audio thread: runs the program's instructions once over the state and writes registers 23..25 to out.
    (An out parameter, not a returned struct: a small struct comes back through a store-forwarding
    stall that costs more than a short program.) */
void runProgram (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in,
                 DspRunOutputs& out) noexcept;

/** The values that change from sample to sample in a block run, one per sample; a null pointer
    leaves that register at its value in the block's inputs for every sample. */
struct DspBlockInputs
{
    const float* inL = nullptr;
    const float* inR = nullptr;
    const float* t = nullptr;
    const float* beatPhase = nullptr;
    const float* voiceAge = nullptr;
};

/** Where a block run writes each sample's outputs; a null pointer drops that output. */
struct DspBlockOutputs
{
    float* outL = nullptr;
    float* outR = nullptr;
    float* outCV = nullptr;
};

/** Audio thread: runProgram for n samples in a row over one state, the inputs of sample i being
    `in` with the given per-sample values at i; the same results as n calls. */
void runProgramBlock (const DspCompiledProgram& program, DspVmState& state, const DspRunInputs& in,
                      const DspBlockInputs& perSample, const DspBlockOutputs& out, int n) noexcept;

/** Audio thread: runProgram over several states of one program (a synth's voices), each with its
    own inputs and outputs; the same results as one call per state in order. */
void runProgramVoices (const DspCompiledProgram& program, DspVmState* const* states, const DspRunInputs* const* inputs,
                       DspRunOutputs* outputs, int count) noexcept;

/** Any thread: the input registers (bit i for register i, 0..22) that a run of the program over
    the state may read; all of them when it runs as a list. A caller may leave the others unset. */
uint32_t inputsReadBy (const DspCompiledProgram& program, const DspVmState& state) noexcept;

/** Message thread: resets one state for a program's units, state values and shared buffers. */
void initVoiceState (DspVmState& state, const std::vector<DspUnit>& units, const std::vector<DspStateInit>& stateInits,
                     uint32_t usedBufferMask, double sampleRate, int voiceIndex);

/** Message thread (or prepareToPlay): sizes and resets every state of a program and its post program,
    and builds the decoded form the machine runs. Prepare again after editing the instructions: a
    list that was replaced or resized since runs as a list, one edited in place would run stale. */
void prepareProgram (DspCompiledProgram& program, double sampleRate);

/** Audio thread: a note-on on an idle voice. State values are re-applied and every unit starts
    from zero (buffers cleared in place); other registers, seeds and shared buffers stay. */
void resetVoiceForNote (const DspCompiledProgram& program, DspVmState& state) noexcept;

/** Any thread: linear-interpolated read `delay` samples behind writePos; 0 for a buffer under 4 samples. */
inline float readDelayInterpolated (const float* buffer, int size, int writePos, float delay) noexcept
{
    if (size < 4 || buffer == nullptr)
        return 0.0f;
    const float d = std::isfinite (delay) ? std::clamp (delay, 1.0f, (float) (size - 3)) : 1.0f;
    double x = (double) writePos - (double) d;
    // A position within one length behind needs one wrap, and then no division (the general
    // forms below give the same indices, only slower).
    if (x < 0.0 && x >= -(double) size)
        x += (double) size;
    else if (x < 0.0)
        x += (double) size * std::ceil (-x / (double) size);
    const auto whole = (int64_t) x;
    const auto frac = (float) (x - (double) whole);
    const int i0 = whole < size ? (int) whole : (int) (whole % size);
    const int i1 = i0 + 1 < size ? i0 + 1 : 0;
    return (1.0f - frac) * buffer[i0] + frac * buffer[i1];
}

} // namespace tolva::kavel
