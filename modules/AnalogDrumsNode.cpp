/*
 * Renders a step-sequenced drum machine into a stereo buffer, each pad sounding either a
 * synthesized voice or a loaded sample. Control calls store pad settings as atomics and publish
 * whole new pattern and sample sets through slots; processBlock picks both up at the start of a
 * block and freezes the pad settings into one PadBlock per pad. Hits come from requested triggers,
 * from MIDI while the sequencer is off, or from pattern steps while the transport plays, and all
 * go through triggerPad. Samples replaced in a player are parked in a retired list that control
 * calls drain.
 */
#include "modules/AnalogDrumsNode.h"

#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolva::kavel
{

namespace
{
constexpr std::array<float, AnalogDrumsNode::maxPads> defaultPans{0.0f,  0.0f,   -0.14f, 0.2f,   -0.22f,
                                                                  0.26f, -0.18f, 0.16f,  -0.28f, 0.0f};
// Bounds the hit list so that it fits in a fixed array on the stack; note-ons past this number in
// one block are dropped.
constexpr int maxMidiHitsPerBlock = 32;
constexpr double maxSampleSeconds = 6.0;

int kitFromName (const juce::String& name)
{
    if (name == "909")
        return kit909;
    if (name == "lofi")
        return lofiKit;
    if (name == "organic")
        return organicKit;
    // Any other text, including an empty name, selects the default kit.
    return defaultKit;
}

AnalogDrumsNode::Pattern defaultPattern()
{
    AnalogDrumsNode::Pattern p;
    // Step value 1 is a plain hit and 2 an accent, as fireStep reads them; steps count from 0, so
    // 4 is the fifth sixteenth.
    auto set = [&p] (int pad, std::initializer_list<int> steps, uint8_t value)
    {
        for (int s : steps)
            p.rows[(size_t) pad][(size_t) s] = value;
    };
    set (0, {4, 12}, 1);
    set (0, {0, 8}, 2);
    set (2, {4, 12}, 2);
    set (3, {2, 6, 14}, 1);
    set (3, {10}, 2);
    set (4, {7, 15}, 1);
    return p;
}
} // namespace

// What every pad needs for one block.
struct AnalogDrumsNode::PadBlock
{
    int voiceType = kickVoice;
    bool audible = true;
    bool reversed = false;
    float sampleStart = 0.0f;
    // Pan, pad level and mute folded into one factor per side; both are 0 for an inaudible pad.
    float gainL = 0.0f, gainR = 0.0f;
    DrumVoiceInputs voice;
    const SampleData* sample = nullptr; // block-local view of the published sample
};

AnalogDrumsNode::AnalogDrumsNode (TransportContext* ctx) : KavelNodeBase ("Drum Machine", ctx, false)
{
    storeKnobDefaults (*this, knobTable);
    for (int p = 0; p < maxPads; ++p)
    {
        const auto i = (size_t) p;
        voiceType[i].store (drumVoiceTypeFromName (DrumPadDesc::defaultVoiceForPad (p)));
        pitchSt[i].store (0.0f);
        decay[i].store (0.58f);
        pan[i].store (defaultPans[i]);
        level[i].store (0.86f);
        sampleStart[i].store (0.0f);
        reversed[i].store (false);
        padMuted[i].store (false);
        padSolo[i].store (false);
        flash[i].store (0.0f);
    }
    // Nothing processes yet, so the audio side may start from the published objects directly.
    patternNow = std::make_shared<Pattern> (defaultPattern());
    samplesNow = std::make_shared<PadSamples>();
    patternSlot.publish (patternNow);
    sampleSlot.publish (samplesNow);
    std::shared_ptr<Pattern> pendingPattern;
    patternSlot.tryTake (pendingPattern); // empties the pending place: it holds what is current
    patternSlot.releaseReturned();
    std::shared_ptr<PadSamples> pendingSamples;
    sampleSlot.tryTake (pendingSamples);
    sampleSlot.releaseReturned();
}

void AnalogDrumsNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    for (auto& v : voices)
        v.reset();
    for (auto& p : players)
        p = SamplePlayer{};
    // Safe to free here because preparation is not the audio callback; the players above have
    // already dropped their own references.
    retired.drain();
    toneLowL = toneLowR = toneShelfL = toneShelfR = 0.0f;
    started = false;
    stepCounter = 0.0;
    stepIndex = 0;
    currentStep.store (-1);
}

void AnalogDrumsNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    // The base part without the fields only a full update may change.
    muted.store (forceMute || desc.muted);
    // The parameter is scaled so that 0.8 gives a gain of 1.0; without it the record's own
    // outputGain is used, under the same 1.35 ceiling.
    const float gain =
        desc.params.count ("__outGain") != 0 ? 1.25f * desc.getParamValue ("__outGain", 0.8f) : desc.outputGain;
    outGain.store (juce::jlimit (0.0f, 1.35f, gain));
    storeKnobs (*this, desc, knobTable);
}

void AnalogDrumsNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    kit.store (kitFromName (desc.synthMode));
    seqEnabled.store (desc.drumSeqEnabled);
    // Only 16, 32 and 64 steps are possible, so a record asking for 48 plays 16.
    lengthSteps.store (desc.drumLengthSteps == 32 || desc.drumLengthSteps == 64 ? desc.drumLengthSteps : 16);
    // A record without pads leaves the current pads and pattern as they are.
    if (desc.drumPads.empty())
        return;

    const int count = std::min ((int) desc.drumPads.size(), maxPads);
    padCount.store (count);
    // Works on a copy because the audio side may be reading the published pattern; rows of pads
    // past count keep their steps.
    auto pattern = std::make_shared<Pattern> (patternSnapshot());
    for (int p = 0; p < count; ++p)
    {
        const auto i = (size_t) p;
        const auto& pad = desc.drumPads[i];
        voiceType[i].store (drumVoiceTypeFromName (pad.voiceType));
        pitchSt[i].store (juce::jlimit (-12.0f, 12.0f, pad.pitchSt));
        decay[i].store (juce::jlimit (0.05f, 1.0f, pad.decay));
        pan[i].store (juce::jlimit (-1.0f, 1.0f, pad.pan));
        level[i].store (juce::jlimit (0.0f, 1.0f, pad.level));
        sampleStart[i].store (juce::jlimit (0.0f, 0.75f, pad.sampleStart));
        reversed[i].store (pad.reversed);
        padMuted[i].store (pad.muted);
        padSolo[i].store (pad.solo);
        pattern->rows[i] = pad.steps;
    }
    patternSlot.publish (std::move (pattern));
}

void AnalogDrumsNode::requestPadTrigger (int pad, float velocity)
{
    if (pad < 0 || pad >= maxPads)
        return;
    // The velocity goes in before the bit, so whoever sees the bit reads this velocity or a later
    // one. One value serves all pending pads, and repeated requests for a pad before the next
    // block merge into one hit. Pad 3 sets bit value 8.
    triggerVelocity.store (velocity);
    pendingTriggers.fetch_or (1u << (unsigned) pad);
}

AnalogDrumsNode::Pattern AnalogDrumsNode::patternSnapshot() const
{
    const auto p = patternSlot.latest();
    return p != nullptr ? *p : Pattern{};
}

AnalogDrumsNode::PadSamples AnalogDrumsNode::samplesSnapshot() const
{
    const auto s = sampleSlot.latest();
    return s != nullptr ? *s : PadSamples{};
}

int AnalogDrumsNode::padForNote (int note, int count)
{
    count = juce::jlimit (1, maxPads, count);
    // Common General MIDI drum notes have fixed pads, lowered to the last pad when the kit is
    // smaller: note 42 goes to pad 3, but to pad 2 when count is 3.
    switch (note)
    {
    case 35:
    case 36:
        return 0;
    case 38:
    case 40:
        return std::min (1, count - 1);
    case 39:
        return std::min (2, count - 1);
    case 42:
    case 44:
    case 46:
        return std::min (3, count - 1);
    case 41:
    case 43:
    case 45:
    case 47:
    case 49:
    case 51:
    case 56:
        return std::min (4, count - 1);
    default:
        // Other notes wrap around the pads: with count 8, note 60 lands on pad 4. The second
        // modulo keeps a negative note in range, so -3 gives 5.
        return ((note % count) + count) % count;
    }
}

