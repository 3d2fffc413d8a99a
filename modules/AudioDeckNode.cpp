// The deck's message-thread side: buses and knobs, the track list following the record, the
// per-track live knobs, loads, retrigger, scrub and the telemetry. Playback is AudioDeckPlayback.cpp.
#include "modules/AudioDeckNode.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <new>

namespace tolva::kavel
{

namespace
{

} // namespace

// Passed to the base constructor, so it depends on no member of the node. The mix is output bus 0,
// which puts track bus t at bus index t; reordering the calls would shift that numbering.
juce::AudioProcessor::BusesProperties AudioDeckNode::makeDeckBuses()
{
    // withOutput returns a changed copy and leaves its object alone, so the loop has to assign the
    // result back.
    auto buses = BusesProperties().withOutput ("Mix Out", juce::AudioChannelSet::stereo(), true);
    for (int t = 1; t <= AudioDeckNode::maxTrackBuses; ++t)
        buses = buses.withOutput ("Track " + juce::String (t), juce::AudioChannelSet::stereo(), true);
    return buses;
}

namespace
{

// Text that matches nothing here, an empty string included, becomes mode 1. applyModuleDesc
// compares against the literal 3 for one-shots, so these numbers have to change together.
int modeFromText (const juce::String& mode)
{
    if (mode == "loop")
        return 0;
    if (mode == "grain")
        return 2;
    if (mode == "oneshot")
        return 3;
    return 1;
}

// As with the mode, unknown or empty text falls back to a middle value, here 1.
int contentFromText (const juce::String& algo)
{
    if (algo == "beats")
        return 0;
    if (algo == "tones")
        return 2;
    return 1;
}

// Reads a modulation offset from the record. An id without an entry gives 0, and stored values are
// limited to -1..1, so 1.7 comes back as 1.
float offsetOf (const ModuleDesc& desc, const char* id)
{
    const auto it = desc.modOffsets.find (id);
    return it != desc.modOffsets.end() ? juce::jlimit (-1.0f, 1.0f, it->second) : 0.0f;
}

/** Decoded "factory:" files, one per reference for the whole process. */
struct DeckFileCacheEntry
{
    // Copying an entry copies the pointer, not the samples, so tracks loaded from the same
    // reference share one buffer. Writing into it would change the sound of each of them.
    SampleBuffer audio;
    double rate = 44100.0;
    std::array<float, DeckTrack::numPeaks> peaks{};
};

// Keyed by the unresolved "factory:" reference. Entries are not erased, so a decoded file stays in
// memory until the process ends.
struct DeckFileCache
{
    std::mutex mutex; // held only for lookups and stores, never while a file is read
    std::map<juce::String, DeckFileCacheEntry> entries;
};

DeckFileCache& deckFileCache()
{
    static DeckFileCache cache;
    return cache;
}

/** A factory loop with its overview, fetched before the deck lock is taken. */
struct PreparedSample
{
    SampleBuffer audio;
    std::array<float, DeckTrack::numPeaks> peaks{};
};

// Synthesis and the peak scan can take long, so callers run this before taking deckLock. If no
// loop comes back, computePeaks accepts the null pointer and the peaks stay zero.
PreparedSample prepareFactorySample (const juce::String& sampleId, double rate)
{
    PreparedSample prepared;
    prepared.audio = getFactorySample (sampleId, rate);
    AudioDeckNode::computePeaks (prepared.audio.get(), prepared.peaks);
    return prepared;
}

/** Whether a track's file (after resolving a "factory:" reference) is absent. */
bool isFileMissing (const juce::String& filePath)
{
    // A track without a file has nothing to miss; this covers the synthesised loops as well as
    // empty custom tracks.
    if (filePath.isEmpty())
        return false;
    const auto resolved = resolveFactorySample (filePath);
    // The absolute-path test comes before the juce::File is built, because JUCE asserts when that
    // constructor is given a relative path.
    return resolved.isEmpty() || !juce::File::isAbsolutePath (resolved) || !juce::File (resolved).existsAsFile();
}

/** Reads up to `count` samples of the reader into a new stereo buffer (mono copied to both sides);
    null when the read fails or the memory is not there. */
std::shared_ptr<juce::AudioBuffer<float>> readStereo (juce::AudioFormatReader& reader, int count)
{
    try
    {
        // The buffer's constructor leaves its samples uninitialised, hence the clear before
        // reading.
        auto audio = std::make_shared<juce::AudioBuffer<float>> (2, count);
        audio->clear();
        if (!reader.read (audio.get(), 0, count, 0, true, true))
            return nullptr;
        return audio;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr; // a header that claims more audio than memory holds
    }
}

} // namespace

AudioDeckNode::AudioDeckNode (TransportContext* ctx) : KavelNodeBase ("Audio Deck", ctx, makeDeckBuses())
{
    storeKnobDefaults (*this, knobTable);
    for (auto& p : playheadTelemetry)
        p.store (0.0f);
    // -1 marks an unused grain slot. Zero cannot do that job, since getDeckUiState reports values
    // from 0 up as grain positions.
    for (auto& grains : grainTelemetry)
        for (auto& g : grains)
            g.store (-1.0f);
}

// Fills in factory loops for tracks that have no audio yet, in two locked passes with the
// synthesis between them. Tracks that already hold audio keep it together with its own rate.
void AudioDeckNode::prepareToPlay (double rate, int)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    // The floor applies to the synthesised loops, not to the deck's rate: at 16000 Hz sampleRate
    // stays 16000 while the loops are made at 22050 and marked so in audioRate.
    const double fRate = std::max (sampleRate, 22050.0);

