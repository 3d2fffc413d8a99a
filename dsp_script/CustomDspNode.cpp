#include "dsp_script/CustomDspNode.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

namespace
{
/** Bytes one three-byte message takes in a juce::MidiBuffer: time stamp, size, data. */
constexpr int midiEventBytes = (int) (sizeof (int32_t) + sizeof (uint16_t)) + 3;
/** The graph prepares every node's MIDI buffer with room for at least this many bytes. */
constexpr int preparedMidiBytes = 512;

/** Audio thread: adds a message only while the prepared storage has room for it and for
    `reserveEvents` more, so the buffer never grows here. */
bool addWithoutGrowing (juce::MidiBuffer& midi, const juce::MidiMessage& message, int samplePos,
                        int reserveEvents) noexcept
{
    const int freeBytes = preparedMidiBytes - midi.data.size();
    if (freeBytes < midiEventBytes * (1 + reserveEvents))
        return false;
    midi.addEvent (message, samplePos);
    return true;
}

/** A MIDI generator's note-ons go straight into the block's MIDI buffer, always leaving room for
    every note-off owed (this note's own included), so an owed note-off is never crowded out. */
class BlockNoteSink final : public DspNoteSink
{
public:
    BlockNoteSink (juce::MidiBuffer& out, const DspPendingNoteOffs& owed) : midi (out), pending (owed) {}
    void noteOn (int channel, int note, float velocity, int samplePos) noexcept override
    {
        addWithoutGrowing (midi, juce::MidiMessage::noteOn (channel, note, velocity), samplePos, pending.count + 1);
    }

private:
    juce::MidiBuffer& midi;
    const DspPendingNoteOffs& pending;
};

inline float finiteOrZero (float v) noexcept
{
    return std::isfinite (v) ? v : 0.0f;
}

/** Output sanitising: non-finite to 0, and a soft clip above 1.1 in magnitude. */
inline float finishSample (float v) noexcept
{
    v = finiteOrZero (v);
    return std::fabs (v) > 1.1f ? std::tanh (0.72f * v) / 0.72f : v;
}

inline float noteToHz (int note) noexcept
{
    return 440.0f * std::exp2 (((float) note - 69.0f) / 12.0f);
}

/** What one event does to a mono note (a mono program's, or the one a synth's post section sees). */
void applyToMonoNote (DspMonoNote& mono, const DspNoteEvent& e) noexcept
{
    if (e.isNoteOn)
    {
        mono.noteMidi = e.note;
        mono.noteHz = noteToHz (e.note);
        mono.velocity = e.velocity;
        mono.gate = 1.0f;
        mono.heldNotes += 1;
        mono.noteAge = 0.0f;
    }
    else if (e.note >= 0)
    {
        mono.heldNotes = std::max (mono.heldNotes - 1, 0);
        if (mono.heldNotes == 0)
            mono.gate = 0.0f;
    }
    else
    {
        mono.gate = 0.0f;
        mono.heldNotes = 0;
    }
}

/** The note registers of a mono program (or a synth's post section) from its mono note. */
void setMonoNoteInputs (DspRunInputs& in, const DspMonoNote& mono) noexcept
{
    in.noteHz = mono.noteHz;
    in.noteMidi = (float) mono.noteMidi;
    in.gate = mono.gate;
    in.velocity = mono.velocity;
    in.voiceAge = mono.noteAge;
    in.voiceIdx = 0.0f;
}

/** Voice choice for a note-on among the first `voices`: an idle one, else the quietest released
    one, else the oldest; ties go to the lower number. */
int chooseVoice (const std::array<DspVoiceState, dspMaxVoices>& v, int voices) noexcept
{
    for (int i = 0; i < voices; ++i)
        if (!v[(size_t) i].active)
            return i;
    int chosen = -1;
    for (int i = 0; i < voices; ++i)
        if (v[(size_t) i].gate < 0.5f && (chosen < 0 || v[(size_t) i].level < v[(size_t) chosen].level))
            chosen = i;
    if (chosen >= 0)
        return chosen;
    chosen = 0;
    for (int i = 1; i < voices; ++i)
        if (v[(size_t) i].age > v[(size_t) chosen].age)
            chosen = i;
    return chosen;
}

void applySynthEvent (DspCompiledProgram& program, int voices, const DspNoteEvent& e) noexcept
{
    if (e.isNoteOn)
    {
        DspVoiceState& v = program.voices[(size_t) chooseVoice (program.voices, voices)];
        const bool wasIdle = !v.active;
        v.active = true;
        v.noteMidi = e.note;
        v.noteHz = noteToHz (e.note);
        v.velocity = e.velocity;
        v.gate = 1.0f;
        v.age = 0.0f;
        v.releaseTime = 0.0f;
        v.level = 1.0f;
        // A stolen voice keeps its registers and units, so it glides on instead of clicking.
        if (wasIdle)
            resetVoiceForNote (program, v.vm);
    }
    else
    {
        for (int i = 0; i < voices; ++i)
        {
            DspVoiceState& v = program.voices[(size_t) i];
            if (e.note < 0 || (v.active && v.noteMidi == e.note && v.gate > 0.5f))
                v.gate = 0.0f;
        }
    }
    applyToMonoNote (program.monoNote, e);
}
} // namespace