void AnalogDrumsNode::RetiredSamples::retire (std::shared_ptr<const SampleData>& sample) noexcept
{
    if (sample == nullptr)
        return;
    for (int i = 0; i < size; ++i)
        if (!full[(size_t) i].load (std::memory_order_acquire))
        {
            slots[(size_t) i] = std::move (sample); // the slot is empty: nothing is released here
            // The flag hands the slot over: the release store makes the moved pointer visible to
            // drain, which touches a slot only while its flag is set, as retire does only while it
            // is clear.
            full[(size_t) i].store (true, std::memory_order_release);
            return;
        }
    sample.reset();
}

void AnalogDrumsNode::RetiredSamples::drain()
{
    for (int i = 0; i < size; ++i)
        if (full[(size_t) i].load (std::memory_order_acquire))
        {
            slots[(size_t) i].reset();
            full[(size_t) i].store (false, std::memory_order_release);
        }
}

//==============================================================================
void AnalogDrumsNode::triggerPad (int pad, float velocity, bool open, const PadBlock* pads)
{
    const auto i = (size_t) pad;
    // The floor of 0.4 keeps soft hits visible on the pad light.
    flash[i].store (juce::jlimit (0.4f, 1.0f, velocity));
    const PadBlock& pb = pads[i];
    if (pb.sample != nullptr)
    {
        auto& pl = players[i];
        // Parks the old reference before it is overwritten, so that dropping the last owner of a
        // sample can happen in drain instead of in the audio callback.
        retired.retire (pl.sample);
        pl.sample = samplesNow->pads[i]; // the player keeps its sample alive while it plays
        pl.reversed = pb.reversed;
        const int len = (int) pb.sample->left.size();
        // Leaves at least 32 frames to play where the sample has them: 48000 frames with a start
        // of 0.75 begin at 36000. Reversed playback starts at the last frame and uses startIndex
        // as its end.
        pl.startIndex = juce::jlimit (0, std::max (len - 32, 0), (int) ((float) len * pb.sampleStart));
        pl.position = pb.reversed ? (double) (len - 1) : (double) pl.startIndex;
        pl.env = 1.0f;
        pl.velocity = velocity;
        pl.active = true;
    }
    else
    {
        voices[i].start (pb.voiceType, velocity, open);
    }
}

void AnalogDrumsNode::fireStep (int step, const PadBlock* pads, int count)
{
    if (patternNow == nullptr)
        return;
    for (int p = 0; p < count; ++p)
    {
        const uint8_t v = patternNow->rows[(size_t) p][(size_t) step];
        // An accent also asks for the open form of the voice, whatever the pad's type.
        if (v != 0 && pads[p].audible)
            triggerPad (p, v == 2 ? accentVelocity : hitVelocity, v == 2 || pads[p].voiceType == openHatVoice, pads);
    }
}

void AnalogDrumsNode::locateStep (double sixteenth, float s, int length)
{
    // Finds the step and the samples already elapsed in it from the transport's beat position, so
    // playback can join mid-bar. Each half beat holds an even and an odd step, split at a. At beat
    // 1.3 without swing, h is 2, x is 0.3 and a is 0.25, giving step 5 with a fifth of it elapsed;
    // with s at 0.22, a grows to 0.305 and the same beat is still in step 4.
    const double beat = std::max (context != nullptr ? context->beatPosition.load() : 0.0, 0.0);
    if (beat < 0.0001)
    {
        stepCounter = 0.0;
        stepIndex = 0;
    }
    else
    {
        const double h = std::floor (2.0 * beat); // half beats elapsed
        const double x = beat - h / 2.0;
        const double a = std::max ((1.0 + s) * 0.25, 0.000001); // the even step's length in beats
        double index;
        if (x < a)
        {
            index = 2.0 * h;
            stepCounter = (x / a) * (1.0 + s) * sixteenth;
        }
        else
        {
            index = 2.0 * h + 1.0;
            stepCounter = ((x - a) / std::max (0.5 - a, 0.000001)) * (1.0 - s) * sixteenth;
        }
        // The modulo runs on doubles, so a long-running transport cannot overflow the integer
        // before it is wrapped to the pattern length.
        stepIndex = (int32_t) std::fmod (index, (double) std::max (length, 1));
    }
    currentStep.store (stepIndex);
}

