/*
 * Renders three interlocking rings of decaying tones, plus directly played MIDI notes, from a
 * fixed pool of voices. Within a block, note-ons are gathered into the held chord first, then the
 * timers and step clock advance, and a due step picks pitches from the held or transport chord.
 * Steps and direct notes both claim a slot through triggerOrbitVoice, which fixes the note's sound
 * until it ends. The voice loop then adds every active slot into the cleared buffer, so a note
 * triggered in a block sounds from that block's first sample.
 */
#include "modules/OrbitPulseNode.h"

#include "engine/FastMath.h"
#include "modules/OscillatorMath.h"

#include <algorithm>
#include <cmath>

namespace tolva::kavel
{

using namespace oscmath;

namespace
{
constexpr int minNote = 21;
constexpr int maxNote = 108;
// A voice frees its slot once its envelope falls below this, about 7.6 time constants after the
// start.
constexpr float silentBody = 0.0005f;
// Every pattern the step counter feeds (cycles of 5, 7, 11, 10, chord and held counts up to 12)
// repeats after this many steps, so wrapping here changes nothing and the counter cannot overflow.
constexpr int stepCycle = 27720;

int voiceFromName (const juce::String& name)
{
    if (name == "bell")
        return OrbitPulseNode::bellVoice;
    if (name == "marimba")
        return OrbitPulseNode::marimbaVoice;
    if (name == "synth")
        return OrbitPulseNode::synthVoice;
    return OrbitPulseNode::defaultVoice;
}

// Notes above b come down by octaves into a..b (a twelve-semitone span).
int foldDown (int x, int a, int b)
{
    // The octave changes but the pitch class stays: 60 folded into 46..57 gives 46 + 14 % 12 = 48.
    // Notes below a pass through unchanged.
    return x > b ? a + (x - a) % 12 : x;
}

// Notes below a go up by octaves until they reach it.
int raiseTo (int x, int a)
{
    while (x < a)
        x += 12;
    return x;
}

double wrapPhase (double phase)
{
    return phase - std::floor (phase);
}

// Stretches the body decay per ring. The middle ring's 1.0 leaves directly played MIDI notes at
// the plain decay time.
constexpr float ringFactor[] = {1.25f, 1.0f, 1.4f};
constexpr float bellRatio[] = {2.0f, 4.0f, 3.0f};
} // namespace

OrbitPulseNode::OrbitPulseNode (TransportContext* ctx) : KavelNodeBase ("Orbit Pulse", ctx, false)
{
    storeKnobDefaults (*this, knobTable);
    // The array has no initialiser in the class, so the rings get their defined starting state
    // here.
    for (auto& r : ringOn)
        r.store (true);
}

void OrbitPulseNode::prepareToPlay (double newSampleRate, int)
{
    // A zero or negative rate would break the divisions and decay exponents below.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
}

void OrbitPulseNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    for (size_t r = 0; r < ringOn.size(); ++r)
        ringOn[r].store (desc.orbitRings[r]);
    voiceType.store (voiceFromName (desc.synthMode));
}