    // Which tracks wait for a factory loop: looked up under the lock, synthesised outside it.
    juce::StringArray wanted;
    {
        const juce::ScopedLock sl (deckLock);
        factoryRate = fRate;
        for (const auto& t : tracks)
            if (t.audio == nullptr && t.sampleId != "custom" && t.filePath.isEmpty())
                wanted.addIfNotAlreadyThere (t.sampleId);
    }
    if (wanted.isEmpty())
        return;
    std::map<juce::String, PreparedSample> prepared;
    for (const auto& id : wanted)
        prepared[id] = prepareFactorySample (id, fRate);

    const juce::ScopedLock sl (deckLock);
    // The lock was released during synthesis and the list may have changed, so the conditions are
    // tested again. A track that appeared meanwhile may have no prepared loop, which the lookup
    // allows for.
    for (auto& t : tracks)
        if (t.audio == nullptr && t.sampleId != "custom" && t.filePath.isEmpty())
            if (const auto it = prepared.find (t.sampleId); it != prepared.end())
            {
                t.audio = it->second.audio;
                t.audioRate = fRate;
                t.peaks = it->second.peaks;
            }
}

void AudioDeckNode::applyParams (const ModuleDesc& desc, bool forceMute)
{
    // The qualified call matters: an unqualified one would dispatch to this class's
    // applyModuleDesc, which calls applyParams again and would recurse without end.
    KavelNodeBase::applyModuleDesc (desc, forceMute);
    // Two slot ranges with different sources: tone to level take knob values with table defaults,
    // while grainSizeOffset to panOffset take modulation offsets that default to 0. Both loops
    // rely on the order of the slot enum matching knobTable.
    for (int slot = toneKnob; slot <= levelKnob; ++slot)
        knobTarget[(size_t) slot].store (
            desc.getParamValue (knobTable[(size_t) slot].id, knobTable[(size_t) slot].defaultValue));
    for (int slot = grainSizeOffset; slot <= panOffset; ++slot)
        knobTarget[(size_t) slot].store (offsetOf (desc, knobTable[(size_t) slot].id));
    detuneOffset.store (offsetOf (desc, "trkDetune"));
    fadeOffset.store (offsetOf (desc, "trkFade"));
}