float AnalogDrumsNode::renderSamplePlayer (SamplePlayer& pl, const PadBlock& pad, float& sumL, float& sumR)
{
    const SampleData& s = *pl.sample;
    const int len = (int) s.left.size();
    // Ends at the last frame going forward, at startIndex going backward, or once the envelope is
    // about 64 dB down. The player keeps its sample reference when it stops; the next sample
    // trigger on the pad retires it.
    if ((!pl.reversed && pl.position >= (double) (len - 1)) || (pl.reversed && (double) pl.startIndex >= pl.position)
        || pl.env < 0.0006f)
    {
        pl.active = false;
        return 0.0f;
    }
    // Linear interpolation between two neighbouring frames, with both indices held inside the
    // sample.
    const int i = juce::jlimit (0, len - 1, (int) pl.position);
    const int k = std::min (i + 1, len - 1);
    const float frac = (float) (pl.position - (double) i);
    const float a = pl.env * pl.velocity * 0.88f;
    sumL += (s.left[(size_t) i] + (s.left[(size_t) k] - s.left[(size_t) i]) * frac) * a * pad.gainL;
    sumR += (s.right[(size_t) i] + (s.right[(size_t) k] - s.right[(size_t) i]) * frac) * a * pad.gainR;
    // Frames to advance per output sample: a 44100 Hz sample pitched up an octave in a 48000 Hz
    // stream moves 1.8375 frames.
    const double step = s.sampleRate / sampleRate * pad.voice.pitchRatio;
    pl.position += pl.reversed ? -step : step;
    // The decay setting enters squared, which gives finer control at the short end: 0.58 makes a
    // time constant of about 1.27 s, 1.0 one of 3.66 s.
    pl.env *= (float) std::exp (-1.0 / (sampleRate * (3.6 * pad.voice.decay * pad.voice.decay + 0.06)));
    return a;
}

void AnalogDrumsNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    // Clearing first makes silence the default: the early return below and the muted path in the
    // loop leave their samples untouched.
    buffer.clear();
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 2)
        return;

    // A busy slot keeps the pattern and samples of the last block.
    sampleSlot.tryTake (samplesNow);
    patternSlot.tryTake (patternNow);

    const int count = juce::jlimit (1, maxPads, padCount.load());
    const int length = juce::jlimit (1, maxSteps, (int) lengthSteps.load());
    const int kitNow = kit.load();
    const bool seqOn = seqEnabled.load();
    const float swing = knob (swingKnob), tone = knob (toneKnob), drive = knob (driveKnob), lvl = knob (levelKnob);
    const bool isMuted = muted.load();

    // One solo among the active pads silences the pads without it; a pad both muted and soloed
    // stays silent.
    bool anySolo = false;
    for (int p = 0; p < count; ++p)
        anySolo = anySolo || padSolo[(size_t) p].load();

    std::array<PadBlock, maxPads> pads{};
    for (int p = 0; p < count; ++p)
    {
        const auto i = (size_t) p;
        auto& pb = pads[i];
        pb.voiceType = voiceType[i].load();
        pb.audible = !padMuted[i].load() && (!anySolo || padSolo[i].load());
        pb.reversed = reversed[i].load();
        pb.sampleStart = sampleStart[i].load();
        pb.voice.pitchRatio = std::exp2 (pitchSt[i].load() / 12.0f);
        pb.voice.decay = decay[i].load();
        pb.voice.kit = kitNow;
        pb.voice.sampleRate = sampleRate;
        // Zero gain also cuts a sound already ringing on the pad, while the audible checks at the
        // triggers stop new ones.
        const float g = pb.audible ? level[i].load() : 0.0f;
        const float panNow = pan[i].load();
        // Square-root panning keeps the summed power of both sides constant: centre gives each
        // side 0.707 before level and the 1.35 factor, and a pan of 0.2 gives 0.632 and 0.775.
        pb.gainL = std::sqrt ((1.0f - panNow) * 0.5f) * g * 1.35f;
        pb.gainR = std::sqrt ((1.0f + panNow) * 0.5f) * g * 1.35f;
        // The raw pointer is enough because samplesNow is not replaced again until the next block.
        pb.sample = samplesNow != nullptr ? samplesNow->pads[i].get() : nullptr;
    }

    // The exchange takes and clears all requests in one step, so one arriving meanwhile waits for
    // the next block. Bits for pads past count are discarded.
    if (const uint32_t mask = pendingTriggers.exchange (0); mask != 0)
    {
        const float v = triggerVelocity.load();
        for (int p = 0; p < count; ++p)
            if ((mask & (1u << (unsigned) p)) != 0 && pads[(size_t) p].audible)
                triggerPad (p, v, pads[(size_t) p].voiceType == openHatVoice, pads.data());
    }

    std::array<QueuedHit, maxMidiHitsPerBlock> hits;
    int numHits = 0;
    if (!seqOn)
    {
        for (const auto metadata : midi)
        {
            if (numHits >= maxMidiHitsPerBlock)
                break;
            const auto m = metadata.getMessage();
            if (!m.isNoteOn()) // a note-on of velocity 0 is not a note-on here
                continue;
            const int note = m.getNoteNumber();
            // Clamping the position into the block ensures the loop below reaches the hit. Note 46
            // shares a pad with 42 and 44 but asks for the open sound.
            hits[(size_t) numHits++] = {juce::jlimit (0, numSamples - 1, metadata.samplePosition),
                                        padForNote (note, count), (float) m.getVelocity() / 127.0f, note == 46};
        }
    }

    const bool playing = context != nullptr && context->playing.load();
    if (!playing || !seqOn)
    {
        started = false;
        stepCounter = 0.0;
        stepIndex = 0;
        currentStep.store (-1);
    }

    const double bpm = context != nullptr ? context->bpm.load() : 120.0;
    // Samples per sixteenth: 6000 at 120 bpm and 48000 Hz. The floor keeps each swung step far
    // longer than one sample, so at most one boundary is crossed per sample.
    const double sixteenth = std::max (60.0 / std::max (bpm, 40.0) * 0.25 * sampleRate, 256.0);
    const float s = juce::jlimit (0.0f, 0.55f, 0.44f * swing);
    // Swing moves time from the odd step to the even one and leaves the pair's length alone: with
    // s at 0.22, 6000 samples become 7320 and 4680.
    const double evenLength = (1.0 + s) * sixteenth, oddLength = (1.0 - s) * sixteenth;

    const float driveGain = 1.0f + 1.45f * drive;
    const float outLevel = 0.92f * lvl;
    const float tilt = 0.85f * (tone - 0.56f);
    // The low-pass coefficient rises from 0.28 at tone 0 to 0.9 as tone nears 0.46, so the filter
    // darkens less as the knob goes up.
    const float darkCoeff = 0.28f + 0.62f * tone / 0.46f;

    if (context != nullptr)
    {
        const int32_t reset = context->resetCounter.load();
        // A changed counter means the transport was repositioned or restarted; clearing started
        // makes the loop find its step again from the beat position.
        if (reset != lastResetCounter)
        {
            lastResetCounter = reset;
            started = false;
            stepCounter = 0.0;
            stepIndex = 0;
        }
    }

    float* outL = buffer.getWritePointer (0);
    float* outR = buffer.getWritePointer (1);
    int nextHit = 0;
    for (int n = 0; n < numSamples; ++n)
    {
        // Runs before sample n is rendered, so a hit sounds from its own position. A single index
        // suffices because the MIDI buffer is in time order.
        for (; nextHit < numHits && hits[(size_t) nextHit].position <= n; ++nextHit)
        {
            const auto& h = hits[(size_t) nextHit];
            if (h.pad < count && pads[(size_t) h.pad].audible)
                triggerPad (h.pad, h.velocity, h.open, pads.data());
        }

        if (playing && seqOn)
        {
            if (isMuted)
            {
                // Unmuting then relocates from the transport instead of resuming at the step where
                // the mute began.
                started = false;
                continue;
            }
            if (!started)
            {
                started = true;
                locateStep (sixteenth, s, length);
                // Joining in the middle of a step does not fire it late; the first sound is then
                // the next boundary.
                if (stepCounter < 1.0)
                    fireStep (stepIndex, pads.data(), count);
            }
            else
            {
                stepCounter += 1.0;
                const double stepLength = (stepIndex % 2 == 0) ? evenLength : oddLength;
                if (stepCounter >= stepLength)
                {
                    // Carrying the remainder over keeps fractional step lengths from adding up to
                    // drift.
                    stepCounter -= stepLength;
                    stepIndex = (stepIndex + 1) % length;
                    currentStep.store (stepIndex);
                    fireStep (stepIndex, pads.data(), count);
                }
            }
        }
        else if (isMuted)
        {
            started = false;
            continue;
        }

        float sumL = 0.0f, sumR = 0.0f;
        for (int p = 0; p < count; ++p)
        {
            auto& pl = players[(size_t) p];
            if (pl.active && pl.sample != nullptr)
                renderSamplePlayer (pl, pads[(size_t) p], sumL, sumR);
        }
        for (int p = 0; p < count; ++p)
        {
            auto& v = voices[(size_t) p];
            if (v.active)
            {
                const float x = v.renderSample (pads[(size_t) p].voice, random);
                sumL += x * pads[(size_t) p].gainL;
                sumR += x * pads[(size_t) p].gainR;
            }
        }

        // Below 0.46 the tone knob applies a low-pass, above 0.56 it lifts the highs, and between
        // them the mix passes unfiltered.
        if (tone < 0.46f)
        {
            toneLowL += (sumL - toneLowL) * darkCoeff;
            toneLowR += (sumR - toneLowR) * darkCoeff;
            sumL = toneLowL;
            sumR = toneLowR;
        }
        else if (tone > 0.56f)
        {
            toneShelfL += (sumL - toneShelfL) * 0.28f;
            toneShelfR += (sumR - toneShelfR) * 0.28f;
            // The mix minus its low-passed copy is the high part, added back by up to about 0.37
            // at full tone.
            sumL += (sumL - toneShelfL) * tilt;
            sumR += (sumR - toneShelfR) * tilt;
        }

        outL[n] = fastmath::fastTanh (sumL * driveGain) * outLevel;
        outR[n] = fastmath::fastTanh (sumR * driveGain) * outLevel;
    }

    // Derived from the block length so the flash fades with a 0.1 s time constant at any buffer
    // size: 480 samples at 48000 Hz multiply it by about 0.905.
    const float flashDecay = (float) std::exp (-(double) numSamples / (0.1 * sampleRate));
    for (int p = 0; p < count; ++p)
        flash[(size_t) p].store (flash[(size_t) p].load() * flashDecay);

    applyOutputStage (buffer, true);
}

