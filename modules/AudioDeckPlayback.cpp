// The deck's audio thread: every track into "Mix Out" and its own bus, then width, drive and tone

#include "engine/FastMath.h"
// on the mix and the base output stage. One try of the deck lock per block; a miss gives silent
// tracks for that block. No allocation, no waiting, no sample reference copied or dropped.
#include "modules/AudioDeckNode.h"

#include <cmath>

namespace tolva::kavel
{

namespace
{

constexpr double twoPi = juce::MathConstants<double>::twoPi;
constexpr double halfPi = juce::MathConstants<double>::halfPi;

/** The play region of one track in samples: start, end (excluded) and length. */
struct Region
{
    double start, end, length;

    // Folds a position back into the region from either side, however many lengths it has
    // overshot; length must be above zero. With start 100 and end 200, 205 becomes 105 and 95
    // becomes 195. An exact multiple below the start gives start, because end itself is outside
    // the region.
    double wrap (double x) const noexcept
    {
        if (x >= end)
            return start + std::fmod (x - start, length);
        if (x < start)
        {
            const double r = std::fmod (start - x, length);
            return r == 0.0 ? start : end - r;
        }
        return x;
    }
};

// Passes exactly through y0 at t = 0 and y1 at t = 1; the outer two points only shape the slope.
// For 0, 0, 1, 1 at t = 0.5 it gives 0.5.
float catmullRom (float ym1, float y0, float y1, float y2, float t) noexcept
{
    return y0 + t * (0.5f * (y1 - ym1)) + t * t * (ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2)
           + t * t * t * (1.5f * (y0 - y1) + 0.5f * (y2 - ym1));
}

/** Cubic read that wraps around the buffer. */
float readWrapped (const float* x, int n, double p) noexcept
{
    // The wrap is around the whole buffer, not the play region, so near a region edge the
    // neighbouring points come from the audio just outside it.
    if (p < 0.0 || p >= (double) n)
    {
        p = std::fmod (p, (double) n);
        if (p < 0.0)
            p += n;
    }
    int i = (int) p;
    if (i >= n)
        i = 0;
    const float t = (float) (p - i);
    const int im1 = i == 0 ? n - 1 : i - 1;
    const int i1 = i + 1 >= n ? i + 1 - n : i + 1;
    const int i2 = i + 2 >= n ? i + 2 - n : i + 2;
    return catmullRom (x[im1], x[i], x[i1], x[i2 % n], t);
}

/** Cubic read held inside the buffer. */
float readClamped (const float* x, int n, double p) noexcept
{
    // Neighbours past either end repeat the edge sample, so the end of the audio is never blended
    // with its beginning. Needs n of at least 1.
    p = juce::jlimit (0.0, (double) (n - 1), p);
    const int i = (int) p;
    const float t = (float) (p - i);
    auto at = [x, n] (int k) { return x[juce::jlimit (0, n - 1, k)]; };
    return catmullRom (at (i - 1), x[i], at (i + 1), at (i + 2), t);
}

/** The voice with the smallest stamp (lowest index on ties), only among released ones when asked; -1 if none. */
int oldestVoice (const DeckTrack& t, bool releasedOnly)
{
    int chosen = -1;
    for (int v = 0; v < DeckTrack::numToneVoices; ++v)
        if (!(releasedOnly && t.voices[(size_t) v].held)
            && (chosen < 0 || t.voices[(size_t) v].stamp < t.voices[(size_t) chosen].stamp))
            chosen = v;
    return chosen;
}

// Turns a cutoff into the per-sample step of a one-pole filter: 1800 Hz at 48 kHz gives about
// 0.21. The limits bound the step at extreme cutoffs or low rates.
float onePoleCoefficient (double hz, double rate, float lo, float hi)
{
    return juce::jlimit (lo, hi, (float) (1.0 - std::exp (-twoPi * hz / rate)));
}

} // namespace

// Everything the tracks share for one block, read from the atomics once so that all tracks render
// with the same values even if a knob moves meanwhile.
struct AudioDeckNode::BlockSettings
{
    int numSamples;
    double rate;
    bool spatialTracks;
    float intensity, maxDelay;
    bool soloState, toneReset, harmony, noteOnSeen;
    int mask;
    float spread;
    float grainSize, grainDensity, grainSpray, grainScan, filter, pitch, volume, pan, detune, fade; // offsets
    bool synced;
    double tempo;
};

void AudioDeckNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int n = buffer.getNumSamples();
    if (!buffer.hasBeenCleared())
        buffer.clear(); // the deck produces; it never passes input through
    if (n == 0 || buffer.getNumChannels() < 2)
        return;