// Rebuilds the track list in the record's order, matching old tracks by id. A matched track is
// copied whole, so its position, grains and audio survive, and then takes the record's settings.
// New tracks share audio with a loaded one, wait for a file or get a factory loop. The finished
// list replaces the old one in a single locked step.
void AudioDeckNode::applyModuleDesc (const ModuleDesc& desc, bool forceMute)
{
    applyParams (desc, forceMute);
    spatialPerTrack.store (desc.spatialPerTrack);

    // Work that may take long happens outside the lock: which tracks wait for a factory loop is
    // looked up under it, then the loops are synthesised and file presence is checked without it.
    const double fRate = std::max (sampleRate, 22050.0);
    juce::StringArray wanted;
    {
        const juce::ScopedLock sl (deckLock);
        for (const auto& d : desc.tracks)
        {
            if (d.sampleId == "custom" || d.filePath.isNotEmpty())
                continue;
            // A loop is wanted when the id is new or its track holds no audio. A new track may
            // still end up sharing another track's audio, in which case the prepared loop goes
            // unused.
            const auto held =
                std::find_if (tracks.begin(), tracks.end(), [&d] (const DeckTrack& t) { return t.id == d.id; });
            if (held == tracks.end() || held->audio == nullptr)
                wanted.addIfNotAlreadyThere (d.sampleId);
        }
    }
    std::map<juce::String, PreparedSample> factory;
    for (const auto& id : wanted)
        factory[id] = prepareFactorySample (id, fRate);
    // Runs parallel to desc.tracks, so entry i answers for track i in the locked loop below.
    std::vector<bool> fileMissing;
    for (const auto& d : desc.tracks)
        fileMissing.push_back (isFileMissing (d.filePath));

    // Reserving here keeps the vector from growing, and so allocating its storage, while the lock
    // is held.
    std::vector<DeckTrack> next;
    next.reserve (desc.tracks.size());
    std::vector<DeckTrack> previous; // freed after the lock is released
    {
        const juce::ScopedLock sl (deckLock);
        factoryRate = fRate;

        for (size_t i = 0; i < desc.tracks.size(); ++i)
        {
            const auto& d = desc.tracks[i];
            next.emplace_back();
            auto& t = next.back();

            // The search runs over the old list, which stays intact until the exchange below.
            // Sharing further down depends on this too.
            const auto old =
                std::find_if (tracks.begin(), tracks.end(), [&d] (const DeckTrack& x) { return x.id == d.id; });
            const bool existed = old != tracks.end();
            if (existed)
                t = *old;

            // From here the record overwrites the copied settings; fields not named, such as the
            // play position, keep their old values.
            t.id = d.id;
            t.sampleId = d.sampleId;
            t.name = d.name;
            const int mode = modeFromText (d.mode);
            // Has to be tested before t.mode is overwritten. A track that had finished under its
            // old mode is no longer marked finished under the new one.
            if (existed && mode != t.mode)
            {
                t.warpReady = false;
                t.finished = false;
            }
            t.mode = mode;
            t.content = contentFromText (d.warpAlgo);

            t.volume = d.volume;
            t.pan = d.pan;
            t.pitchSt = d.pitchSt;
            t.detuneCents = d.detuneCents;
            t.stretch = d.stretch;
            t.startNorm = d.startNorm;
            // Keeps the region at least 0.02 of the file long: a start of 0.5 with an end of 0.4
            // gives an end of 0.52.
            t.endNorm = std::max (d.endNorm, d.startNorm + 0.02f);
            t.fade = d.fade;
            t.filter = d.filter;
            t.grainSize = d.grainSize;
            t.grainDensity = d.grainDensity;
            t.grainSpray = d.grainSpray;
            t.grainScan = d.grainScan;
            t.reversed = d.reversed;
            t.muted = d.muted;
            t.solo = d.solo;
            // Detects a one-shot going from stopped to playing, so it must come before t.playing
            // is overwritten; otherwise old and new would be equal and the finished mark would
            // stay.
            if (existed && !t.playing && d.playing && t.mode == 3)
                t.finished = false;
            t.playing = d.playing;
            t.sx = d.sx;
            t.sy = d.sy;

            bool shared = false;
            if (!existed)
            {
                // The smoothers of a new track begin at its target, not at a default, so it does
                // not glide in from elsewhere. With sx 0.6 and sy 0.8 the distance starts at 1.0.
                t.spatial.smoothX = d.sx;
                t.spatial.smoothDistance = std::hypot (d.sx, d.sy);
                const DeckTrack* source = nullptr;
                // The clone's source is preferred, then a track holding the same file. Both are
                // looked up in the old list, so a source that this record removes still counts,
                // while one first added by this record does not.
                if (d.cloneFromId.isNotEmpty())
                    for (const auto& x : tracks)
                        if (x.id == d.cloneFromId && x.audio != nullptr)
                        {
                            source = &x;
                            break;
                        }
                if (source == nullptr && d.filePath.isNotEmpty())
                    for (const auto& x : tracks)
                        if (x.filePath == d.filePath && x.audio != nullptr)
                        {
                            source = &x;
                            break;
                        }
                if (source != nullptr)
                {
                    // The pointer is shared, not the samples copied. Taking over the position
                    // starts the clone in step with its source, and taking over filePath lets
                    // isTrackLoaded recognise the audio so that it is not read again.
                    t.audio = source->audio;
                    t.audioRate = source->audioRate;
                    t.peaks = source->peaks;
                    t.filePath = source->filePath;
                    t.position = source->position;
                    t.missing = false;
                    shared = true;
                }
            }
            // The branches below would replace the shared audio or reset its position.
            if (shared)
                continue;

            if (existed && t.audio != nullptr)
            {
                t.missing = false; // a changed path is loaded afterwards by the engine
            }
            else if (d.sampleId == "custom" || d.filePath.isNotEmpty())
            {
                // The track stays silent until a load installs audio. A custom track without a
                // path is not marked missing, because isFileMissing returns false for an empty
                // path.
                t.audio = nullptr;
                t.peaks.fill (0.0f);
                t.position = 0.0;
                t.missing = fileMissing[i];
            }
            else
            {
                auto it = factory.find (d.sampleId);
                if (it == factory.end()) // not reached: every such track was looked up above
                    it = factory.emplace (d.sampleId, prepareFactorySample (d.sampleId, fRate)).first;
                t.audio = it->second.audio;
                t.audioRate = fRate;
                t.missing = false;
                t.peaks = it->second.peaks;
                // Set after the audio, because the start is a fraction of its length: 0.25 of
                // 88200 samples gives 22050.
                t.position = t.startNorm * (double) t.length();
            }
        }

        // The old list moves into `previous`, so its last references to buffers drop after the
        // lock is released and playback does not wait for the freeing.
        previous = std::exchange (tracks, std::move (next));

        // Live values are addressed by track position, not id, so they are rewritten whenever the
        // list is rebuilt. Tracks beyond maxLiveTracks have no live slot.
        const size_t live = std::min (tracks.size(), (size_t) maxLiveTracks);
        for (size_t i = 0; i < live; ++i)
        {
            const auto& t = tracks[i];
            auto& p = liveParams[i];
            p.volume.store (t.volume);
            p.pan.store (t.pan);
            p.pitch.store ((float) t.pitchSt);
            p.detune.store (t.detuneCents);
            p.stretch.store (t.stretch);
            p.fade.store (t.fade);
            p.filter.store (t.filter);
            p.grainSize.store (t.grainSize);
            p.grainDensity.store (t.grainDensity);
            p.grainSpray.store (t.grainSpray);
            p.grainScan.store (t.grainScan);
            p.sx.store (t.sx);
            p.sy.store (t.sy);
        }
        rebuildUiSnapshot();
    }
}