CustomDspNode::CustomDspNode (TransportContext* ctx) : KavelNodeBase ("Custom Module", ctx, true)
{
    for (int i = 0; i < 8; ++i)
        knobTarget[(size_t) i].store (0.5f);
    // The default script's knob defaults.
    knobTarget[0].store (0.65f);
    knobTarget[1].store (0.25f);
    knobTarget[2].store (0.40f);
    knobTarget[3].store (1.0f);
    compileAndPublish (dspDefaultScript);
}

void CustomDspNode::prepareToPlay (double rate, int)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    sampleCounter = 0;
    // Owed note-offs go out at the start of the next block rather than being forgotten.
    flushNoteOffs = pendingNoteOffs.count > 0;
    programs.withPending (
        [this] (CompiledProgram* pending)
        {
            if (pending != nullptr)
                prepareProgram (*pending, sampleRate);
        });
    // No block runs while the node is prepared, so the running program may be re-prepared too.
    if (currentProgram != nullptr)
        prepareProgram (*currentProgram, sampleRate);
    programs.releaseReturned();
}

int CustomDspNode::collectNoteEvents (const juce::MidiBuffer& midi, int numSamples) noexcept
{
    // Read from the raw bytes: building a juce::MidiMessage for a long system-exclusive message allocates.
    int count = 0;
    for (const auto meta : midi)
    {
        if (count >= maxNoteEvents)
            break;
        if (meta.numBytes < 3)
            continue;
        const int status = meta.data[0] & 0xF0;
        const int data1 = meta.data[1] & 0x7F;
        const int data2 = meta.data[2] & 0x7F;
        DspNoteEvent e;
        e.samplePos = std::clamp (meta.samplePosition, 0, numSamples - 1);
        if (status == 0x90 && data2 > 0)
        {
            e.isNoteOn = true;
            e.note = data1;
            e.velocity = (float) data2 / 127.0f;
        }
        else if (status == 0x80 || status == 0x90)
        {
            e.note = data1;
        }
        else if (status == 0xB0 && (data1 == 123 || data1 == 120))
        {
            e.note = -1;
        }
        else
        {
            continue;
        }
        noteEvents[(size_t) count++] = e;
    }
    return count;
}

void CustomDspNode::sendOwedNoteOffs (juce::MidiBuffer& midi) noexcept
{
    int kept = 0;
    for (int i = 0; i < pendingNoteOffs.count; ++i)
    {
        const auto off = pendingNoteOffs.items[(size_t) i];
        if (!addWithoutGrowing (midi, juce::MidiMessage::noteOff (1, off.note), 0, 0))
            pendingNoteOffs.items[(size_t) kept++] = off; // no room: the next block sends it
    }
    pendingNoteOffs.count = kept;
    flushNoteOffs = kept > 0;
}