    glideMacros (n);
    // Notes are collected before the lock and the playing check, and the queue restarts each
    // block, so notes from a stopped block are not replayed later.
    noteEventCount = 0;
    bool noteOnSeen = false;
    for (const auto metadata : midi)
    {
        const auto message = metadata.getMessage();
        NoteEvent event{};
        if (message.isNoteOn())
        {
            // Set before the queue's capacity is checked, so one-shots still restart when more
            // than 32 events arrive. JUCE reports a note-on of velocity 0 as a note-off, so it
            // does not count here.
            noteOnSeen = true;
            event = {NoteEvent::on, message.getNoteNumber(), message.getVelocity() / 127.0f};
        }
        else if (message.isNoteOff())
            event = {NoteEvent::off, message.getNoteNumber(), 0.0f};
        else if (message.isAllNotesOff() || message.isAllSoundOff())
            event = {NoteEvent::allOff, 0, 0.0f};
        else
            continue;
        if (noteEventCount < maxNoteEvents)
            noteEvents[(size_t) noteEventCount++] = event;
    }

    // The output stage still runs on the cleared buffer while stopped or muted. A pending tone
    // reset is not consumed here and waits for a block that plays.
    if (context == nullptr || !context->playing.load() || muted.load())
    {
        applyOutputStage (buffer, true);
        return;
    }

    BlockSettings block{};
    block.numSamples = n;
    block.rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    block.spread = knob (spreadKnob);
    block.grainSize = knob (grainSizeOffset);
    block.grainDensity = knob (grainDensityOffset);
    block.grainSpray = knob (grainSprayOffset);
    block.grainScan = knob (grainScanOffset);
    block.filter = knob (filterOffset);
    block.pitch = knob (pitchOffset);
    block.volume = knob (volumeOffset);
    block.pan = knob (panOffset);
    block.detune = detuneOffset.load();
    block.fade = fadeOffset.load();
    block.toneReset = tonesResetPending.exchange (false);
    block.harmony = harmonyLinked.load();
    block.mask = dedicatedOutputMask.load();
    block.noteOnSeen = noteOnSeen;
    block.intensity = juce::jlimit (0.0f, 1.0f, context->spatialIntensity.load());
    // Longest delay between the ears in samples: 26.4 at 48 kHz. The cap of 60 matters at high
    // rates (192 kHz would give 105.6), because the per-track ring holds only 64 samples and
    // interpolation reads one further back.
    block.maxDelay = juce::jlimit (0.0f, 60.0f, (float) (std::max (block.rate, 8000.0) * 0.00055));
    block.synced = synced.load();
    block.tempo = context->bpm.load();

    const float tone = knob (toneKnob);
    const float drive = knob (driveKnob);
    const float level = knob (levelKnob);

    // Held to the end of the function. On a miss the mix stage still runs on silence, and
    // spatialTracks stays false, so the base's spatial stage is used for that block.
    const juce::ScopedTryLock tryLock (deckLock);
    if (tryLock.isLocked())
    {
        // A single track gains nothing from its own placement, so below two tracks the base stage
        // places the whole mix instead.
        block.spatialTracks =
            spatialPerTrack.load() && tracks.size() >= 2 && context->spatialEnabled.load() && block.intensity > 0.001f;
        // A soloed track counts even if it is muted, and then silences the others.
        block.soloState = std::any_of (tracks.begin(), tracks.end(), [] (const DeckTrack& t) { return t.solo; });
        for (size_t l = 0; l < tracks.size(); ++l)
            renderTrack (tracks[l], (int) l, buffer, block);
    }

    // Mix: width, drive, tone.
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    // Spread 0.5 leaves the stereo image unchanged, 0 collapses it to mono and 1 doubles the side
    // signal.
    const float width = block.spread * 2.0f;
    const bool driven = drive > 0.01f;
    // Drive raises the gain into the saturator from 1 to 4.8.
    const float p = drive * 3.8f + 1.0f;
    // Offsets the loudness that drive adds, and never boosts: it stays 1 at low drive and falls to
    // about 0.65 at full drive.
    const float makeUp = 1.0f / std::max (std::tanh (0.65f * p) / 0.65f, 1.0f);
    const bool filtered = tone < 0.985f;
    // Tone maps exponentially to the cutoff: 0 gives 180 Hz, 0.5 gives 1800 Hz and 1 gives 18 kHz.
    const float c = onePoleCoefficient (180.0 * std::pow (100.0, (double) tone), block.rate, 0.01f, 0.98f);
    for (int i = 0; i < n; ++i)
    {
        const float mid = (left[i] + right[i]) * 0.5f;
        const float side = (left[i] - right[i]) * 0.5f * width;
        float l = mid + side, r = mid - side;
        if (driven)
        {
            l = fastmath::fastTanh (l * level * p) * makeUp;
            r = fastmath::fastTanh (r * level * p) * makeUp;
        }
        else
        {
            l *= level;
            r *= level;
        }
        if (filtered)
        {
            mixLowL += (l - mixLowL) * c;
            mixLowR += (r - mixLowR) * c;
            l = mixLowL;
            r = mixLowR;
        }
        left[i] = l;
        right[i] = r;
    }
    // While the filter is open its state follows the output, so closing the tone knob later starts
    // from the current signal instead of a stale value that would click.
    if (!filtered)
    {
        mixLowL = left[n - 1];
        mixLowR = right[n - 1];
    }