namespace
{

/** Deck track index addressed by the record's "__selTrk", clamped to its tracks. */
int selectedTrack (const ModuleDesc& m)
{
    const auto it = m.params.find ("__selTrk");
    const int index = it != m.params.end() ? juce::roundToInt (it->second) : 0;
    // An empty record gives 0 as well, so callers must check for tracks before using the result as
    // an index.
    return juce::jlimit (0, std::max (0, (int) m.tracks.size() - 1), index);
}

/** Rounds half away from zero. */
int roundHalfAway (float v)
{
    // -2.5 gives -3, where a plain floor (v + 0.5) would give -2. This matches the std::lround in
    // setTrackParam, so record and live value agree.
    return (int) (v < 0.0f ? -std::floor (-v + 0.5f) : std::floor (v + 0.5f));
}

/** A track knob in the record's own units. */
void applyTrackParam (DeckTrackDesc& t, const juce::String& id, float v)
{
    // Takes the knob position 0..1. Volume 0.8 becomes gain 1.0, pan 0.5 the centre, pitch 1.0 +24
    // semitones and detune 1.0 +100 cents; stretch runs 0.25, 1.0, 2.0 at 0, 0.5 and 1. Unknown
    // ids change nothing. setTrackParam holds the same formulas for the live values, so a change
    // here belongs there too.
    if (id == "grainSize")
        t.grainSize = v;
    else if (id == "grainDensity")
        t.grainDensity = v;
    else if (id == "grainSpray")
        t.grainSpray = v;
    else if (id == "grainScan")
        t.grainScan = v;
    else if (id == "trkFilter")
        t.filter = v;
    else if (id == "trkFade")
        t.fade = v;
    else if (id == "trkVolume")
        t.volume = v * 1.25f;
    else if (id == "trkPan")
        t.pan = 2.0f * v - 1.0f;
    else if (id == "trkPitch")
        t.pitchSt = roundHalfAway ((v - 0.5f) * 48.0f);
    else if (id == "trkDetune")
        t.detuneCents = (float) roundHalfAway ((v - 0.5f) * 200.0f);
    else if (id == "trkStretch")
        t.stretch = v <= 0.5f ? 0.25f + 1.5f * v : 1.0f + 2.0f * (v - 0.5f);
}

} // namespace