DspRunInputs CustomDspNode::blockInputs() const noexcept
{
    DspRunInputs in;
    for (int i = 0; i < 8; ++i)
        in.knobs[(size_t) i] = knobTarget[(size_t) i].load();
    const double sr = sampleRate > 0.0 ? sampleRate : 48000.0;
    in.sr = (float) sr;
    in.dt = (float) (1.0 / sr);
    const double bpm = context != nullptr ? context->bpm.load() : 88.0;
    in.bpm = (float) bpm;
    in.playing = context != nullptr && context->playing.load() ? 1.0f : 0.0f;
    const int root = context != nullptr ? context->chordRootNote.load() : 50;
    in.rootHz = std::clamp (noteToHz (root), 30.0f, 1200.0f);
    return in;
}

void CustomDspNode::advanceClock (DspRunInputs& in) noexcept
{
    in.t = (float) ((double) sampleCounter * secondsPerSample);
    // x - trunc(x) is fmodf(x, 1) without the library call.
    const float beats = in.t * in.bpm / 60.0f;
    in.beatPhase = beats - std::trunc (beats);
    ++sampleCounter;
    fadeGain = std::min (fadeGain + fadeStep, 1.0f);
}

float CustomDspNode::renderSynth (CompiledProgram& program, juce::AudioBuffer<float>& buffer, int numEvents,
                                  DspRunInputs& in) noexcept
{
    const int n = buffer.getNumSamples();
    const int voices = std::clamp ((int) program.voiceCount, 1, dspMaxVoices);
    CompiledProgram* post =
        program.post != nullptr && !program.post->instructions.empty() ? program.post.get() : nullptr;
    buffer.clear();
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    DspMonoNote& mono = program.monoNote;
    DspRunOutputs out;
    float cv = 0.0f;
    int next = 0;
    // The block's values once; each sample changes only the clock and the note fields.
    in.inL = in.inR = 0.0f;
    voiceInputs.fill (in);

    for (int s = 0; s < n; ++s)
    {
        while (next < numEvents && noteEvents[(size_t) next].samplePos <= s)
            applySynthEvent (program, voices, noteEvents[(size_t) next++]);
        advanceClock (in);
        mono.noteAge += in.dt;

        float sumL = 0.0f, sumR = 0.0f;
        in.inL = in.inR = 0.0f;
        // The active voices run together, then are followed up and summed in voice order.
        int running = 0;
        for (int i = 0; i < voices; ++i)
        {
            DspVoiceState& v = program.voices[(size_t) i];
            if (!v.active)
                continue;
            DspRunInputs& vin = voiceInputs[(size_t) running];
            vin.t = in.t;
            vin.beatPhase = in.beatPhase;
            vin.noteHz = v.noteHz;
            vin.noteMidi = (float) v.noteMidi;
            vin.gate = v.gate;
            vin.velocity = v.velocity;
            vin.voiceAge = v.age;
            vin.voiceIdx = (float) i;
            voiceStates[(size_t) running] = &v.vm;
            voiceInputPointers[(size_t) running] = &vin;
            runningVoices[(size_t) running++] = i;
        }
        runProgramVoices (program, voiceStates.data(), voiceInputPointers.data(), voiceOutputs.data(), running);
        for (int r = 0; r < running; ++r)
        {
            DspVoiceState& v = program.voices[(size_t) runningVoices[(size_t) r]];
            const DspRunOutputs& out = voiceOutputs[(size_t) r];
            v.age += in.dt;
            const float peak = std::max (std::fabs (out.outL), std::fabs (out.outR));
            if (v.gate >= 0.5f)
            {
                v.releaseTime = 0.0f;
                v.level = std::max (v.level, peak);
            }
            else
            {
                v.releaseTime += in.dt;
                v.level = std::max (v.level * 0.9992f, peak);
                if ((v.releaseTime > 0.06f && v.level < 0.0004f) || v.releaseTime > 8.0f)
                    v.active = false;
            }
            sumL += out.outL;
            sumR += out.outR;
        }
        sumL *= 0.42f;
        sumR *= 0.42f;

        if (post != nullptr)
        {
            in.inL = sumL;
            in.inR = sumR;
            setMonoNoteInputs (in, mono);
            runProgram (*post, post->monoState, in, out);
            sumL = out.outL;
            sumR = out.outR;
            if (std::isfinite (out.outCV))
                cv = std::clamp (out.outCV, -1.0f, 1.0f);
        }
        left[s] = finishSample (sumL * fadeGain);
        right[s] = finishSample (sumR * fadeGain);
    }
    return cv;
}