//==============================================================================
bool AnalogDrumsNode::loadPadSample (int pad, juce::AudioFormatReader* readerIn, const juce::String& sampleName)
{
    retired.drain();
    // Takes ownership at once, so the reader is deleted on each return path. A failed load leaves
    // the pad's current sample in place.
    const std::unique_ptr<juce::AudioFormatReader> reader (readerIn);
    if (pad < 0 || pad >= maxPads || reader == nullptr || reader->lengthInSamples <= 0)
        return false;

    const double rate = reader->sampleRate > 0.0 ? reader->sampleRate : 48000.0;
    // Keeps at most the first six seconds, 264600 frames at 44100 Hz.
    const auto frames64 = std::min ((juce::int64) (maxSampleSeconds * reader->sampleRate), reader->lengthInSamples);
    // A header claiming an absurd rate must not size a buffer past what an int can count.
    if (frames64 <= 16 || frames64 > (juce::int64) std::numeric_limits<int>::max())
        return false;
    const int frames = (int) frames64;

    const int channels = reader->numChannels < 2 ? 1 : 2;
    juce::AudioBuffer<float> buffer (channels, frames);
    if (!reader->read (&buffer, 0, frames, 0, true, true))
        return false;

    auto data = std::make_shared<SampleData>();
    data->sampleRate = rate;
    data->name = sampleName;
    data->left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + frames);
    // For a mono file this is channel 0 again, so both sides carry the same signal and playback
    // needs no mono case.
    const float* r = buffer.getReadPointer (channels - 1);
    data->right.assign (r, r + frames);

    float peak = 0.001f;
    for (int i = 0; i < frames; ++i)
        peak = std::max ({peak, std::abs (data->left[(size_t) i]), std::abs (data->right[(size_t) i])});
    // Normalizes towards 0.9 but at most doubles: a peak of 1.0 is scaled by 0.9, while 0.3 would
    // need 3 and gets 2. A nearly silent file keeps its level.
    const float gain = peak > 0.001f ? std::min (0.9f / peak, 2.0f) : 1.0f;
    for (int i = 0; i < frames; ++i)
    {
        data->left[(size_t) i] *= gain;
        data->right[(size_t) i] *= gain;
    }

    // Splits the sample into 32 equal stretches for the display. With fewer than 32 frames the
    // last stretches are empty and show the 0.04 minimum.
    const int t = std::max (frames / 32, 1);
    for (int j = 0; j < 32; ++j)
    {
        float m = 0.0f;
        for (int i = t * j; i < std::min (t * j + t, frames); ++i)
            m = std::max ({m, std::abs (data->left[(size_t) i]), std::abs (data->right[(size_t) i])});
        data->peaks[(size_t) j] = juce::jlimit (0.04f, 1.0f, m);
    }

    // Builds a new set that shares the other pads' data by pointer, so the set the audio side is
    // reading stays unchanged.
    auto next = std::make_shared<PadSamples> (samplesSnapshot());
    next->pads[(size_t) pad] = std::move (data);
    sampleSlot.publish (std::move (next));
    // Plays the new sample as a preview. Requested before publishing, the trigger could be taken
    // by a block that still holds the old one.
    requestPadTrigger (pad, 0.9f);
    return true;
}