// Writes the value twice: into the record, so the next applyModuleDesc keeps it, and into the live
// atomics, so it takes effect without rebuilding the track list.
void AudioDeckNode::knobSet (ModuleDesc& record, const juce::String& paramId, float value)
{
    if (!record.tracks.empty())
        applyTrackParam (record.tracks[(size_t) selectedTrack (record)], paramId, value);
    setTrackParam (selectedTrack (record), paramId, value);
}

// Changes the live value and leaves the record as it is, so the next applyModuleDesc brings the
// recorded setting back.
void AudioDeckNode::knobMorphed (const ModuleDesc& record, const juce::String& paramId, float value)
{
    setTrackParam (selectedTrack (record), paramId, value);
}

// Has to follow applyModuleDesc, since a load for an id that is not in the track list is dropped.
void AudioDeckNode::loadRecordFiles (const ModuleDesc& desc, juce::AudioFormatManager& formats)
{
    for (const auto& track : desc.tracks)
    {
        // Compares the unresolved reference, the same text that is passed on as the load's key.
        // Comparing the resolved path would make factory files look unloaded each time.
        if (track.filePath.isEmpty() || isTrackLoaded (track, track.filePath))
            continue;
        // A missing file leaves the track silent and marked missing; nothing is reported.
        const auto resolved = resolveFactorySample (track.filePath);
        if (resolved.isEmpty() || !juce::File::isAbsolutePath (resolved))
            continue;
        const juce::File file (resolved);
        if (file.existsAsFile())
            loadTrackFromPath (track.id, file, formats, track.filePath);
    }
}

// Stores atomics without taking deckLock, so a moving knob does not hold up playback. An index
// without a live slot is ignored, as is an unknown id.
void AudioDeckNode::setTrackParam (int index, const juce::String& id, float value)
{
    if (index < 0 || index >= maxLiveTracks)
        return;
    value = juce::jlimit (0.0f, 1.0f, value);
    auto& p = liveParams[(size_t) index];
    if (id == "grainSize")
        p.grainSize.store (value);
    else if (id == "grainDensity")
        p.grainDensity.store (value);
    else if (id == "grainSpray")
        p.grainSpray.store (value);
    else if (id == "grainScan")
        p.grainScan.store (value);
    else if (id == "trkFilter")
        p.filter.store (value);
    else if (id == "trkFade")
        p.fade.store (value);
    else if (id == "trkPitch")
        p.pitch.store ((float) std::lround ((value - 0.5f) * 48.0f)); // half away from zero
    else if (id == "trkDetune")
        p.detune.store ((float) std::lround ((value - 0.5f) * 200.0f));
    else if (id == "trkVolume")
        p.volume.store (value * 1.25f);
    else if (id == "trkPan")
        p.pan.store (2.0f * value - 1.0f);
    else if (id == "trkStretch")
        p.stretch.store (value <= 0.5f ? value * 1.5f + 0.25f : (value - 0.5f) * 2.0f + 1.0f);
}