    // Tracks placed one by one skip the base's spatial stage on the mix.
    applyOutputStage (buffer, !block.spatialTracks);
}

// Starts one grain around the playhead in the first free slot. With all 24 busy it takes the one
// furthest through its life, which cuts that grain short. Called from renderTrack's sample loop,
// so it must not allocate or wait.
void AudioDeckNode::startGrain (DeckTrack& t, double rs, double re, double rl, double q, double pitchRatio,
                                double ratio, int voice, double dir, float spray, float spread, double grainLength)
{
    const Region region{rs, re, rl};
    int chosen = -1;
    for (int g = 0; g < DeckTrack::numGrains && chosen < 0; ++g)
        if (!t.grains[(size_t) g].active)
            chosen = g;
    if (chosen < 0)
    {
        chosen = 0;
        for (int g = 1; g < DeckTrack::numGrains; ++g)
            if (t.grains[(size_t) g].age > t.grains[(size_t) chosen].age)
                chosen = g;
    }
    const double r1 = random.nextDouble(), r2 = random.nextDouble(), r3 = random.nextDouble();
    auto& grain = t.grains[(size_t) chosen];
    grain.active = true;
    // Full spray scatters the start by up to 45% of the region either way, wrapped so that it
    // stays inside.
    grain.position = region.wrap (t.position + (2.0 * r1 - 1.0) * spray * rl * 0.45);
    // Source samples per output sample: rate conversion, track pitch and note ratio multiplied
    // together. The jitter reaches 0.5% either way at full spread, about 9 cents.
    grain.step = q * pitchRatio * ratio * (1.0 + (r2 - 0.5) * 0.01 * spread) * dir;
    grain.age = 0.0;
    // Age runs from 0 to 1 over the grain, so its window does not depend on its length in samples.
    grain.ageStep = 1.0 / grainLength;
    // Even at spread 0 grains land between 36 and 54 degrees, slightly around the centre; at
    // spread 1 they cover nearly the whole arc. Cosine and sine keep the power equal at each
    // angle.
    const double angle = ((2.0 * r3 - 1.0) * (spread * 0.78 + 0.2) * 0.5 + 0.5) * halfPi;
    grain.gainLeft = (float) std::cos (angle);
    grain.gainRight = (float) std::sin (angle);
    // Used only by free grains; a grain tied to a voice takes its loudness from that voice on
    // every sample.
    grain.amplitude = 1.0f;
    grain.voice = voice;
}

