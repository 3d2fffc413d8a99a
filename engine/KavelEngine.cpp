/*
 * Runs the patch's processing graph on two routes. In the standalone program the audio device
 * calls the graph through a player; inside a host each block enters through processHostBlock,
 * which copies the host's tempo and position into the shared transport, fits the channel count to
 * stereo and splits blocks that are too long. The graph calls back into the engine with its master
 * output and to advance the clock, which stands aside while a host's transport is playing. The
 * graph, scratch buffers and stored rate and size must agree, so the constructor and
 * setAudioConfig set them together.
 */
#include "engine/KavelEngine.h"
#include "engine/UserFolders.h"

#include "harmony/LumoHarmonyNode.h"
#include "modules/LiveMidiInjectorNode.h"
#include "platform/InputLimits.h"

namespace tolva::kavel
{

KavelEngine::KavelEngine (bool hosted, bool fx) : hostedInPlugin (hosted), effectMode (fx)
{
    audioFormats.registerBasicFormats();
    graphBuilder.setHostedNodes (&hostedPlugins);
    graphBuilder.masterTap = [this] (const float* l, const float* r, int n) { onMasterBlock (l, r, n); };
    // Scanning belongs to the standalone program: a scan inside a host would blacklist every
    // plug-in in the shared catalogue.
    hostManager.scanningAllowed = !hostedInPlugin;

    // Inside a host these defaults stand until setAudioConfig brings the real configuration; in
    // the standalone program the opened device replaces them below.
    double rate = 48000.0;
    int size = 512;

    if (!hostedInPlugin)
    {
        std::unique_ptr<juce::XmlElement> saved;
        const auto settingsFile = getAudioSettingsFile();
        if (settingsFile.existsAsFile())
            saved = input_limits::parseXmlFile (settingsFile);

        // The saved device is tried first, with fallback to a default one. If that fails or leaves
        // no device, the second attempt drops the saved settings and asks for outputs only, so a
        // machine without a usable input can still play.
        auto error = deviceManager.initialise (2, 2, saved.get(), true);
        if (error.isNotEmpty() || deviceManager.getCurrentAudioDevice() == nullptr)
            deviceManager.initialise (0, 2, nullptr, true);

        if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && saved == nullptr)
        {
            // Without loaded settings, a buffer size within 256 to 2048 is kept and one outside is
            // replaced: 128 or 4096 becomes 512, while 1024 stays.
            const int current = device->getCurrentBufferSizeSamples();
            if (current < 256 || current > 2048)
            {
                auto setup = deviceManager.getAudioDeviceSetup();
                setup.bufferSize = 512;
                // The true marks this set-up as a chosen one, so createStateXml includes it and a
                // later start that loads the file skips this adjustment.
                deviceManager.setAudioDeviceSetup (setup, true);
            }
        }

        deviceManager.addChangeListener (this);
        // Covers the inputs present at start-up; their messages arrive at
        // handleIncomingMidiMessage on a MIDI thread.
        for (const auto& input : juce::MidiInput::getAvailableDevices())
        {
            deviceManager.setMidiInputDeviceEnabled (input.identifier, true);
            deviceManager.addMidiInputDeviceCallback (input.identifier, this);
        }

        if (auto* device = deviceManager.getCurrentAudioDevice())
        {
            rate = device->getCurrentSampleRate() > 0.0 ? device->getCurrentSampleRate() : 48000.0;
            size = device->getCurrentBufferSizeSamples() > 0 ? device->getCurrentBufferSizeSamples() : 512;
        }
    }

    sampleRate.store (rate);
    blockSize.store (size);
    recorder.setRate (rate);
    preparedBlockSize = size;
    monoScratch.setSize (2, size);
    // Reserves room for events up front, since both buffers are refilled on the audio thread.
    chunkMidi.ensureSize (8192);
    chunkMidiOut.ensureSize (8192);

    auto& graph = graphBuilder.getGraph();
    graph.setPlayHead (&playHead);
    graph.setPlayConfigDetails (2, 2, rate, size);
    graph.prepareToPlay (rate, size);

    // The clock is driven from inside the graph, so it moves by the length the graph is given: a
    // block run in chunks advances it chunk by chunk.
    graphBuilder.addFixedNodes ([this] (int numSamples, double r) { advanceTransportClock (numSamples, r); });

    if (!hostedInPlugin)
    {
        // Connected last, so the device's first callback finds the graph prepared and its fixed
        // nodes in place.
        audioPlayer.setProcessor (&graph);
        deviceManager.addAudioCallback (&audioPlayer);
    }
}

KavelEngine::~KavelEngine()
{
    // Device and MIDI callbacks run on other threads, so they are detached before the parts they
    // use are taken down.
    if (!hostedInPlugin)
    {
        deviceManager.removeChangeListener (this);
        for (const auto& input : juce::MidiInput::getAvailableDevices())
            deviceManager.removeMidiInputDeviceCallback (input.identifier, this);
        deviceManager.removeAudioCallback (&audioPlayer);
        audioPlayer.setProcessor (nullptr);
    }

    // Watchers go before the instances they listen to, editors before their processors.
    pluginLearn.unwatchAll();
    hostManager.closeAllEditors();
    midiRouter.setRoutes ({});
    graphBuilder.clear();
}