//== Operations ====================================================================

DeckTrack* AudioDeckNode::findTrack (const juce::String& trackId)
{
    // The caller must hold deckLock for as long as it uses the pointer, because applyModuleDesc
    // replaces the whole vector.
    for (auto& t : tracks)
        if (t.id == trackId)
            return &t;
    return nullptr;
}

// Called with deckLock held and after the new audio and peaks are in place, as the snapshot
// rebuilt at the end copies the peaks. Grains and voices stop because their state belongs to the
// old audio.
void AudioDeckNode::resetForNewAudio (DeckTrack& t)
{
    t.missing = false;
    t.finished = false;
    t.warpReady = false;
    for (auto& g : t.grains)
        g.active = false;
    for (auto& v : t.voices)
    {
        v.active = false;
        v.held = false;
        v.level = 0.0f;
    }
    rebuildUiSnapshot();
}

// Copies what the page needs, in track order, so getDeckUiState can pair entry i with telemetry
// slot i without taking deckLock. Needed after any change to the list, the peaks or the missing
// marks.
void AudioDeckNode::rebuildUiSnapshot()
{
    uiSnapshot.clear();
    uiSnapshot.reserve (tracks.size());
    for (const auto& t : tracks)
        uiSnapshot.push_back ({t.id, t.peaks, t.missing});
}

// An empty id restarts all tracks.
void AudioDeckNode::retriggerTrack (const juce::String& trackId)
{
    const juce::ScopedLock sl (deckLock);
    for (auto& t : tracks)
    {
        if (trackId.isNotEmpty() && t.id != trackId)
            continue;
        const double n = t.length();
        // With 1000 samples and a region of 0.1 to 0.9, forward playback starts at 100 and
        // reversed at 899. The reversed case treats a very short region as at least 32 samples
        // long.
        if (n > 1)
            t.position = t.reversed ? std::max (t.endNorm * n, t.startNorm * n + 32.0) - 1.0 : t.startNorm * n;
        else
            t.position = 0.0;
        t.finished = false;
        t.warpReady = false;
        for (auto& g : t.grains)
            g.active = false;
    }
}

void AudioDeckNode::scrubTrack (const juce::String& trackId, float value)
{
    const juce::ScopedLock sl (deckLock);
    auto* t = findTrack (trackId);
    if (t == nullptr || t->length() <= 1)
        return;
    t->finished = false;
    t->warpReady = false;
    // The value spans the whole file, not the start/end region. The 0.999 limit keeps the position
    // inside the audio: of 1000 samples, a value of 1 gives 999.
    t->position = t->length() * juce::jlimit (0.0, 0.999, (double) value);
}

bool AudioDeckNode::loadTrackFromPath (const juce::String& trackId, const juce::File& file,
                                       juce::AudioFormatManager& formats, const juce::String& reference)
{
    // The key is stored as the track's filePath and compared by isTrackLoaded, so the caller's
    // reference takes precedence over the full path.
    const auto key = reference.isNotEmpty() ? reference : file.getFullPathName();
    if (!key.startsWith ("factory:"))
        return loadTrackFromReader (std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file)), trackId,
                                    file.getFileName(), key);

    auto& cache = deckFileCache();
    DeckFileCacheEntry entry;
    {
        const std::lock_guard<std::mutex> lock (cache.mutex);
        // The copied entry holds its own reference to the buffer, so it stays valid once the mutex
        // is released.
        if (const auto it = cache.entries.find (key); it != cache.entries.end() && it->second.audio != nullptr)
            entry = it->second;
    }
    if (entry.audio == nullptr)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr || reader->lengthInSamples <= 0)
            return false;
        // The minimum is taken in 64 bits before narrowing, so a very long file cannot overflow
        // the int.
        const int count = (int) std::min<juce::int64> (reader->lengthInSamples, maxFactoryFileSamples);
        auto audio = readStereo (*reader, count);
        if (audio == nullptr)
            return false; // not cached, so a later attempt reads the file again
        entry.rate = reader->sampleRate > 1000.0 ? reader->sampleRate : 44100.0;
        // Must precede the move below, which leaves `audio` empty.
        computePeaks (audio.get(), entry.peaks);
        entry.audio = std::move (audio);
        const std::lock_guard<std::mutex> lock (cache.mutex);
        // Stored before the track is looked up, so the decoded file serves later loads even if
        // this track is gone. Two loads at once may both read the file; the later store then
        // replaces the earlier.
        cache.entries[key] = entry;
    }

    // The cache mutex is already released here, so the two locks are not held together and cannot
    // deadlock.
    const juce::ScopedLock sl (deckLock);
    auto* t = findTrack (trackId);
    if (t == nullptr)
        return false;
    t->audio = entry.audio;
    t->audioRate = entry.rate;
    t->peaks = entry.peaks;
    t->filePath = key;
    t->position = t->startNorm * (double) t->length();
    resetForNewAudio (*t);
    return true;
}