// Renders one track for one block while processBlock holds the deck lock. Settings are worked out
// once, then the sample loop runs source, filter, pan, placement and output in that order. Tracks
// from index 32 on use their own stored values and report no telemetry; those from index 8 on have
// no bus.
void AudioDeckNode::renderTrack (DeckTrack& t, int l, juce::AudioBuffer<float>& buffer, const BlockSettings& b)
{
    const int n = t.length();
    const bool live = l < maxLiveTracks;
    const bool oneShot = t.mode == 3;

    // Comes before the mute and solo check, so a silent one-shot is rewound too. A reversed one
    // begins one sample before the end, since the end is excluded.
    if (b.noteOnSeen && oneShot && t.audio != nullptr)
    {
        t.position = t.reversed ? std::max ((double) t.endNorm * n, (double) t.startNorm * n + 32.0) - 1.0
                                : (double) t.startNorm * n;
        t.finished = false;
    }

    // A silent track keeps its position and resumes from there. Its grain markers are cleared with
    // -1, while the last playhead value stays.
    if (t.audio == nullptr || !t.playing || t.muted || (b.soloState && !t.solo))
    {
        if (live)
            for (auto& g : grainTelemetry[(size_t) l])
                g.store (-1.0f);
        return;
    }
    if (n < 4)
        return;

    const float* srcL = t.audio->getReadPointer (0);
    // Mono audio feeds both sides.
    const float* srcR = t.audio->getReadPointer (t.audio->getNumChannels() > 1 ? 1 : 0);
    const double sr = b.rate;

    // Region.
    const double q = t.audioRate > 1000.0 && sr > 1000.0 ? t.audioRate / sr : 1.0;
    const double startAt = (double) t.startNorm * n;
    const double endAt = (double) t.endNorm * n;
    // The region is kept at 64 samples or more. For 1000 samples with start 0.98 and end 1, the
    // start moves back from 980 to 936; with start and end both at 0.5 of 48000 samples, the end
    // moves to 24064.
    const double rs = startAt < 0.0 ? 0.0 : std::min ((double) n - 64.0, startAt);
    const double re = rs + 64.0 > endAt ? rs + 64.0 : std::min ((double) n, endAt);
    const double rl = std::max (re - rs, 64.0);
    const Region region{rs, re, rl};
    // Moving the start or end knob can leave the playhead outside the region; it then restarts at
    // the edge where playback enters.
    if (t.position < rs || t.position >= re)
        t.position = t.reversed ? re - 1.0 : rs;

    // Parameters with the deck's modulation offsets.
    auto pick = [live] (const std::atomic<float>& shared, float own) { return live ? shared.load() : own; };
    // Beyond the live tracks this only needs to be a valid address: pick takes the atomic by
    // reference and does not load it.
    const TrackLiveParams* lp = live ? &liveParams[(size_t) l] : &liveParams[0];
    const float volume = juce::jlimit (0.0f, 1.25f, pick (lp->volume, t.volume) + 1.25f * b.volume);
    const float pan = juce::jlimit (-1.0f, 1.0f, pick (lp->pan, t.pan) + 2.0f * b.pan);
    const float detune = juce::jlimit (-100.0f, 100.0f, pick (lp->detune, t.detuneCents) + 100.0f * b.detune);
    // In semitones, with detune cents and up to two octaves of modulation added. A pitch of 7 and
    // a detune of 50 give 7.5, a ratio of about 1.54.
    const float pitch =
        juce::jlimit (-25.0f, 25.0f, detune * 0.01f + pick (lp->pitch, (float) t.pitchSt) + 24.0f * b.pitch);
    const double pitchRatio = std::pow (2.0, pitch / 12.0);
    const float stretch = juce::jlimit (0.25f, 2.0f, pick (lp->stretch, t.stretch));
    const float fade = juce::jlimit (0.0f, 1.0f, juce::jlimit (0.0f, 1.0f, pick (lp->fade, t.fade)) + b.fade);
    const float filter = juce::jlimit (0.0f, 1.0f, pick (lp->filter, t.filter) + b.filter);
    const float gs = juce::jlimit (0.0f, 1.0f, pick (lp->grainSize, t.grainSize) + b.grainSize);
    const float gd = juce::jlimit (0.0f, 1.0f, pick (lp->grainDensity, t.grainDensity) + b.grainDensity);
    const float gp = juce::jlimit (0.0f, 1.0f, pick (lp->grainSpray, t.grainSpray) + b.grainSpray);
    const float gc = juce::jlimit (0.0f, 1.0f, pick (lp->grainScan, t.grainScan) + b.grainScan);
    const double dir = t.reversed ? -1.0 : 1.0;

    // Equal-power pan: at the centre each side gets about 0.81 of the volume, and hard left gives
    // the left side 1.15 of it.
    const double panAngle = ((double) pan * 0.5 + 0.5) * halfPi;
    const float gainL = (float) std::cos (panAngle) * volume * 1.15f;
    const float gainR = (float) std::sin (panAngle) * volume * 1.15f;

    // One knob drives two filters, with a bypass between 0.48 and 0.52. Below it the low-pass runs
    // from 140 Hz up to 18 kHz (about 1.6 kHz at 0.24); above it the high-pass runs from 40 Hz to
    // 4.8 kHz.
    const bool lowPass = filter<0.48f, highPass = filter> 0.52f;
    float filterCoeff = 0.0f;
    if (lowPass)
        filterCoeff = onePoleCoefficient (140.0 * std::pow (18000.0 / 140.0, filter / 0.48), sr, 0.01f, 0.98f);
    else if (highPass)
        filterCoeff = onePoleCoefficient (40.0 * std::pow (120.0, (filter - 0.52) / 0.48), sr, 0.002f, 0.72f);

    float* busL = nullptr;
    float* busR = nullptr;
    // Channels 0 and 1 are the mix, so track index 0 uses 2 and 3 and index 7 uses 16 and 17. With
    // fewer channels the track sounds only through the mix.
    if (l < maxTrackBuses && buffer.getNumChannels() >= 2 * l + 4)
    {
        busL = buffer.getWritePointer (2 * l + 2);
        busR = buffer.getWritePointer (2 * l + 3);
    }
    // A track whose own output is cabled leaves the mix, so it is not heard twice. Mask 2 takes
    // out the track at index 1.
    const bool inMix = l >= maxTrackBuses || (b.mask & (1 << l)) == 0;
    float* mixL = buffer.getWritePointer (0);
    float* mixR = buffer.getWritePointer (1);

    // Fade grows with the square of the knob, is at least 72 samples, and stays under half the
    // region so that the two ramps cannot overlap. In a 48000-sample region, 0.06 gives about 85
    // samples and 1 gives 23520.
    const double fadeLength = std::min (std::max ((double) fade * fade * 0.49 * rl, 72.0), 0.49 * rl);
    // Raised-cosine gain by distance to the nearer edge: 0 at the edge, 0.5 halfway through the
    // fade, 1 beyond it.
    auto edgeGain = [rs, re, fadeLength] (double x)
    {
        const double m = std::min (re - x, x - rs);
        if (m >= fadeLength)
            return 1.0f;
        if (m <= 0.0)
            return 0.0f;
        return (float) (0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * m / fadeLength));
    };

    // Warp heads.
    const bool warpActive = t.mode == 1 && (std::abs (pitch) > 0.005f || std::abs (stretch - 1.0f) > 0.004f);
    // Length of one warp head cycle in samples. At 48 kHz beats get 1440, complex 2688 and tones
    // 4224.
    const double window = std::max ((t.content == 0 ? 0.03 : t.content == 2 ? 0.088 : 0.056) * sr, 256.0);
    // The heads start a quarter cycle apart, each seated behind the playhead by the distance its
    // phase implies, so their windows overlap evenly from the first sample. Done once, because
    // redoing it per block would break the heads' continuity.
    if (warpActive && !t.warpReady)
    {
        for (int k = 0; k < 4; ++k)
        {
            t.warpHeads[(size_t) k].phase = k * 0.25;
            t.warpHeads[(size_t) k].position = region.wrap (t.position - window * k * 0.25 * q * dir);
        }
        t.warpReady = true;
    }

    // Grain settings.
    double grainSeconds, grainRate;
    // Synced grains last from 1/16 beat to 4 beats, and the rate comes from the table. At 120 bpm,
    // size 0.5 gives 0.25 s and density 0.48 picks 2 per beat, so 4 per second. The factor 7.999
    // keeps density 1 on the last entry.
    if (b.synced)
    {
        static constexpr double perBeat[]{0.25, 0.5, 1, 2, 3, 4, 6, 8};
        const double beat = 60.0 / juce::jlimit (40.0, 240.0, b.tempo);
        grainSeconds = std::pow (64.0, (double) gs) * 0.0625 * beat;
        grainRate = perBeat[juce::jlimit (0, 7, (int) std::floor (gd * 7.999f))] / beat;
    }
    else
    {
        // Free-running grains last from 15 ms to 1.8 s, at 2 to 36 per second.
        grainSeconds = std::pow (120.0, (double) gs) * 0.015;
        grainRate = 2.0 * std::pow (18.0, (double) gd);
    }
    const double grainLength = std::max (grainSeconds * sr, 128.0);
    const double spawnStep = grainRate / sr;
    // Scan 0.5 freezes the playhead, 1 moves it forward at normal speed and 0 moves it backwards.
    // Reversal is left out: it turns the grains, not the scan.
    const double scanStep = (gc - 0.5) * 2.0 * q;
    const bool toneMode = t.mode == 2 && b.harmony;
    // Estimates how many grains sound together, so the gain can drop with its square root and
    // dense clouds do not grow much louder. Rate 8 with 2 s grains gives 8, a gain of about 0.41.
    // The 0.65 matches the slower spawning of tone voices.
    const double overlap = juce::jlimit (1.0, 20.0, grainRate * grainSeconds * (toneMode ? 0.65 : 0.5));
    const float grainGain = (float) (1.15 / std::sqrt (overlap));
    // Attack is linear, 0.08 to 2.18 s. Release is exponential, falling to about 1.5% in 0.4 to
    // 4.5 s.
    const float attackStep = (float) (1.0 / std::max (((double) gs * gs * 2.1 + 0.08) * sr, 24.0));
    const float releaseFactor = (float) std::exp (-4.2 / std::max (((double) gs * 4.1 + 0.4) * sr, 96.0));

    if (b.toneReset)
    {
        for (auto& v : t.voices)
        {
            v.active = false;
            v.held = false;
            v.level = 0.0f;
        }
        // Grains are detached from their voices, because a grain tied to an inactive voice is cut
        // off at once in the sample loop.
        for (auto& g : t.grains)
            if (g.voice >= 0)
                g.voice = -1;
    }

    // Queued events carry no sample position, so all of them act from the first sample of the
    // block.
    if (toneMode)
        for (int e = 0; e < noteEventCount; ++e)
        {
            const auto& event = noteEvents[(size_t) e];
            if (event.kind == NoteEvent::allOff)
            {
                for (auto& v : t.voices)
                    v.held = false;
                continue;
            }
            // Only marks the voice as released; the sample loop fades it and frees it later.
            if (event.kind == NoteEvent::off)
            {
                for (auto& v : t.voices)
                    if (v.active && v.note == event.note)
                        v.held = false;
                continue;
            }
            // A note already sounding reuses its voice, so a repeat does not take a second one;
            // otherwise an idle voice is used.
            int chosen = -1;
            for (int v = 0; v < DeckTrack::numToneVoices && chosen < 0; ++v)
                if (t.voices[(size_t) v].active && t.voices[(size_t) v].note == event.note)
                    chosen = v;
            for (int v = 0; v < DeckTrack::numToneVoices && chosen < 0; ++v)
                if (!t.voices[(size_t) v].active)
                    chosen = v;
            // Then a released voice, the oldest first; then the oldest of all.
            if (chosen < 0)
                chosen = oldestVoice (t, true);
            // Without the released-only filter a voice is always found, so the index below is
            // valid.
            if (chosen < 0)
                chosen = oldestVoice (t, false);
            auto& voice = t.voices[(size_t) chosen];
            // A stolen voice is about to change note and level, so its old grains are set free
            // first and finish on their own. A repeat of the same note skips this and rises from
            // its current level.
            if (voice.active && voice.note != event.note)
            {
                for (auto& g : t.grains)
                    if (g.voice == chosen)
                    {
                        g.amplitude = voice.level * voice.velocity; // fades out at its own loudness
                        g.voice = -1;
                    }
                voice.level = 0.0f;
            }
            voice.active = true;
            voice.held = true;
            voice.note = event.note;
            // The floor keeps very soft notes audible.
            voice.velocity = juce::jlimit (0.18f, 1.0f, event.velocity);
            // Note 60 plays the sample at its own pitch; 67 gives a ratio of about 1.5.
            voice.ratio = std::pow (2.0, (event.note - 60) / 12.0);
            // A full phase makes the voice's first grain start on the next sample instead of one
            // spawn interval later.
            voice.phase = 1.0;
            voice.stamp = ++t.voiceStamp;
        }

    // Per-track spatial placement, smoothed like the base's stage.
    const float c = b.intensity;
    const float placeX = juce::jlimit (-0.95f, 0.95f, pick (lp->sx, t.sx));
    const float placeY = juce::jlimit (-0.95f, 0.95f, pick (lp->sy, t.sy));
    const float placeDistance = juce::jlimit (0.0f, 1.05f, std::hypot (placeX, placeY));
    const float levelFactor = 1.0f + 0.12f * c;
    auto& sp = t.spatial;
    // Reads the ring at a fractional delay by linear interpolation: 26.4 mixes 60% of the sample
    // 26 back with 40% of the one 27 back. The mask wraps negative indices. It must run before
    // ringIndex advances, while that still points at the newest sample.
    auto readRing = [&sp] (const std::array<float, 64>& ring, float delay)
    {
        const int k = (int) delay;
        const float f = delay - (float) k;
        const float a0 = ring[(size_t) ((sp.ringIndex - k) & 63)];
        const float a1 = ring[(size_t) ((sp.ringIndex - k - 1) & 63)];
        return a0 + (a1 - a0) * f;
    };

    for (int i = 0; i < b.numSamples; ++i)
    {
        float outL = 0.0f, outR = 0.0f;

        if (t.mode == 2)
        {
            t.position = region.wrap (t.position + scanStep);
            if (toneMode)
            {
                for (int v = 0; v < DeckTrack::numToneVoices; ++v)
                {
                    auto& voice = t.voices[(size_t) v];
                    if (!voice.active)
                        continue;
                    if (voice.held)
                        voice.level = std::min (1.0f, voice.level + attackStep);
                    else
                    {
                        voice.level *= releaseFactor;
                        // An exponential fade never reaches zero, so the voice is freed once it is
                        // inaudible.
                        if (voice.level <= 0.0012f)
                        {
                            voice.active = false;
                            voice.level = 0.0f;
                            continue;
                        }
                    }
                    voice.phase += spawnStep * 0.65;
                    if (voice.phase >= 1.0)
                    {
                        // Taking away 1 rather than setting 0 keeps the remainder, so the average
                        // spawn rate stays exact.
                        voice.phase -= 1.0;
                        startGrain (t, rs, re, rl, q, pitchRatio, voice.ratio, v, dir, gp, b.spread, grainLength);
                    }
                }
            }
            else
            {
                t.spawnPhase += spawnStep;
                if (t.spawnPhase >= 1.0)
                {
                    t.spawnPhase -= 1.0;
                    startGrain (t, rs, re, rl, q, pitchRatio, 1.0, -1, dir, gp, b.spread, grainLength);
                }
            }

            float sumL = 0.0f, sumR = 0.0f;
            for (auto& g : t.grains)
            {
                if (!g.active)
                    continue;
                float loudness = g.amplitude;
                if (g.voice >= 0)
                {
                    const auto& voice = t.voices[(size_t) g.voice];
                    // A faded-out voice takes its remaining grains with it; otherwise they would
                    // follow the level of the next note given that slot.
                    if (!voice.active)
                    {
                        g.active = false;
                        continue;
                    }
                    loudness = voice.level * voice.velocity;
                }
                // The window is zero at both ends of a grain's life, so grains start and stop
                // without a click.
                float w = (float) (0.5 - 0.5 * std::cos (twoPi * g.age)) * loudness;
                // With fade nearly off, grains cross the loop edge without a dip.
                if (fade > 0.02f)
                    w *= edgeGain (g.position);
                sumL += readWrapped (srcL, n, g.position) * w * g.gainLeft;
                sumR += readWrapped (srcR, n, g.position) * w * g.gainRight;
                g.position = region.wrap (g.position + g.step);
                g.age += g.ageStep;
                if (g.age >= 1.0)
                    g.active = false;
            }
            outL = sumL * grainGain;
            outR = sumR * grainGain;
        }
        else if (t.mode == 1 && warpActive)
        {
            float sumL = 0.0f, sumR = 0.0f;
            for (int k = 0; k < 4; ++k)
            {
                auto& head = t.warpHeads[(size_t) k];
                const float w = (float) (0.5 - 0.5 * std::cos (twoPi * head.phase));
                sumL += readWrapped (srcL, n, head.position) * w;
                sumR += readWrapped (srcR, n, head.position) * w;
                // Heads move at the pitch rate while the playhead below moves at the stretch rate;
                // this is what separates pitch from duration.
                head.position = region.wrap (head.position + q * pitchRatio * dir);
                head.phase += 1.0 / window;
                if (head.phase < 1.0)
                    continue;
                // The head's window is at zero here, so the jump to a new position is not heard.
                head.phase -= 1.0;
                // Re-seat the head where the audio lines up best with the head half a cycle away.
                if (n < 24)
                {
                    head.position = region.wrap (t.position);
                    continue;
                }
                // The comparison reads up to 14 samples past its start, so starting at most at n -
                // 24 keeps it inside the buffer.
                const int last = n - 24;
                // The head two places on is half a cycle away and so at its loudest, which makes
                // it the one worth matching.
                const int ref = juce::jlimit (0, last, (int) t.warpHeads[(size_t) ((k + 2) % 4)].position);
                // Search reach on each side of the playhead: 3.6 ms, about 173 samples at 48 kHz,
                // but no more than 12% of a short region.
                const double radius = std::min (0.0036 * sr, 0.12 * rl);
                double best = -1e9, bestOffset = 0.0;
                for (int j = -6; j <= 6; ++j)
                {
                    const double offset = j / 6.0 * radius;
                    const int cand = juce::jlimit (0, last, (int) region.wrap (t.position + offset));
                    double score = 0.0;
                    // A rough correlation of eight points, every second sample, on the left
                    // channel alone. This bounds the cost to 13 candidates for each re-seat.
                    for (int m = 0; m < 8; ++m)
                        score += (double) srcL[cand + 2 * m] * srcL[ref + 2 * m];
                    if (score > best)
                    {
                        best = score;
                        bestOffset = offset;
                    }
                }
                head.position = region.wrap (t.position + bestOffset);
            }
            const float edge = edgeGain (t.position);
            // Four windows a quarter cycle apart always add up to 2, so half the sum restores the
            // original level.
            outL = sumL * 0.5f * edge;
            outR = sumR * 0.5f * edge;
            t.position = region.wrap (t.position + stretch * q * dir);
        }
        else if (!(oneShot && t.finished))
        {
            // Plain playback for loops, one-shots and warp tracks whose pitch and stretch are
            // practically neutral.
            const float edge = edgeGain (t.position);
            outL = (oneShot ? readClamped (srcL, n, t.position) : readWrapped (srcL, n, t.position)) * edge;
            outR = (oneShot ? readClamped (srcR, n, t.position) : readWrapped (srcR, n, t.position)) * edge;
            // Here pitch and stretch both change the speed, as on tape: stretch 2 with pitch +12
            // asks for 4 and is held at 3.2.
            const double step =
                t.mode == 1 ? q * dir : juce::jlimit (0.18, 3.2, (double) stretch * pitchRatio) * q * dir;
            t.position += step;
            if (t.position >= re)
            {
                // A one-shot parks just inside the region and stays silent until finished is
                // cleared, as a note-on does above. A loop carries its overshoot past the edge, so
                // its length stays exact.
                if (oneShot)
                {
                    t.position = re - 1.0;
                    t.finished = true;
                }
                else
                    t.position = rs + std::fmod (t.position - rs, rl);
            }
            else if (t.position < rs)
            {
                if (oneShot)
                {
                    t.position = rs;
                    t.finished = true;
                }
                else
                    t.position = (re - 1.0) - std::fmod (rs - t.position, rl);
            }
        }

        // Track filter, then pan and volume.
        if (lowPass)
        {
            // Two one-pole stages in series give a steeper slope than one.
            t.lowL1 += (outL - t.lowL1) * filterCoeff;
            t.lowL2 += (t.lowL1 - t.lowL2) * filterCoeff;
            t.lowR1 += (outR - t.lowR1) * filterCoeff;
            t.lowR2 += (t.lowR1 - t.lowR2) * filterCoeff;
            outL = t.lowL2;
            outR = t.lowR2;
        }
        else if (highPass)
        {
            // The high-pass is the signal minus its own low-passed copy.
            t.highL += (outL - t.highL) * filterCoeff;
            t.highR += (outR - t.highR) * filterCoeff;
            outL -= t.highL;
            outR -= t.highR;
        }
        else
        {
            // In bypass the low-pass state follows the signal, so turning the filter down begins
            // without a jump.
            t.lowL1 = t.lowL2 = outL;
            t.lowR1 = t.lowR2 = outR;
        }
        outL *= gainL;
        outR *= gainR;

        if (b.spatialTracks)
        {
            // Placement glides with a time constant of 400 samples, so dragging a track does not
            // click.
            sp.smoothX += (placeX - sp.smoothX) * 0.0025f;
            sp.smoothDistance += (placeDistance - sp.smoothDistance) * 0.0025f;
            const float px = sp.smoothX * c;
            const float pd = sp.smoothDistance * c;
            const float angle = (0.5f * px + 0.5f) * juce::MathConstants<float>::halfPi;
            // Distance lowers the level: at full intensity from 1.12 at the centre to about 0.76
            // at the far limit.
            const float u = levelFactor - 0.34f * pd;
            // Farther tracks sound duller: a smaller step here means a lower cutoff.
            const float damping = juce::jlimit (0.07f, 0.99f, 1.0f - 0.76f * pd);
            // Written before reading, so a delay of 0 returns the current sample.
            sp.ringL[(size_t) sp.ringIndex] = outL;
            sp.ringR[(size_t) sp.ringIndex] = outR;
            // A source on the right reaches the left ear later, and the other way round; the
            // nearer side is not delayed.
            const float delayedL = readRing (sp.ringL, px > 0.0f ? px * b.maxDelay : 0.0f);
            const float delayedR = readRing (sp.ringR, px < 0.0f ? -px * b.maxDelay : 0.0f);
            sp.ringIndex = (sp.ringIndex + 1) & 63;
            sp.dampL += (delayedL - sp.dampL) * damping;
            sp.dampR += (delayedR - sp.dampR) * damping;
            outL = sp.dampL * std::cos (angle) * u;
            outR = sp.dampR * std::sin (angle) * u;
        }

        if (busL != nullptr)
        {
            // Each bus belongs to one track, so it is assigned, while the mix adds up all tracks.
            busL[i] = outL;
            busR[i] = outR;
        }
        if (inMix)
        {
            mixL[i] += outL;
            mixR[i] += outR;
        }
    }

    if (!live)
        return;
    // A fraction of the whole recording, not of the play region.
    playheadTelemetry[(size_t) l].store ((float) (t.position / n));
    int shown = 0;
    if (t.mode == 2)
        for (const auto& g : t.grains)
            if (g.active && shown < maxTelemetryGrains)
                grainTelemetry[(size_t) l][(size_t) shown++].store ((float) (g.position / n));
    // Unused slots are set to -1, so grains that have ended do not linger in the display.
    for (; shown < maxTelemetryGrains; ++shown)
        grainTelemetry[(size_t) l][(size_t) shown].store (-1.0f);
}

} // namespace tolva::kavel