void OrbitPulseNode::triggerOrbitVoice (int note, float amplitude, int ringIndex, float pan, int typeNow, float timbre)
{
    OrbitVoice* v = nullptr;
    for (auto& candidate : voices)
        if (!candidate.active)
        {
            v = &candidate;
            break;
        }
    if (v == nullptr) // all sounding: round robin
    {
        // The counter moves only on a steal, so the slot taken is not necessarily the oldest. Its
        // tone is cut at once, because phases and envelopes restart below.
        v = &voices[(size_t) (stealCounter % numVoices)];
        stealCounter = (stealCounter + 1) % numVoices;
    }

    v->active = true;
    v->phase = v->phase2 = 0.0;
    v->body = v->click = 1.0f;
    v->filterState = 0.0f;

    // The shift is applied before the clamp, so 103 one octave up becomes 108, not 115.
    const int n = juce::jlimit (minNote, maxNote, note + 12 * octaveShift.load());
    v->frequency = 440.0 * std::pow (2.0, (n - 69) / 12.0);

    const float decaySeconds = typeNow == bellVoice      ? 0.38f + 0.85f * timbre
                               : typeNow == marimbaVoice ? 0.11f + 0.24f * timbre
                               : typeNow == synthVoice   ? 0.18f + 0.45f * timbre
                                                         : 0.16f + 0.42f * timbre;
    const double sr = sampleRate;
    // Per-sample factor that brings the envelope to 1/e after the decay time. The default voice at
    // timbre 0.6 on ring 0 takes 0.412 x 1.25 = 0.515 s.
    v->bodyCoefficient = (float) std::exp (-1.0 / (decaySeconds * ringFactor[ringIndex] * sr));
    const float clickSeconds = 0.14f * timbre + (typeNow == marimbaVoice ? 0.022f : 0.09f);
    v->clickCoefficient = (float) std::exp (-1.0 / (clickSeconds * sr));

    v->timbre = timbre;
    v->amplitude = amplitude;
    v->pan = pan;
    v->ring = ringIndex;
    v->type = typeNow;
}

void OrbitPulseNode::holdNote (int note)
{
    // Only the first note sets this timer, so later notes do not extend the window: note-ons at 0,
    // 0.1 and 0.2 s form one chord, and one at 0.4 s starts another.
    if (gatherTimer <= 0.0) // a note-on after the window starts a new chord
    {
        heldCount = 0;
        gatherTimer = gatherSeconds;
    }
    const bool known = std::find (held.begin(), held.begin() + heldCount, note) != held.begin() + heldCount;
    // Repeats and notes beyond the limit are dropped, yet still renew heldTimer below. runStep
    // relies on the ascending order to find the lowest and highest notes.
    if (!known && heldCount < maxHeld)
    {
        held[(size_t) heldCount++] = note;
        std::sort (held.begin(), held.begin() + heldCount);
    }
    heldTimer = heldSeconds;
}

// Needs a non-null context; processBlock ensures this by calling only while the transport plays.
void OrbitPulseNode::runStep (float density, float level, int typeNow, float timbre)
{
    const int n = stepCounter;
    stepCounter = (stepCounter + 1) % stepCycle;

    // One held note is not enough to steer the rings. The count test also keeps the modulo by
    // heldCount below from dividing by zero.
    const bool heldMode = heldTimer > 0.0 && heldCount >= 2;
    const int root = context->chordRootNote.load();
    // The interval list holds eight entries; a count outside 1..8 must not read past it.
    const int chordCount = juce::jlimit (1, (int) context->chordInterval.size(), (int) context->chordNoteCount.load());
    auto iv = [this] (int index) { return (int) context->chordInterval[(size_t) index].load(); };

    if (ringOn[0].load() && (n % 5 == 0 || (density > 0.42f && n % 5 == 3) || (density > 0.8f && n % 5 == 1)))
    {
        // All hits within one five-step cycle share a note, and the next cycle switches to the
        // other: steps 0 and 3 match, step 5 differs.
        const int cycle = n / 5;
        const int note = heldMode ? foldDown (held[(size_t) (cycle % std::min (heldCount, 2))], 46, 57)
                                  : root + (cycle % 2 == 0 ? 0 : (chordCount >= 3 ? iv (2) : 7));
        triggerOrbitVoice (note, 0.3f * level, 0, 0.36f, typeNow, timbre);
    }

    if (ringOn[1].load() && (n % 7 == 0 || (density > 0.32f && n % 7 == 3) || (density > 0.68f && n % 7 == 5)))
    {
        // Low notes are raised to at least 55 and only those above 76 are folded, so results span
        // 55..76: 48 becomes 60, and 80 becomes 68.
        const int note = heldMode ? foldDown (raiseTo (held[(size_t) ((n + 1) % heldCount)], 55), 65, 76)
                                  : root + 12 + iv ((n + 1) % chordCount);
        triggerOrbitVoice (note, 0.27f * level, 1, 0.68f, typeNow, timbre);
    }

    if (ringOn[2].load() && (n % 11 == 2 || (density > 0.46f && n % 11 == 6) || (density > 0.78f && n % 11 == 9)))
    {
        int note;
        if (heldMode)
        {
            // Walks the held chord from the top down as (n + 3) % heldCount grows.
            const int x = held[(size_t) (heldCount - 1 - ((n + 3) % heldCount))];
            // Results span 72..96: 50 rises to 74, 64 to 76, while 90 becomes 102 and folds back
            // to 90.
            note = foldDown (x >= 60 ? x + 12 : foldDown (raiseTo (x, 72), 72, 83), 85, 96);
        }
        else
        {
            note = root + 24 + iv ((n + 3) % chordCount);
        }
        // The main hits are 11 steps apart, an odd distance, so they alternate between left and
        // right.
        triggerOrbitVoice (note, 0.22f * level, 2, n % 2 == 1 ? 0.84f : 0.16f, typeNow, timbre);
    }
}

void OrbitPulseNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();

    const int numSamples = buffer.getNumSamples();
    // Such a block returns before MIDI and timers are handled, so it neither gathers notes nor
    // advances the clock.
    if (numSamples < 1 || buffer.getNumChannels() < 2)
        return;

    const double sr = sampleRate;
    const float rate = knob (rateKnob), density = knob (densityKnob), timbre = knob (timbreKnob),
                level = knob (levelKnob);
    const int typeNow = juce::jlimit ((int) defaultVoice, (int) synthVoice, voiceType.load());
    const bool anyRing = ringOn[0].load() || ringOn[1].load() || ringOn[2].load();
    const bool playing = context != nullptr && context->playing.load();
    const bool isMuted = muted.load();

    if (!isMuted)
    {
        for (const auto meta : midi)
        {
            const auto m = meta.getMessage();
            // A note-on with velocity 0 counts as a note-off in JUCE and is skipped here.
            if (!m.isNoteOn())
                continue;
            const int note = juce::jlimit (24, 108, m.getNoteNumber());
            // Notes are gathered even when played directly, so the rings can pick up the chord if
            // the transport starts before it expires.
            holdNote (note);
            if (!anyRing || !playing)
                triggerOrbitVoice (note, (float) m.getVelocity() / 127.0f * level * 0.34f, midiRing, 0.5f, typeNow,
                                   timbre);
        }
    }

    const double blockSeconds = (double) numSamples / sr;
    heldTimer = std::max (0.0, heldTimer - blockSeconds);
    gatherTimer = std::max (0.0, gatherTimer - blockSeconds);

    if (playing && !isMuted && anyRing)
    {
        // The tempo floor of 40 prevents division by zero. Unsynced, knob 0 gives 0.6 s and knob 1
        // gives 0.08 s.
        const double period =
            synced.load() ? juce::jlimit (0.06, 2.0, rateFromKnob (rate) * 60.0 / std::max (context->bpm.load(), 40.0))
                          : 0.08 + 0.52 * (1.0 - rate);
        stepAccumulator += blockSeconds;
        if (stepAccumulator >= period) // at most one step a block
        {
            // Keeping the remainder stops block-length rounding from slowing the average tempo. If
            // the period drops from above 0.5 s to 0.08 s with 0.5 s accumulated, one step fires,
            // 0.02 s remains and the other whole periods are discarded.
            stepAccumulator = std::fmod (stepAccumulator, period);
            runStep (density, level, typeNow, timbre);
        }
    }

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    // Voices keep ringing out when the transport stops or the node is muted, since only new
    // triggers depend on those states.
    for (auto& v : voices)
    {
        if (!v.active)
            continue;
        const double g = v.frequency / sr;
        const float t = v.timbre;
        // Pan angle pan x pi/2 as quarter turns: cos is the sine of the remaining quarter.
        const float gainL = 1.42f * v.amplitude * (float) sinTurns (0.25 * (1.0 - v.pan));
        // The squared gains have a constant sum, so loudness holds across the pan range; 1.42
        // brings each side to about 1 at the centre.
        const float gainR = 1.42f * v.amplitude * (float) sinTurns (0.25 * v.pan);
        // Phase increment of the second oscillator. The synth's slight detune beats slowly, about
        // 2.4 Hz at 440 Hz.
        const double step2 = v.type == bellVoice      ? bellRatio[v.ring] * g
                             : v.type == marimbaVoice ? 4.0 * g
                             : v.type == synthVoice   ? 1.0055 * g
                                                      : (v.ring == 2 ? 3.0 : 2.0) * g;
        const float bellDepth = 0.35f + 2.6f * t;
        for (int i = 0; i < numSamples; ++i)
        {
            v.body *= v.bodyCoefficient;
            v.click *= v.clickCoefficient;
            if (v.body < silentBody)
            {
                v.active = false;
                break;
            }
            v.phase = wrapPhase (v.phase + g);
            v.phase2 = wrapPhase (v.phase2 + step2);
            const double M = v.phase;
            const float k = v.click;

            float y;
            switch (v.type)
            {
            case bellVoice:
            {
                // sin(index x sin(2 pi phase2) + 2 pi M), in turns.
                const double index = (0.15f + 0.85f * k) * bellDepth * sinTurns (v.phase2);
                // The index is in radians, hence the division. It shrinks with the click envelope,
                // so the strike is bright and the tail nearly pure.
                y = (float) sinTurns (index / juce::MathConstants<double>::twoPi + M);
                break;
            }
            case marimbaVoice:
                // The partial two octaves up fades with the click, leaving the fundamental.
                y = fastmath::fastTanh (((float) sinTurns (v.phase2) * k * (0.18f + 0.55f * t) + (float) sinTurns (M))
                                        * 1.15f);
                break;
            case synthVoice:
            {
                const float x = (float) ((2.0 * v.phase2 - 1.0) + (2.0 * M - 1.0)) * 0.52f;
                // One-pole coefficient, kept below 1 so the filter cannot overshoot. At timbre 0.6
                // it closes from 0.87 to 0.35 as the click fades.
                const float f = juce::jlimit (0.05f, 0.9f, (0.25f + 0.45f * t) * k + 0.45f * t + 0.08f);
                v.filterState += (x - v.filterState) * f;
                y = v.filterState;
                break;
            }
            default:
            {
                const float T = 4.0f * (float) std::abs (M - 0.5) - 1.0f;
                const float S = (float) (2.0 * M - 1.0);
                const float H = (float) sinTurns (v.phase2);
                float x;
                if (v.ring == 0)
                    x = 0.35f * (float) sinTurns (M) + 0.78f * T + 0.25f * t * S;
                else if (v.ring == 2)
                    x = 0.65f * (float) sinTurns (M) + (0.3f + 0.6f * t) * k * H;
                else
                    x = (1.0f - 0.65f * t) * T + 0.65f * t * S + 0.22f * k * H;
                // Follows the body rather than the click, so the tone darkens over the whole note:
                // 0.82 down towards 0.29 at timbre 0.6.
                const float f = juce::jlimit (0.06f, 0.92f, (0.2f + 0.55f * t) * v.body + 0.35f * t + 0.08f);
                v.filterState += (x - v.filterState) * f;
                y = v.filterState;
                break;
            }
            }

            // The envelope is applied after the filter, so filterState holds the unscaled tone.
            const float a = v.body * y;
            left[i] += a * gainL;
            right[i] += a * gainR;
        }
    }

    // Saturates the sum, since many overlapping voices can exceed full scale.
    for (int i = 0; i < numSamples; ++i)
    {
        left[i] = fastmath::fastTanh (left[i]);
        right[i] = fastmath::fastTanh (right[i]);
    }

    applyOutputStage (buffer, true);
}

} // namespace tolva::kavel