float CustomDspNode::renderMonoInRuns (CompiledProgram& program, juce::AudioBuffer<float>& buffer, int numEvents,
                                       DspRunInputs& in) noexcept
{
    const int n = buffer.getNumSamples();
    const bool effect = program.type == (uint8_t) DspProgramType::Effect;
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    DspMonoNote& mono = program.monoNote;
    MonoRun& run = monoRun;
    float cv = 0.0f;
    int next = 0;
    // The clock and the note's age go to the machine only when the program reads them.
    const uint32_t reads = inputsReadBy (program, program.monoState);
    const bool clockRead = (reads & ((1u << regT) | (1u << regBeatPhase))) != 0;
    const bool ageRead = (reads & (1u << regVoiceAge)) != 0;
    for (int start = 0; start < n;)
    {
        while (next < numEvents && noteEvents[(size_t) next].samplePos <= start)
            applyToMonoNote (mono, noteEvents[(size_t) next++]);
        // Up to the next event, which changes the note inputs.
        int end = std::min (n, start + MonoRun::length);
        if (next < numEvents)
            end = std::min (end, noteEvents[(size_t) next].samplePos);
        const int len = end - start;
        setMonoNoteInputs (in, mono);
        for (int i = 0; i < len; ++i)
        {
            run.inL[(size_t) i] = finiteOrZero (left[start + i]);
            run.inR[(size_t) i] = finiteOrZero (right[start + i]);
            if (clockRead)
            {
                advanceClock (in);
                run.t[(size_t) i] = in.t;
                run.beatPhase[(size_t) i] = in.beatPhase;
            }
            else
            {
                ++sampleCounter;
                fadeGain = std::min (fadeGain + fadeStep, 1.0f);
            }
            run.fade[(size_t) i] = fadeGain;
            mono.noteAge += in.dt;
            run.voiceAge[(size_t) i] = mono.noteAge;
        }
        runProgramBlock (program, program.monoState, in,
                         {run.inL.data(), run.inR.data(), clockRead ? run.t.data() : nullptr,
                          clockRead ? run.beatPhase.data() : nullptr, ageRead ? run.voiceAge.data() : nullptr},
                         {run.outL.data(), run.outR.data(), run.outCV.data()}, len);
        for (int i = 0; i < len; ++i)
        {
            if (effect)
            {
                const float fade = run.fade[(size_t) i];
                left[start + i] = finishSample (run.outL[(size_t) i] * fade + run.inL[(size_t) i] * (1.0f - fade));
                right[start + i] = finishSample (run.outR[(size_t) i] * fade + run.inR[(size_t) i] * (1.0f - fade));
            }
            if (std::isfinite (run.outCV[(size_t) i]))
                cv = std::clamp (run.outCV[(size_t) i], -1.0f, 1.0f);
        }
        start = end;
    }
    return cv;
}

float CustomDspNode::renderMono (CompiledProgram& program, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                 int numEvents, DspRunInputs& in) noexcept
{
    if (program.type != (uint8_t) DspProgramType::MidiGenerator)
        return renderMonoInRuns (program, buffer, numEvents, in);
    // A MIDI generator runs sample by sample: its owed note-offs fall due, and its notes go out, at a sample.
    const int n = buffer.getNumSamples();
    BlockNoteSink sink (midi, pendingNoteOffs);
    in.midiOut = &sink;
    in.pendingNoteOffs = &pendingNoteOffs;
    DspMonoNote& mono = program.monoNote;
    DspRunOutputs out;
    float cv = 0.0f;
    int next = 0;

    for (int s = 0; s < n; ++s)
    {
        while (next < numEvents && noteEvents[(size_t) next].samplePos <= s)
            applyToMonoNote (mono, noteEvents[(size_t) next++]);

        int kept = 0;
        for (int i = 0; i < pendingNoteOffs.count; ++i)
        {
            auto off = pendingNoteOffs.items[(size_t) i];
            if (--off.samplesLeft <= 0 && addWithoutGrowing (midi, juce::MidiMessage::noteOff (1, off.note), s, 0))
                continue;
            pendingNoteOffs.items[(size_t) kept++] = off;
        }
        pendingNoteOffs.count = kept;

        in.inL = finiteOrZero (buffer.getSample (0, s));
        in.inR = finiteOrZero (buffer.getSample (1, s));
        advanceClock (in);
        mono.noteAge += in.dt;
        setMonoNoteInputs (in, mono);
        in.samplePos = s;
        runProgram (program, program.monoState, in, out);
        if (std::isfinite (out.outCV))
            cv = std::clamp (out.outCV, -1.0f, 1.0f);
    }
    return cv;
}

void CustomDspNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals; // a script's decaying voices and filters must not reach denormals
    const int n = buffer.getNumSamples();
    if (n <= 0 || buffer.getNumChannels() < 2)
        return;

    if (programs.tryTake (currentProgram))
    {
        fadeGain = 0.0f;
        flushNoteOffs = pendingNoteOffs.count > 0;
    }

    CompiledProgram* program = currentProgram.get();
    const bool runnable = program != nullptr && !program->instructions.empty();
    const auto type = runnable ? (DspProgramType) program->type : DspProgramType::Effect;
    const bool synth = type == DspProgramType::Synth;
    const bool generator = type == DspProgramType::MidiGenerator;
    const bool mutedNow = muted.load();

    int numEvents = 0;
    if (runnable && !mutedNow)
        numEvents = collectNoteEvents (midi, n);
    if (generator)
        midi.clear(); // the generated notes replace the incoming ones
    if (mutedNow)
        flushNoteOffs = pendingNoteOffs.count > 0;
    if (flushNoteOffs)
        sendOwedNoteOffs (midi);

    if (!runnable)
    {
        applyOutputStage (buffer, false);
        return;
    }
    if (mutedNow)
    {
        // Nothing advances while muted.
        if (synth)
            buffer.clear();
        cvOut.store (0.0f);
        applyOutputStage (buffer, synth);
        return;
    }

    const double sr = sampleRate > 0.0 ? sampleRate : 48000.0;
    fadeStep = 1.0f / std::max ((float) (fadeSeconds * sr), (float) minFadeSamples);
    secondsPerSample = 1.0 / sr;
    DspRunInputs in = blockInputs();
    const float cv =
        synth ? renderSynth (*program, buffer, numEvents, in) : renderMono (*program, buffer, midi, numEvents, in);
    cvOut.store (cv);
    applyOutputStage (buffer, synth);
}

void CustomDspNode::applyKnobs (const ModuleDesc& desc)
{
    for (int i = 0; i < 8; ++i)
    {
        const float fallback = i == 3 ? desc.getParamValue ("mix", 0.7f) : 0.5f;
        knobTarget[(size_t) i].store (desc.getParamValue ("p" + juce::String (i + 1), fallback));
    }
}

void CustomDspNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    applyKnobs (desc);
    programs.releaseReturned();
    if (desc.customDspCode.isNotEmpty() && desc.customDspCode != source)
    {
        // Remembered before compiling, so a failing script is not compiled again on every sync.
        source = desc.customDspCode;
        compileAndPublish (desc.customDspCode);
    }
}

void CustomDspNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    applyKnobs (desc);
    // The modulation tick calls this about 60 times a second: a good moment to free a replaced program.
    programs.releaseReturned();
}

CompileResult CustomDspNode::compileAndPublish (const juce::String& text)
{
    auto program = std::make_shared<CompiledProgram>();
    DspScriptResult scriptResult;
    if (compileScript (text.toStdString(), *program, scriptResult))
    {
        prepareProgram (*program, sampleRate > 0.0 ? sampleRate : 48000.0);
        isSynth.store (program->type == (uint8_t) DspProgramType::Synth);
        programs.publish (std::move (program));
        source = text;
    }
    return CompileResult::fromScriptResult (scriptResult);
}

} // namespace tolva::kavel