bool AudioDeckNode::loadTrackFromReader (std::unique_ptr<juce::AudioFormatReader> reader, const juce::String& trackId,
                                         const juce::String& trackName, const juce::String& path)
{
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return false;
    const double rate = reader->sampleRate > 1000.0 ? reader->sampleRate : sampleRate;
    // Worked out as a double and capped at the int range, because JUCE buffers count samples in
    // int.
    const double longest = std::min (std::round (rate * maxFileSeconds), (double) std::numeric_limits<int>::max());
    const int count = (int) std::min<juce::int64> ((juce::int64) longest, reader->lengthInSamples);
    if (count <= 1)
        return false;
    auto audio = readStereo (*reader, count);
    // Lets go of the reader and its source before waiting for the deck lock.
    reader.reset();
    if (audio == nullptr)
        return false;
    return installTrackAudio (trackId, std::move (audio), rate, trackName, &path);
}

// The common last step of loads from readers and buffers. A null path keeps the track's filePath,
// while a pointer to an empty string clears it, so audio loaded from memory no longer counts as
// the old file.
bool AudioDeckNode::installTrackAudio (const juce::String& trackId, SampleBuffer audio, double rate,
                                       const juce::String& trackName, const juce::String* path)
{
    std::array<float, DeckTrack::numPeaks> peaks{};
    computePeaks (audio.get(), peaks);

    const juce::ScopedLock sl (deckLock);
    auto* t = findTrack (trackId);
    if (t == nullptr)
        return false; // the buffer goes with `audio`, off the audio thread
    t->audio = std::move (audio);
    t->audioRate = rate;
    t->name = trackName;
    if (path != nullptr)
        t->filePath = *path;
    t->position = 0.0;
    t->peaks = peaks;
    resetForNewAudio (*t);
    return true;
}

bool AudioDeckNode::loadTrackFromMemory (const juce::String& trackId, const juce::MemoryBlock& data,
                                         const juce::String& fileName, juce::AudioFormatManager& formats)
{
    if (data.getSize() < 32)
        return false;
    auto stream = std::make_unique<juce::MemoryInputStream> (data, true); // its own copy of the bytes
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::move (stream)));
    return loadTrackFromReader (std::move (reader), trackId,
                                fileName.isNotEmpty() ? fileName : juce::String ("Sample.wav"), {});
}