void AnalogDrumsNode::clearPadSample (int pad)
{
    retired.drain();
    if (pad < 0 || pad >= maxPads)
        return;
    auto next = std::make_shared<PadSamples> (samplesSnapshot());
    // Later hits use the synthesized voice; a player already running holds its own reference and
    // plays on.
    next->pads[(size_t) pad] = nullptr;
    sampleSlot.publish (std::move (next));
}

void AnalogDrumsNode::removePadSampleSlot (int pad)
{
    retired.drain();
    if (pad < 0 || pad >= maxPads)
        return;
    auto next = std::make_shared<PadSamples> (samplesSnapshot());
    // Moves the samples above the removed pad down by one: removing pad 2 puts pad 3's sample on
    // pad 2. Pattern rows and pad settings are not shifted here; they follow with applyModuleDesc.
    for (int p = pad; p < maxPads - 1; ++p)
        next->pads[(size_t) p] = next->pads[(size_t) p + 1];
    next->pads[maxPads - 1] = nullptr;
    sampleSlot.publish (std::move (next));
}

juce::var AnalogDrumsNode::getUiStateJson() const
{
    // Draining here as well lets state polling free retired samples without waiting for another
    // load or clear.
    retired.drain();
    const PadSamples samples = samplesSnapshot();
    auto* state = new juce::DynamicObject();
    state->setProperty ("step", (int) currentStep.load());
    juce::Array<juce::var> padList;
    const int count = juce::jlimit (1, maxPads, padCount.load());
    for (int p = 0; p < count; ++p)
    {
        const auto& sample = samples.pads[(size_t) p];
        auto* pad = new juce::DynamicObject();
        pad->setProperty ("loaded", sample != nullptr);
        pad->setProperty ("name", sample != nullptr ? sample->name : juce::String());
        pad->setProperty ("flash", (double) flash[(size_t) p].load());
        if (sample != nullptr)
        {
            juce::Array<juce::var> peaks;
            for (float v : sample->peaks)
                peaks.add ((double) v);
            pad->setProperty ("peaks", peaks);
        }
        padList.add (juce::var (pad));
    }
    state->setProperty ("pads", padList);
    return juce::var (state);
}

void AnalogDrumsNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    KavelNodeBase::writeTelemetry (out, id);
    out.drums->setProperty (id, getUiStateJson());
}

} // namespace tolva::kavel
