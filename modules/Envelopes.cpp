/*
 * Provides two stereo modulation nodes. The first multiplies its input by an attack, decay,
 * sustain and release envelope; the second only measures its input and publishes the level.
 * Settings are stored by applyModuleDesc and loaded at the top of each block. The envelope node
 * then gathers MIDI events and trigger requests, and for every sample applies due events, updates
 * two level followers, picks a trigger source, advances the stage and scales the audio. State
 * carried between blocks is reset in prepareToPlay, and the last value of each block is published
 * for readers outside.
 */
#include "modules/Envelopes.h"

#include <cmath>

namespace tolva::kavel
{

namespace
{
float onePoleCoefficient (double seconds, double sampleRate)
{
    // The step that closes about 63 percent of the gap within the given time: 0.004 s at 48 kHz
    // spans 192 samples and gives about 0.0052. The time must be above zero, which the callers
    // ensure by using constants or adding a minimum.
    return (float) (1.0 - std::exp (-1.0 / (sampleRate * seconds)));
}

float finiteOrZero (float x)
{
    // The followers feed their own output back, so a single NaN that got in would stay there for
    // good.
    return std::isfinite (x) ? x : 0.0f;
}
} // namespace

//==============================================================================
AdsrEnvelopeNode::AdsrEnvelopeNode (TransportContext* ctx) : KavelNodeBase ("ADSR Envelope", ctx, true)
{
    storeKnobDefaults (*this, knobTable);
}

void AdsrEnvelopeNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
    // Any text other than the two named modes means gate mode.
    mode.store (desc.adsrMode == "oneshot" ? oneShotMode : desc.adsrMode == "loop" ? loopMode : gateMode);
    retrig.store (desc.adsrRetrig);
}

void AdsrEnvelopeNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    envLevel = 0.0f;
    smoothedGain = 0.0f;
    stage = idleStage;
    heldNotes = 0;
    manualGate = false;
    oneShotHoldSamples = 0;
    audioGateOpen = false;
    quietSamples = 0;
    retriggerHoldoff = 0;
    decaySamplesLeft = 0;
    samplesSinceAttack = 0;
    // Starts a full second after an imagined note, well past the 0.135 s retrigger guard.
    samplesSinceNoteOn = (int) sampleRate;
    fastLevel = 0.0f;
    slowLevel = 0.0f;
    wasPlaying = false;
    publishedValue.store (0.0f);
    publishedStage.store (idleStage);
}

void AdsrEnvelopeNode::startAttack (bool keepLevel)
{
    stage = attackStage;
    samplesSinceAttack = 0;
    // Keeping the level lets an attack continue from where a release had got to, while the other
    // case restarts the ramp from zero.
    if (!keepLevel)
        envLevel = 0.0f;
}

void AdsrEnvelopeNode::release()
{
    // Only the stage changes. The level falls from wherever it stands, so releasing in the middle
    // of an attack causes no jump.
    stage = releaseStage;
}

void AdsrEnvelopeNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    const double R = sampleRate > 0.0 ? sampleRate : 48000.0;
    // Exponential knob curves give fine control over short times. Attack runs from 2 ms through
    // about 77 ms at the middle to 3 s, decay from 20 ms to 3.6 s and release from 20 ms to 4.2 s.
    const double attackTime = 0.002 * std::pow (1500.0, (double) knob (attackKnob));
    const double decayTime = 0.02 * std::pow (180.0, (double) knob (decayKnob));
    const double releaseTime = 0.02 * std::pow (210.0, (double) knob (releaseKnob));
    const float sustain = knob (sustainKnob);
    const float floorGain = juce::jlimit (0.0f, 1.0f, knob (floorKnob));
    // The attack is a straight ramp of at least 12 samples, so even the fastest setting isn't a
    // one-sample step.
    const float attackStep = (float) (1.0 / std::max (R * attackTime, 12.0));
    // After one decay time the remaining distance is exp(-3.8), about 2 percent; the release below
    // leaves about 1.5 percent. The 48-sample minimum bounds the steepest fall.
    const float decayFactor = (float) std::exp (-3.8 / std::max (R * decayTime, 48.0));
    const float releaseFactor = (float) std::exp (-4.2 / std::max (R * releaseTime, 48.0));
    const double oneShotHoldoffTime = std::max (decayTime * 0.55 + attackTime, 0.24);
    // The fast pair tracks transients and the slow pair the running level. One-shot mode finds an
    // onset by comparing them.
    const float fastUp = onePoleCoefficient (0.004, R), fastDown = onePoleCoefficient (0.045, R);
    const float slowUp = onePoleCoefficient (0.085, R), slowDown = onePoleCoefficient (0.220, R);

    // The two age counters stop here, so they can't overflow however long the node runs.
    const int tenSeconds = (int) (R * 10.0);
    const int retrigGuard = (int) (R * 0.135);
    const int loopGuard = (int) (R * 0.095);
    const int gateHoldoff = (int) (R * 0.14);
    const int gateQuietLimit = (int) (R * 0.115);
    const int oneShotHoldoff = (int) (oneShotHoldoffTime * R);
    const int decaySamples = (int) (R * decayTime);
    const int loopDecayMinimum = (int) (R * decayTime * 0.65);

    const int modeNow = mode.load();
    const bool retrigNow = retrig.load();
    const bool connected = midiConnected.load();
    const bool mutedNow = muted.load();
    const bool playing = context != nullptr && context->playing.load();

    // The exchange takes the request exactly once. Held notes are forgotten because their
    // note-offs can no longer be expected to arrive.
    if (midiDisconnectRequested.exchange (false))
    {
        heldNotes = 0;
        if (stage == sustainStage)
            release();
    }

    // Up to 32 events steer the envelope; the buffer itself passes on untouched.
    struct Event
    {
        enum Kind
        {
            on,
            off,
            allOff
        };
        int position;
        Kind kind;
        float velocity;
    };
    std::array<Event, 32> events;
    int numEvents = 0;
    for (const auto meta : midi)
    {
        if (numEvents == (int) events.size())
            break;
        const auto& m = meta.getMessage();
        // A position past the block's end would never be reached by the sample loop, so it is
        // pulled onto the last sample.
        const int position = juce::jlimit (0, n - 1, meta.samplePosition);
        if (m.isNoteOn())
            events[(size_t) numEvents++] = {position, Event::on, m.getFloatVelocity()};
        else if (m.isNoteOff())
            events[(size_t) numEvents++] = {position, Event::off, 0.0f};
        else if (m.isAllNotesOff() || m.isAllSoundOff())
            events[(size_t) numEvents++] = {0, Event::allOff, 0.0f};
    }

    // Runs once, on the block where the transport stops. Notes and the audio gate are dropped, but
    // a manual gate or a running one-shot hold keeps the envelope open.
    if (wasPlaying && !playing)
    {
        heldNotes = 0;
        audioGateOpen = false;
        quietSamples = 0;
        if (stage != idleStage && !manualGate && oneShotHoldSamples <= 0)
            release();
    }
    wasPlaying = playing;

    switch (triggerRequest.exchange (noTrigger))
    {
    case gateOnTrigger:
        manualGate = true;
        oneShotHoldSamples = 0;
        startAttack (false);
        velocityScale = 1.0f;
        samplesSinceNoteOn = 0;
        break;
    case gateOffTrigger:
        manualGate = false;
        // Held notes keep the envelope open after the manual gate closes, and a one-shot decays to
        // zero without needing a release.
        if (heldNotes == 0 && modeNow != oneShotMode && stage != idleStage)
            release();
        break;
    case oneShotTrigger:
        manualGate = false;
        // The hold acts like a key pressed for 0.35 s, 16800 samples at 48 kHz, and is counted
        // down in the sample loop.
        oneShotHoldSamples = (int) (R * 0.35);
        startAttack (false);
        velocityScale = 1.0f;
        samplesSinceNoteOn = 0;
        break;
    default:
        break;
    }

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    int nextEvent = 0;

    for (int j = 0; j < n; ++j)
    {
        const float inL = finiteOrZero (left[j]);
        const float inR = finiteOrZero (right[j]);
        const float peak = std::max (std::abs (inL), std::abs (inR));
        samplesSinceNoteOn = std::min (samplesSinceNoteOn + 1, tenSeconds);
        samplesSinceAttack = std::min (samplesSinceAttack + 1, tenSeconds);

        // Events take effect on their own sample, before the level is advanced, so timing doesn't
        // depend on the block size.
        for (; nextEvent < numEvents && events[(size_t) nextEvent].position <= j; ++nextEvent)
        {
            const Event& e = events[(size_t) nextEvent];
            if (e.kind == Event::on)
            {
                if (heldNotes == 0)
                {
                    startAttack (false);
                    samplesSinceNoteOn = 0;
                }
                else if (retrigNow && samplesSinceNoteOn > retrigGuard)
                {
                    // Retriggering under held notes caps the level at 0.08 instead of zeroing it,
                    // so the new attack is audible with a smaller drop. Notes closer than 0.135 s
                    // just join the held count.
                    envLevel = std::min (envLevel, 0.08f);
                    startAttack (true);
                    samplesSinceNoteOn = 0;
                }
                ++heldNotes;
                // Velocity scales the envelope between 0.58 and 1, so soft notes stay audible: 0.5
                // gives 0.79.
                velocityScale = e.velocity * 0.42f + 0.58f;
            }
            else
            {
                const int before = heldNotes;
                // The lower limit of 0 absorbs a stray note-off, which would otherwise make the
                // next note-on look like a second key.
                heldNotes = e.kind == Event::allOff ? 0 : std::max (heldNotes - 1, 0);
                if (before > 0 && heldNotes == 0 && !manualGate && oneShotHoldSamples <= 0 && modeNow != oneShotMode
                    && stage != idleStage)
                    release();
            }
        }

        // Measured on the input before the gain is applied, so the closing envelope can't hide the
        // sound that should open it. The followers also run while notes are held, so they are
        // current when level detection takes over.
        fastLevel += (peak - fastLevel) * (peak > fastLevel ? fastUp : fastDown);
        slowLevel += (peak - slowLevel) * (peak > slowLevel ? slowUp : slowDown);

        if (retriggerHoldoff > 0)
            --retriggerHoldoff;

        // The input level drives the envelope only when nothing else does.
        if (connected || heldNotes > 0 || manualGate || oneShotHoldSamples > 0)
        {
            audioGateOpen = false;
            quietSamples = 0;
        }
        else if (modeNow == loopMode)
        {
            if (stage == idleStage && (playing || fastLevel > 0.005f))
            {
                startAttack (false);
                velocityScale = 1.0f;
            }
        }
        else if (modeNow == oneShotMode)
        {
            audioGateOpen = false;
            // With a slow level of 0.1 the fast one must exceed 0.179 to count as an onset. The
            // second test lets a sound that swells too gradually for that still start an idle
            // envelope.
            const bool onset = fastLevel > 1.65f * slowLevel + 0.014f;
            const bool wakes = stage == idleStage && fastLevel > 0.026f;
            if (retriggerHoldoff == 0 && fastLevel > 0.02f && (onset || wakes))
            {
                startAttack (false);
                velocityScale = 1.0f;
                retriggerHoldoff = oneShotHoldoff;
            }
        }
        else if (!audioGateOpen)
        {
            // The gate reopens from idle or from the quiet end of a release only, so a lingering
            // tail doesn't restart the envelope while it is still loud.
            const bool free = stage == idleStage || (stage == releaseStage && envLevel < 0.25f);
            if (retriggerHoldoff == 0 && fastLevel > 0.018f && free)
            {
                audioGateOpen = true;
                quietSamples = 0;
                startAttack (true);
                velocityScale = 1.0f;
                retriggerHoldoff = gateHoldoff;
            }
        }
        else if (slowLevel < 0.011f && fastLevel < 0.014f)
        {
            // Closing needs both levels below thresholds lower than the 0.018 that opens the gate,
            // for 0.115 s without a break. The gap and the wait keep it from fluttering on uneven
            // input.
            if (++quietSamples >= gateQuietLimit)
            {
                audioGateOpen = false;
                quietSamples = 0;
                if (stage != idleStage)
                    release();
            }
        }
        else
        {
            quietSamples = 0;
        }

        // The hold just ran out, so it releases as a lifted key would, unless a note or the manual
        // gate still holds the envelope.
        if (oneShotHoldSamples > 0 && --oneShotHoldSamples == 0)
            if (heldNotes == 0 && !manualGate && modeNow != oneShotMode && stage != idleStage)
                release();

        switch (stage)
        {
        case attackStage:
            envLevel += attackStep;
            if (envLevel >= 1.0f)
            {
                envLevel = 1.0f;
                stage = decayStage;
                decaySamplesLeft = decaySamples;
            }
            break;

        case decayStage:
        {
            const float target = modeNow == oneShotMode ? 0.0f : sustain;
            envLevel = (envLevel - target) * decayFactor + target;
            if (decaySamplesLeft > 0)
                --decaySamplesLeft;
            if (modeNow == oneShotMode)
            {
                // An exponential fall never quite reaches zero, so a small threshold ends the
                // one-shot and lets it go idle.
                if (envLevel <= 0.002f)
                {
                    envLevel = 0.0f;
                    stage = idleStage;
                }
            }
            else if (modeNow == loopMode)
            {
                // With a high sustain the level is close to its target almost at once, so the
                // check below also demands that 35 percent of the decay time has passed: 16800
                // samples of a 48000-sample decay.
                const bool done = std::abs (envLevel - sustain) < 0.018f || (sustain >= 0.94f && decaySamplesLeft <= 0);
                if (done && decaySamplesLeft <= loopDecayMinimum)
                    release();
            }
            else if (std::abs (envLevel - sustain) < 0.004f)
            {
                envLevel = sustain;
                stage = sustainStage;
            }
            break;
        }

        case sustainStage:
            // Drifts toward the knob by half a percent per sample, so moving sustain during a held
            // note doesn't click.
            envLevel += (sustain - envLevel) * 0.005f;
            // Only gate mode rests here; switching to another mode in the middle of a note sends
            // it on to release.
            if (modeNow != gateMode)
                release();
            break;

        case releaseStage:
            envLevel *= releaseFactor;
            if (envLevel <= 0.0015f)
            {
                envLevel = 0.0f;
                if (modeNow != loopMode)
                {
                    stage = idleStage;
                }
                else if (samplesSinceAttack >= loopGuard)
                {
                    // A cycle restarts while something still asks for it. With MIDI connected and
                    // no key down it goes idle, because transport and input level don't drive a
                    // connected envelope.
                    if (heldNotes > 0 || manualGate || oneShotHoldSamples > 0)
                        startAttack (false);
                    else if (connected)
                        stage = idleStage;
                    else if (playing || fastLevel > 0.005f)
                        startAttack (false);
                    else
                        stage = idleStage;
                }
                // else: a loop cycle shorter than its minimum waits here, silent, until the
                // minimum has passed, so fast settings cannot retrigger at audio rate or stall.
            }
            break;

        default:
            break;
        }

        const float env = juce::jlimit (0.0f, 1.0f, envLevel * velocityScale);
        // The envelope works in the range above the floor: a floor of 0.2 and an envelope of 0.5
        // give a gain of 0.6. Muting steers the gain to 1, so the input passes while the stages
        // keep running.
        const float target = mutedNow ? 1.0f : juce::jlimit (0.0f, 1.0f, floorGain + (1.0f - floorGain) * env);
        // Smooths over roughly 28 samples, which rounds off the jump when an attack restarts from
        // zero.
        smoothedGain += (target - smoothedGain) * 0.035f;
        left[j] = inL * smoothedGain;
        right[j] = inR * smoothedGain;
    }

    // Publishes the envelope itself, without the floor or the smoothing, as it stood at the
    // block's last sample.
    publishedValue.store (mutedNow ? 0.0f : juce::jlimit (0.0f, 1.0f, velocityScale * envLevel));
    publishedStage.store (stage);

    applyOutputStage (buffer, false);
}