bool AudioDeckNode::loadTrackFromBuffer (const juce::String& trackId, const juce::AudioBuffer<float>& source,
                                         double rate, const juce::String& trackName)
{
    const int n = source.getNumSamples();
    if (n < 2 || source.getNumChannels() < 1)
        return false;
    std::shared_ptr<juce::AudioBuffer<float>> audio;
    try
    {
        audio = std::make_shared<juce::AudioBuffer<float>> (2, n);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // A source flagged as cleared is silent, so zeroing replaces the copy. One of the two branches
    // has to run, as the new buffer starts uninitialised.
    if (source.hasBeenCleared())
        audio->clear();
    else
    {
        audio->copyFrom (0, 0, source, 0, 0, n);
        audio->copyFrom (1, 0, source, source.getNumChannels() > 1 ? 1 : 0, 0, n);
    }
    return installTrackAudio (trackId, std::move (audio), rate > 1000.0 ? rate : sampleRate, trackName, nullptr);
}

bool AudioDeckNode::isTrackLoaded (const DeckTrackDesc& track, const juce::String& path)
{
    if (path.isEmpty())
        return false;
    const juce::ScopedLock sl (deckLock);
    const auto* t = findTrack (track.id);
    // The path alone is not enough: a track can keep its filePath while holding no audio.
    return t != nullptr && t->filePath == path && t->audio != nullptr;
}

// Copies the track state under the lock; the audio buffers are shared with the deck, not
// duplicated.
std::vector<DeckTrack> AudioDeckNode::tracksSnapshot()
{
    const juce::ScopedLock sl (deckLock);
    return tracks;
}

void AudioDeckNode::computePeaks (const juce::AudioBuffer<float>* audio, std::array<float, DeckTrack::numPeaks>& peaks)
{
    peaks.fill (0.0f);
    if (audio == nullptr || audio->getNumChannels() < 1 || audio->getNumSamples() < 1)
        return;
    const auto n = (juce::int64) audio->getNumSamples();
    const float* left = audio->getReadPointer (0);
    const float* right = audio->getReadPointer (audio->getNumChannels() > 1 ? 1 : 0);
    constexpr juce::int64 bins = DeckTrack::numPeaks;

    float loudest = 0.0f;
    for (juce::int64 b = 0; b < bins; ++b)
    {
        const juce::int64 start = n * b / bins;
        // With fewer samples than bins, start and end would coincide; the extra sample gives such
        // a bin one value to read, shared with its neighbours.
        const juce::int64 end = std::min (n, std::max (n * (b + 1) / bins, start + 1));
        const juce::int64 range = end - start;
        // Thins out long bins: 1000 samples give a step of 3 and 334 reads, while bins under 512
        // samples are read in full.
        const juce::int64 step = range / 256 >= 2 ? range / 256 : 1;
        float bin = 0.0f;
        for (juce::int64 i = start; i < end; i += step)
            bin = std::max (bin, std::max (std::abs (left[i]), std::abs (right[i])));
        peaks[(size_t) b] = bin;
        loudest = std::max (loudest, bin);
    }
    // Scales the loudest bin to 0.94 with a gain of at most 12: 0.5 is raised by 1.88, but 0.05
    // reaches just 0.6. Near-silent audio is not scaled, and the threshold below, tested before
    // scaling, turns its bins to 0.
    const float scale = loudest > 0.0001f ? std::min (0.94f / loudest, 12.0f) : 1.0f;
    for (auto& p : peaks)
        p = p > 0.0003f ? std::min (p * scale, 1.0f) : 0.0f;
}

// Reads the snapshot without deckLock, so it must run on the message thread that rebuilds it.
// Playheads and grains come from atomics.
juce::var AudioDeckNode::getDeckUiState() const
{
    auto* state = new juce::DynamicObject();
    for (size_t i = 0; i < uiSnapshot.size(); ++i)
    {
        const auto& entry = uiSnapshot[i];
        auto* track = new juce::DynamicObject();
        const bool live = i < (size_t) maxLiveTracks;
        track->setProperty ("playhead", live ? juce::jlimit (0.0f, 1.0f, playheadTelemetry[i].load()) : 0.0f);
        juce::Array<juce::var> peaks;
        peaks.ensureStorageAllocated (DeckTrack::numPeaks);
        for (float p : entry.peaks)
            peaks.add (p);
        track->setProperty ("peaks", peaks);
        if (entry.missing)
            track->setProperty ("missing", true);
        if (live)
        {
            juce::Array<juce::var> grains;
            for (const auto& g : grainTelemetry[i])
                if (const float v = g.load(); v >= 0.0f)
                    grains.add (v);
            if (!grains.isEmpty())
                track->setProperty ("grains", grains);
        }
        // The id becomes a juce::Identifier, which must not be empty, hence the placeholder.
        state->setProperty (entry.id.isNotEmpty() ? entry.id : juce::String ("_"), juce::var (track));
    }
    return juce::var (state);
}

void AudioDeckNode::writeTelemetry (TelemetrySections& out, const juce::Identifier& id) const
{
    KavelNodeBase::writeTelemetry (out, id);
    out.decks->setProperty (id, getDeckUiState());
}

} // namespace tolva::kavel