void KavelEngine::advanceTransportClock (int numSamples, double rate)
{
    if (hostedInPlugin && hostTransportPlaying)
        return;
    if (rate <= 0.0)
        return;
    // Stored before the playing check, so the play head's rate stays current while the transport
    // is stopped.
    playHead.sampleRate.store (rate);
    if (!transport.playing.load())
        return;

    // Publishes the position at the start of this block and then moves the play head to the start
    // of the next. At 120 bpm and 48000 Hz, 512 samples add 120 / 60 * 512 / 48000, about 0.0213
    // beats. Tempos under 40 count as 40.
    const double bpm = transport.bpm.load();
    const double start = playHead.ppqPosition.load();
    transport.beatPosition.store (start);
    playHead.samplePosition.fetch_add (numSamples);
    playHead.ppqPosition.store (start + std::max (bpm, 40.0) / 60.0 * (double) numSamples / rate);
}

void KavelEngine::setAudioConfig (double rate, int size)
{
    // A rate of 1000 or less, or a size below 1, falls back to the default. The size must stay
    // positive because the chunk loops step by it.
    rate = rate > 1000.0 ? rate : 48000.0;
    size = size >= 1 ? size : 512;
    sampleRate.store (rate);
    blockSize.store (size);

    recorder.setRate (rate);

    preparedBlockSize = size;
    // The last argument keeps the existing memory when it is large enough; old samples are not
    // preserved.
    monoScratch.setSize (2, size, false, false, true);

    auto& graph = graphBuilder.getGraph();
    graph.setPlayConfigDetails (2, 2, rate, size);
    graph.prepareToPlay (rate, size);
    // The host does not process while it prepares: hosted instances do their first-block set-up now.
    hostedPlugins.warmUpAll();
}

void KavelEngine::releaseResources()
{
    graphBuilder.getGraph().releaseResources();
}

double KavelEngine::getSampleRate() const
{
    // An open device is the authority in the standalone program; the stored value answers inside a
    // host and whenever the device reports no usable rate.
    if (!hostedInPlugin)
        if (auto* device = deviceManager.getCurrentAudioDevice();
            device != nullptr && device->getCurrentSampleRate() > 0.0)
            return device->getCurrentSampleRate();
    return sampleRate.load();
}

int KavelEngine::getBlockSize() const
{
    if (!hostedInPlugin)
        if (auto* device = deviceManager.getCurrentAudioDevice();
            device != nullptr && device->getCurrentBufferSizeSamples() > 0)
            return device->getCurrentBufferSizeSamples();
    return blockSize.load();
}

void KavelEngine::processGraphStereo (juce::AudioBuffer<float>& stereo, juce::MidiBuffer& midi)
{
    const int n = stereo.getNumSamples();
    auto& graph = graphBuilder.getGraph();
    if (n <= preparedBlockSize)
    {
        graph.processBlock (stereo, midi);
        return;
    }

    // A host block longer than prepared: run the graph in prepared-size chunks.
    chunkMidiOut.clear();
    // With 512 prepared, 1200 samples run as 512, 512 and 176. Each view points into the caller's
    // memory, so the output lands in place without copying back.
    for (int start = 0; start < n; start += preparedBlockSize)
    {
        const int length = std::min (preparedBlockSize, n - start);
        float* channels[2] = {stereo.getWritePointer (0) + start, stereo.getWritePointer (1) + start};
        juce::AudioBuffer<float> view (channels, 2, length);
        chunkMidi.clear();
        // Event times are made relative to the chunk and shifted back afterwards: an event at 600
        // is at 88 in the chunk starting at 512. The graph replaces chunkMidi with its own output,
        // which is why results gather in a separate buffer.
        chunkMidi.addEvents (midi, start, length, -start);
        graph.processBlock (view, chunkMidi);
        chunkMidiOut.addEvents (chunkMidi, 0, length, start);
    }
    midi.clear();
    midi.addEvents (chunkMidiOut, 0, -1, 0);
}