//==============================================================================
EnvelopeFollowerNode::EnvelopeFollowerNode (TransportContext* ctx) : KavelNodeBase ("Envelope Follower", ctx, true)
{
    storeKnobDefaults (*this, knobTable);
}

void EnvelopeFollowerNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    storeKnobs (*this, desc, knobTable);
}

void EnvelopeFollowerNode::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    envelope = 0.0f;
    smoothedEnvelope = 0.0f;
}

void EnvelopeFollowerNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    const double R = sampleRate > 0.0 ? sampleRate : 48000.0;
    const float inputGain = knob (gainKnob) * 5.5f + 0.5f;
    // Attack covers 2 to 182 ms, release 18 to 918 ms and smoothing 3 to 143 ms. The added
    // constants keep the time above zero for onePoleCoefficient.
    const float attackCoefficient = onePoleCoefficient ((knob (attackKnob) * 180.0 + 2.0) * 0.001, R);
    const float releaseCoefficient = onePoleCoefficient ((knob (releaseKnob) * 900.0 + 18.0) * 0.001, R);
    const float smoothCoefficient = onePoleCoefficient ((knob (smoothKnob) * 140.0 + 3.0) * 0.001, R);

    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getReadPointer (1);
    for (int i = 0; i < n; ++i)
    {
        // The louder channel counts, so a sound panned to one side reads as strongly as a centred
        // one.
        const float x = std::max (std::abs (finiteOrZero (left[i])), std::abs (finiteOrZero (right[i]))) * inputGain;
        // Rising and falling input use separate speeds, and the second filter then evens out the
        // ripple this leaves at audio rate.
        envelope += (x - envelope) * (x > envelope ? attackCoefficient : releaseCoefficient);
        smoothedEnvelope += (envelope - smoothedEnvelope) * smoothCoefficient;
    }

    // The tanh bends high levels gently toward 1 instead of clipping them: a smoothed level of 0.5
    // is published as about 0.60.
    publishedValue.store (muted.load() ? 0.0f : juce::jlimit (0.0f, 1.0f, std::tanh (smoothedEnvelope * 1.4f)));
    applyOutputStage (buffer, false);
}

} // namespace tolva::kavel