void KavelEngine::processHostBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                    juce::AudioPlayHead* hostPlayHead)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    if (n < 1)
        return;

    const double startMs = juce::Time::getMillisecondCounterHiRes();

    if (hostPlayHead != nullptr)
    {
        if (const auto position = hostPlayHead->getPosition())
        {
            // Tempos outside 30 to 300 are ignored and the last one stays; the rest are clamped to
            // 45 to 240, so 35 becomes 45 and 20 changes nothing.
            if (const auto bpm = position->getBpm(); bpm.hasValue() && *bpm >= 30.0 && *bpm <= 300.0)
                transport.bpm.store (juce::jlimit (45.0, 240.0, *bpm));

            const bool hostPlaying = position->getIsPlaying();
            // Only a change in the host's state starts or stops the transport, so the engine's own
            // play and stop hold between host changes.
            if (hostPlaying && !hostTransportPlaying)
                transport.playing.store (true);
            else if (!hostPlaying && hostTransportPlaying)
                transport.playing.store (false);
            hostTransportPlaying = hostPlaying;

            if (hostPlaying)
                if (const auto ppq = position->getPpqPosition(); ppq.hasValue())
                {
                    const double rate = sampleRate.load();
                    if (rate > 0.0)
                        playHead.sampleRate.store (rate);
                    // Hosts may report negative positions during a count-in or pre-roll; these are
                    // held at zero.
                    const double clamped = std::max (*ppq, 0.0);
                    playHead.ppqPosition.store (clamped);
                    transport.beatPosition.store (clamped);
                    const auto samples = position->getTimeInSamples();
                    playHead.samplePosition.store (std::max<int64_t> (samples.hasValue() ? *samples : 0, 0));
                }
        }
    }

    if (!midi.isEmpty())
        midiRouter.routeHostMidi (midi);

    const int channels = buffer.getNumChannels();
    if (channels == 2)
    {
        processGraphStereo (buffer, midi);
    }
    else if (channels > 2)
    {
        // The graph works on the first two channels in place; the others are silenced so no input
        // passes through them.
        float* pointers[2] = {buffer.getWritePointer (0), buffer.getWritePointer (1)};
        juce::AudioBuffer<float> view (pointers, 2, n);
        processGraphStereo (view, midi);
        for (int ch = 2; ch < channels; ++ch)
            buffer.clear (ch, 0, n);
    }
    else if (channels == 1)
    {
        // The mono scratch is sized in setAudioConfig; longer blocks go through it piece by piece.
        const int capacity = monoScratch.getNumSamples();
        float* host = buffer.getWritePointer (0);
        const bool hostClear = buffer.hasBeenCleared();
        chunkMidiOut.clear();
        for (int start = 0; start < n && capacity > 0; start += capacity)
        {
            const int length = std::min (capacity, n - start);
            float* pointers[2] = {monoScratch.getWritePointer (0), monoScratch.getWritePointer (1)};
            juce::AudioBuffer<float> stereo (pointers, 2, length);
            if (hostClear)
                stereo.clear();
            else
                for (int ch = 0; ch < 2; ++ch)
                    stereo.copyFrom (ch, 0, host + start, length);

            chunkMidi.clear();
            chunkMidi.addEvents (midi, start, length, -start);
            graphBuilder.getGraph().processBlock (stereo, chunkMidi);
            chunkMidiOut.addEvents (chunkMidi, 0, length, start);

            const float* l = stereo.getReadPointer (0);
            const float* r = stereo.getReadPointer (1);
            // Averaging the sides keeps the mono result within the louder side's level: 0.8 and
            // 0.4 give 0.6.
            for (int i = 0; i < length; ++i)
                host[start + i] = 0.5f * l[i] + 0.5f * r[i];
        }
        midi.clear();
        midi.addEvents (chunkMidiOut, 0, -1, 0);
    }

    const double elapsed = juce::Time::getMillisecondCounterHiRes() - startMs;
    // Load is the time spent as a share of the block's duration: 2 ms for 512 samples at 48000 Hz,
    // which last 10.67 ms, is 18.75 percent. The 8000 floor prevents a division by zero. Smoothing
    // lets a new reading count for 15 percent, so from zero that block shows about 2.8.
    const double blockMs = (double) n / std::max (sampleRate.load(), 8000.0) * 1000.0;
    const double load = juce::jlimit (0.0, 100.0, elapsed / blockMs * 100.0);
    cpuLoad.store (cpuLoad.load() * 0.85 + load * 0.15);
}

juce::File KavelEngine::getAudioSettingsFile() const
{
    return userDataFolder (true).getChildFile ("AudioSettings.xml");
}

void KavelEngine::saveAudioSettings()
{
    // createStateXml returns null when no settings have been explicitly chosen; the file is then
    // left as it is.
    if (auto state = deviceManager.createStateXml())
        getAudioSettingsFile().replaceWithText (state->toString());
}

void KavelEngine::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager)
        saveAudioSettings();
}

LumoHarmonyNode* KavelEngine::getHarmonyNode() const
{
    return graphBuilder.getHarmonyNode();
}

juce::AudioProcessor* KavelEngine::attachMidiProbe (const juce::AudioProcessorGraph::Node& source,
                                                    std::unique_ptr<juce::AudioProcessor> probe)
{
    auto& graph = graphBuilder.getGraph();
    auto node = graph.addNode (std::move (probe));
    if (node == nullptr)
        return nullptr;
    // This special channel index makes the connection carry MIDI instead of audio. The graph owns
    // the probe, so the returned pointer must not be deleted.
    const int midi = juce::AudioProcessorGraph::midiChannelIndex;
    graph.addConnection ({{source.nodeID, midi}, {node->nodeID, midi}});
    return node->getProcessor();
}

void KavelEngine::forgetHarmonyNodeForTests()
{
    graphBuilder.forgetHarmonyNode();
}

} // namespace tolva::kavel
