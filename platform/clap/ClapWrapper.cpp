/*
 * Presents a JUCE AudioProcessor to a CLAP host: C callbacks on one side, juce::AudioProcessor
 * calls on the other. The entry hands out a factory, the factory makes a ClapPlugin, and init()
 * then builds the processor, its parameter table and its port map, on which the later calls rely.
 * In a block, host events become parameter values and MIDI, audio goes through a scratch buffer
 * into processBlock, and samples, parameter changes and MIDI go back out. Changes the processor
 * reports wait as atomic bits in ParamEntry until a block or a flush collects them.
 */
#include "ClapWrapper.h"

#include "ClapExtensions.h"
#include "ClapIdentity.h" // generated per plug-in by kavel_add_clap
#include "ClapMessageLoop.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin-factory.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <vector>

namespace tolva::kavel
{

namespace
{
constexpr size_t midiBufferBytes = 64 * 1024; // about 7000 short events per block
constexpr int maxChannels = 32;               // what a juce::AudioBuffer refers to without allocating
constexpr size_t stateReadChunk = 64 * 1024;

const clap_plugin_descriptor_t descriptor = {
    CLAP_VERSION_INIT,      clap_identity::id,          clap_identity::name,     clap_identity::vendor, "", "", "",
    clap_identity::version, clap_identity::description, clap_identity::features,
};

// Copies a name into one of CLAP's fixed-size arrays, cutting it to fit. The size must be at least
// 1, since the last byte is set to zero whatever the length of the text.
void copyName (char* dest, size_t size, const juce::String& text)
{
    text.copyToUTF8 (dest, size);
    dest[size - 1] = 0;
}

// Host transport, as JUCE's play head; written and read on the audio thread only.
class ClapPlayHead final : public juce::AudioPlayHead
{
public:
    // An empty result tells the processor that the host gave no transport for this block, which is
    // not the same as a stopped transport at position zero.
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!known)
            return {};
        return info;
    }

    void update (const clap_event_transport_t* t, double sampleRate)
    {
        known = t != nullptr;
        if (!known)
            return;
        // Starts from an empty record, so a tempo or position that the host stops sending does not
        // linger from an earlier block. The optional fields are then filled only when their flag
        // is set.
        info = {};
        // CLAP sends beats as fixed-point integers: a raw value of three and a half times the
        // factor becomes 3.5.
        const auto beats = [] (clap_beattime b) { return (double) b / (double) CLAP_BEATTIME_FACTOR; };
        if (t->flags & CLAP_TRANSPORT_HAS_TEMPO)
            info.setBpm (t->tempo);
        if (t->flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE)
            info.setTimeSignature (TimeSignature{t->tsig_num, t->tsig_denom});
        if (t->flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE)
        {
            info.setPpqPosition (beats (t->song_pos_beats));
            info.setPpqPositionOfLastBarStart (beats (t->bar_start));
            info.setBarCount (t->bar_number);
            info.setLoopPoints (LoopPoints{beats (t->loop_start_beats), beats (t->loop_end_beats)});
        }
        if (t->flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE)
        {
            const double seconds = (double) t->song_pos_seconds / (double) CLAP_SECTIME_FACTOR;
            info.setTimeInSeconds (seconds);
            // The sample position is worked out from the seconds: 1.5 s at 44100 Hz gives 66150.
            // Rounding keeps a product that falls just under a whole number from losing a sample.
            info.setTimeInSamples ((int64_t) std::llround (seconds * sampleRate));
        }
        info.setIsPlaying ((t->flags & CLAP_TRANSPORT_IS_PLAYING) != 0);
        info.setIsRecording ((t->flags & CLAP_TRANSPORT_IS_RECORDING) != 0);
        info.setIsLooping ((t->flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0);
    }

    void forget() { known = false; }

private:
    PositionInfo info;
    bool known = false;
};

// One host parameter: the JUCE parameter and what is waiting to go out to the host.
struct ParamEntry
{
    // Bits that markPending sets from any thread and writeParamEvents takes together. As they are
    // bits and not a queue, repeats merge: three value changes before the next block go out as one
    // event with the latest value.
    enum Pending : uint32_t
    {
        gestureBegin = 1,
        valueChanged = 2,
        gestureEnd = 4
    };

    juce::AudioProcessorParameter* param = nullptr;
    clap_id id = CLAP_INVALID_ID;
    int steps = 0; // 0: continuous, else the number of discrete values
    std::atomic<uint32_t> pending{0};
    std::atomic<float> pendingValue{0.0f}; // normalised

    // A stepped parameter uses whole numbers as plain values. With 5 steps, 0.6 becomes round (0.6
    // * 4) = 2, and toNormalised turns 2 back into 0.5. A continuous one uses 0..1 on both sides.
    // The test for more than one step also keeps toNormalised from dividing by zero.
    double toPlain (float normalised) const
    {
        return steps > 1 ? std::round (normalised * (steps - 1)) : (double) normalised;
    }
    float toNormalised (double plain) const { return steps > 1 ? (float) (plain / (steps - 1)) : (float) plain; }
    double maxPlain() const { return steps > 1 ? steps - 1 : 1.0; }
};

struct Port
{
    int bus = 0;
    int channels = 0;
    juce::String name;
};

// Where one channel of JUCE's process buffer is found among the host's ports; its index in
// inRoutes or outRoutes is the buffer channel.
struct ChannelRoute
{
    uint32_t port = 0;
    uint32_t channel = 0;
};

class ClapPlugin final : private juce::AudioProcessorListener, private juce::ComponentListener
{
public:
    // Only fills in the C table; the host is not asked for anything until init(). The lambdas
    // capture nothing, as they must to become plain function pointers, and find the instance
    // through plugin_data.
    ClapPlugin (const clap_host_t* h) : host (h)
    {
        plugin.desc = &descriptor;
        plugin.plugin_data = this;
        plugin.init = [] (const clap_plugin_t* p) { return self (p).guarded (false, [&] { return self (p).init(); }); };
        plugin.destroy = [] (const clap_plugin_t* p) { delete &self (p); };
        plugin.activate = [] (const clap_plugin_t* p, double sr, uint32_t minFrames, uint32_t maxFramesIn)
        { return self (p).guarded (false, [&] { return self (p).activate (sr, minFrames, maxFramesIn); }); };
        plugin.deactivate = [] (const clap_plugin_t* p)
        { self (p).guarded (0, [&] { return self (p).deactivate(); }); };
        plugin.start_processing = [] (const clap_plugin_t*) { return true; };
        plugin.stop_processing = [] (const clap_plugin_t*) {};
        // The comma expression gives a void call the int that guarded() has to return. The test
        // covers a call made while there is no processor.
        plugin.reset = [] (const clap_plugin_t* p)
        { self (p).guarded (0, [&] { return self (p).processor ? (self (p).processor->reset(), 0) : 0; }); };
        plugin.process = [] (const clap_plugin_t* p, const clap_process_t* pr) {
            return self (p).guarded ((clap_process_status) CLAP_PROCESS_ERROR,
                                     [&] { return self (p).processAudio (*pr); });
        };
        plugin.get_extension = [] (const clap_plugin_t* p, const char* id)
        { return self (p).guarded ((const void*) nullptr, [&] { return self (p).extension (id); }); };
        plugin.on_main_thread = [] (const clap_plugin_t* p)
        { self (p).guarded (0, [&] { return self (p).loop ? (self (p).loop->onMainThread(), 0) : 0; }); };
    }

    // Teardown also runs after an init() that failed halfway, which is why its steps check what
    // exists. The guard keeps an exception from leaving the destructor.
    ~ClapPlugin() override
    {
        guarded (0, [this] { return teardown(); });
    }

    const clap_plugin_t* clapPlugin() const { return &plugin; }

private:
    // --- lifecycle (main thread) ---

    // With our fallback thread as JUCE's message thread, the processor's message work (timers, a graph's async
    // rebuilds) runs there while the host creates, prepares and destroys it on its main thread: those steps hold
    // JUCE's message lock so the two never overlap.
    template <typename Fn> void withMessageLock (Fn&& fn)
    {
        if (loop != nullptr && !loop->hostDrivesMessages())
        {
            const juce::MessageManagerLock lock;
            fn();
        }
        else
            fn();
    }

    bool init()
    {
        hostParams = static_cast<const clap_host_params_t*> (host->get_extension (host, CLAP_EXT_PARAMS));
        hostLatency = static_cast<const clap_host_latency_t*> (host->get_extension (host, CLAP_EXT_LATENCY));
        hostGui = static_cast<const clap_host_gui_t*> (host->get_extension (host, CLAP_EXT_GUI));

        // The loop comes before the processor because it brings JUCE up, and a processor may start
        // timers or post messages while it is being built.
        loop = std::make_unique<ClapMessageLoop> (host);
        withMessageLock ([this] { processor.reset (createPluginFilter()); });
        if (processor == nullptr)
            return false;

        if (!buildParams() || !buildPorts())
            return false;
        // Listening starts last, because the callbacks index params, which must be complete by
        // then. The flag tells teardown whether there is a listener to remove.
        processor->addListener (this);
        listening = true;
        return true;
    }

    // Takes things down in the reverse order of their making. The editor refers to the processor,
    // so it goes first; resources are released while the processor still exists; the loop outlives
    // the processor, since withMessageLock asks it who runs the messages.
    int teardown()
    {
        if (editor != nullptr)
            destroyEditor();
        if (active)
            deactivate();
        if (processor != nullptr && listening)
            processor->removeListener (this);
        withMessageLock ([this] { processor.reset(); });
        loop.reset(); // may shut JUCE down: last
        return 0;
    }

    // Makes one entry per JUCE parameter and keeps JUCE's order, because the listener callbacks
    // and the host's enumeration both address params by that index. byId holds the same entries
    // sorted by CLAP id, for findParam.
    bool buildParams()
    {
        const auto& all = processor->getParameters();
        params.clear();
        for (int i = 0; i < all.size(); ++i)
        {
            auto entry = std::make_unique<ParamEntry>();
            auto* p = all.getUnchecked (i);
            entry->param = p;
            // A parameter with a string ID gets a CLAP id derived from that string, whatever its
            // place in the list. One without falls back to its index, so moving it changes the id
            // that a host may have stored with its automation.
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                entry->id = clapParamIdFor (withId->getParameterID().toStdString());
            else
                entry->id = (clap_id) i;
            const int steps = p->getNumSteps();
            // JUCE gives a parameter that sets no step count a very large default, which is
            // treated here as continuous. A toggle with 2 steps gets the plain values 0 and 1; a
            // discrete parameter with a single step also counts as continuous.
            if ((p->isDiscrete() || p->isBoolean()) && steps >= 2
                && steps < juce::AudioProcessor::getDefaultNumParameterSteps())
                entry->steps = steps;
            params.push_back (std::move (entry));
        }
        byId.clear();
        for (auto& e : params)
            byId.push_back (e.get());
        std::sort (byId.begin(), byId.end(), [] (auto* a, auto* b) { return a->id < b->id; });
        // After the sort equal ids lie side by side, so comparing neighbours is enough to find a
        // duplicate. A duplicate makes init() fail.
        for (size_t i = 1; i < byId.size(); ++i)
            if (byId[i]->id == byId[i - 1]->id)
                return false; // two parameter IDs share a CLAP id: the host could not tell them apart
        return true;
    }

    // Maps each channel of JUCE's buffer to a port and a channel within it. A stereo input with a
    // mono side-chain gives the routes (0,0), (0,1) and (1,0). With a stereo output totalChannels
    // is then max (3, 2) = 3, because JUCE uses one buffer for inputs and outputs.
    bool buildPorts()
    {
        for (bool isInput : {true, false})
        {
            auto& ports = isInput ? inPorts : outPorts;
            auto& routes = isInput ? inRoutes : outRoutes;
            ports.clear();
            routes.assign (
                (size_t) (isInput ? processor->getTotalNumInputChannels() : processor->getTotalNumOutputChannels()),
                {});
            for (int b = 0; b < processor->getBusCount (isInput); ++b)
            {
                auto* bus = processor->getBus (isInput, b);
                const int channels = bus != nullptr ? bus->getNumberOfChannels() : 0;
                // A bus without channels gets no port, so port numbers can differ from bus
                // numbers. The routes therefore store ports.size(), the number that the port
                // pushed after the loop will have.
                if (channels == 0)
                    continue;
                for (int c = 0; c < channels; ++c)
                {
                    const int index = processor->getChannelIndexInProcessBlockBuffer (isInput, b, c);
                    if (index >= 0 && index < (int) routes.size())
                        routes[(size_t) index] = {(uint32_t) ports.size(), (uint32_t) c};
                }
                ports.push_back ({b, channels, bus->getName()});
            }
        }
        totalChannels = (int) std::max (inRoutes.size(), outRoutes.size());
        return totalChannels <= maxChannels;
    }

    bool activate (double sr, uint32_t, uint32_t maxFramesIn)
    {
        // The limit of 2^24 frames keeps the later casts to int in range. A second activate
        // without a deactivate between them is refused.
        if (active || !std::isfinite (sr) || sr <= 0.0 || maxFramesIn == 0 || maxFramesIn > (1u << 24))
            return false;
        sampleRate = sr;
        maxFrames = maxFramesIn;
        // The buffers get their full size here, so that processAudio can use them without
        // resizing. One channel is kept even for a plug-in that has no audio.
        scratch.setSize (std::max (1, totalChannels), (int) maxFrames);
        midi.clear();
        midi.ensureSize (midiBufferBytes);
        playHead.forget();
        processor->setPlayHead (&playHead);
        withMessageLock (
            [this]
            {
                // Set before prepareToPlay, so that a processor which reads its rate or block size
                // through JUCE's getters while preparing sees the new values.
                processor->setRateAndBufferSizeDetails (sampleRate, (int) maxFrames);
                processor->prepareToPlay (sampleRate, (int) maxFrames);
            });
        // Set only once prepareToPlay has returned: if it throws, guarded() answers false and
        // processAudio goes on refusing blocks.
        active = true;
        return true;
    }

    int deactivate()
    {
        if (!active)
            return 0;
        // Cleared before the release, so the plug-in counts as inactive even when releaseResources
        // throws.
        active = false;
        withMessageLock ([this] { processor->releaseResources(); });
        return 0;
    }

    // --- audio thread ---

    clap_process_status processAudio (const clap_process_t& pr)
    {
        const juce::ScopedNoDenormals noDenormals;
        const uint32_t frames = pr.frames_count;
        // The scratch buffer holds maxFrames samples per channel. A longer block would run past
        // its end, so it gets silence and an error.
        if (!active || frames > maxFrames)
        {
            clearOutputs (pr);
            return CLAP_PROCESS_ERROR;
        }
        // Recorded before processBlock, so that markPending recognises a parameter change made
        // during the block as coming from the audio thread.
        processThread.store (pthread_self());
        midi.clear();
        playHead.update (pr.transport, sampleRate);
        // Parameter values are applied here for the whole block, whatever their event time; notes
        // and MIDI keep their sample position.
        readEvents (pr.in_events, frames);

        auto* const* channels = scratch.getArrayOfWritePointers();
        // Inputs are copied before any output is touched, so an output that shares memory with an
        // input cannot overwrite it too early. An input channel that the host leaves out is filled
        // with silence.
        for (size_t j = 0; j < inRoutes.size(); ++j)
        {
            const auto r = inRoutes[j];
            const float* src = nullptr;
            if (r.port < pr.audio_inputs_count && pr.audio_inputs[r.port].data32 != nullptr
                && r.channel < pr.audio_inputs[r.port].channel_count)
                src = pr.audio_inputs[r.port].data32[r.channel];
            if (src != nullptr)
                std::memcpy (channels[j], src, frames * sizeof (float));
            else
                std::memset (channels[j], 0, frames * sizeof (float));
        }
        // Output-only channels still hold samples of an earlier block. They are zeroed for a
        // processor that adds to its buffer or leaves a channel alone.
        for (int j = (int) inRoutes.size(); j < totalChannels; ++j)
            std::memset (channels[j], 0, frames * sizeof (float));

        // Refers to the scratch memory without copying it, but with the length of this block,
        // which may be shorter than maxFrames.
        juce::AudioBuffer<float> block (scratch.getArrayOfWritePointers(), totalChannels, (int) frames);
        {
            // JUCE's suspend lock: tried once, a busy or suspended processor gives one silent block.
            const juce::ScopedTryLock lock (processor->getCallbackLock());
            if (lock.isLocked() && !processor->isSuspended())
                processor->processBlock (block, midi);
            else
            {
                block.clear();
                midi.clear();
            }
        }

        writeOutputs (pr, frames);
        // Parameter events carry time 0 and so go first: CLAP wants the output list in time order,
        // and the MIDI buffer is then read in its own time order.
        writeParamEvents (pr.out_events);
        writeMidi (pr.out_events, frames);
        return CLAP_PROCESS_CONTINUE;
    }

    void clearOutputs (const clap_process_t& pr)
    {
        for (uint32_t p = 0; p < pr.audio_outputs_count; ++p)
        {
            auto& out = pr.audio_outputs[p];
            if (out.data32 == nullptr)
                continue;
            for (uint32_t c = 0; c < out.channel_count; ++c)
                if (out.data32[c] != nullptr)
                    std::memset (out.data32[c], 0, pr.frames_count * sizeof (float));
        }
    }

    void writeOutputs (const clap_process_t& pr, uint32_t frames)
    {
        // Silences everything first, so that a port or channel which no route reaches does not
        // keep what its memory held before.
        clearOutputs (pr);
        auto* const* channels = scratch.getArrayOfWritePointers();
        for (size_t j = 0; j < outRoutes.size(); ++j)
        {
            const auto r = outRoutes[j];
            // The host may connect fewer ports or channels than were announced. Such a route is
            // skipped and the others still get their audio.
            if (r.port >= pr.audio_outputs_count || pr.audio_outputs[r.port].data32 == nullptr
                || r.channel >= pr.audio_outputs[r.port].channel_count)
                continue;
            float* dest = pr.audio_outputs[r.port].data32[r.channel];
            if (dest == nullptr)
                continue;
            // A non-finite sample would poison the host's whole mix.
            for (uint32_t i = 0; i < frames; ++i)
                dest[i] = std::isfinite (channels[j][i]) ? channels[j][i] : 0.0f;
        }
        // A set bit would tell the host that a channel holds one constant value throughout.
        // Nothing here tests for that, so no bit is set.
        for (uint32_t p = 0; p < pr.audio_outputs_count; ++p)
            pr.audio_outputs[p].constant_mask = 0;
    }

    // Audio thread (or main thread while inactive): host events into parameters and the MIDI buffer.
    void readEvents (const clap_input_events_t* in, uint32_t frames)
    {
        if (in == nullptr || in->size == nullptr || in->get == nullptr)
            return;
        const uint32_t count = in->size (in);
        for (uint32_t i = 0; i < count; ++i)
        {
            const auto* ev = in->get (in, i);
            // Type numbers have a meaning only within their event space; an event from another
            // space could share its number with a core type.
            if (ev == nullptr || ev->space_id != CLAP_CORE_EVENT_SPACE_ID)
                continue;
            // Keeps the position inside the block: with 64 frames, an event at 64 or later lands
            // on 63. A flush passes 0 frames, for which the position is 0 and the subtraction is
            // not reached.
            const int time = frames > 0 ? (int) std::min (ev->time, frames - 1) : 0;
            switch (ev->type)
            {
            case CLAP_EVENT_PARAM_VALUE:
                // The size in the header is checked before the cast, here and in the cases below,
                // so that a shorter event is not read past its end.
                if (ev->size >= sizeof (clap_event_param_value_t))
                    applyParam (*reinterpret_cast<const clap_event_param_value_t*> (ev));
                break;
            case CLAP_EVENT_NOTE_ON:
            case CLAP_EVENT_NOTE_OFF:
            case CLAP_EVENT_NOTE_CHOKE:
                if (ev->size >= sizeof (clap_event_note_t))
                    addNote (*reinterpret_cast<const clap_event_note_t*> (ev), ev->type, time);
                break;
            case CLAP_EVENT_MIDI:
                if (ev->size >= sizeof (clap_event_midi_t))
                {
                    const auto& m = *reinterpret_cast<const clap_event_midi_t*> (ev);
                    // Takes channel messages only, with a status of 0x80 to 0xef. The length
                    // follows from the status byte: of a program change, 0xc0, just 2 of the 3
                    // data bytes are passed on.
                    if (m.port_index == 0 && m.data[0] >= 0x80 && m.data[0] < 0xf0)
                        addMidi (m.data, juce::MidiMessage::getMessageLengthFromFirstByte (m.data[0]), time);
                }
                break;
            case CLAP_EVENT_MIDI_SYSEX:
                if (ev->size >= sizeof (clap_event_midi_sysex_t))
                {
                    const auto& m = *reinterpret_cast<const clap_event_midi_sysex_t*> (ev);
                    // A system exclusive message has to start with 0xf0 and be smaller than the
                    // whole buffer. addMidi copies the bytes, so the host's pointer is not used
                    // after this call.
                    if (m.port_index == 0 && m.buffer != nullptr && m.size >= 2 && m.size < midiBufferBytes
                        && m.buffer[0] == 0xf0)
                        addMidi (m.buffer, (int) m.size, time);
                }
                break;
            default:
                break;
            }
        }
    }

    void addMidi (const uint8_t* data, int size, int time)
    {
        // The buffer was sized in activate; what does not fit is dropped rather than allocated.
        const int needed = size + (int) (sizeof (int32_t) + sizeof (uint16_t));
        // MidiBuffer stores a 4-byte position and a 2-byte length with each message. A 3-byte note
        // thus takes 9 bytes, and the 65536 bytes hold 7281 of them.
        if (midi.data.size() + needed > (int) midiBufferBytes)
            return;
        midi.addEvent (data, size, time);
    }

    void addNote (const clap_event_note_t& n, uint16_t type, int time)
    {
        // In CLAP, -1 stands for any port, and 0 is the one note port announced for input.
        if (n.port_index != 0 && n.port_index != -1)
            return;
        const bool wildcard = n.key < 0 || n.channel < 0;
        if (n.key > 127 || n.channel > 15)
            return;
        if (type == CLAP_EVENT_NOTE_ON)
        {
            // A note cannot start on an unspecified key or channel; the wildcard has a meaning
            // only for off and choke.
            if (wildcard)
                return;
            const double v = std::isfinite (n.velocity) ? n.velocity : 0.0;
            // A velocity of 0.5 gives round (63.5) = 64. The lower limit is 1 because MIDI reads a
            // note-on with velocity 0 as a note-off: 0.001 rounds to 0 and would otherwise release
            // the key.
            const uint8_t vel = (uint8_t) juce::jlimit (1, 127, (int) std::lround (v * 127.0));
            const uint8_t msg[3] = {(uint8_t) (0x90 | n.channel), (uint8_t) n.key, vel};
            addMidi (msg, 3, time);
            return;
        }
        if (wildcard)
        {
            // Off or choke for every key (and/or channel): all notes off.
            for (int ch = 0; ch < 16; ++ch)
                if (n.channel < 0 || n.channel == ch)
                {
                    const uint8_t msg[3] = {(uint8_t) (0xb0 | ch), 123, 0};
                    addMidi (msg, 3, time);
                }
            return;
        }
        // A choke becomes a note-off with velocity 0. Zero is allowed here, unlike in the note-on
        // above, because it does not change what the message means.
        const double v = std::isfinite (n.velocity) && type == CLAP_EVENT_NOTE_OFF ? n.velocity : 0.0;
        const uint8_t msg[3] = {(uint8_t) (0x80 | n.channel), (uint8_t) n.key,
                                (uint8_t) juce::jlimit (0, 127, (int) std::lround (v * 127.0))};
        addMidi (msg, 3, time);
    }

    ParamEntry* findParam (clap_id id) const
    {
        // The binary search relies on the order made in buildParams, where the duplicate test also
        // ensures that at most one entry matches.
        auto it = std::lower_bound (byId.begin(), byId.end(), id, [] (auto* e, clap_id v) { return e->id < v; });
        return it != byId.end() && (*it)->id == id ? *it : nullptr;
    }

    void applyParam (const clap_event_param_value_t& ev)
    {
        auto* e = findParam (ev.param_id);
        // An unknown id or a non-finite value changes nothing. Below, setValue is called and not
        // setValueNotifyingHost, which would send the host's own change back to it through the
        // listener.
        if (e == nullptr || !std::isfinite (ev.value))
            return;
        const double plain = juce::jlimit (0.0, e->maxPlain(), ev.value);
        e->param->setValue (juce::jlimit (0.0f, 1.0f, e->toNormalised (plain)));
    }

    void writeParamEvents (const clap_output_events_t* out)
    {
        for (auto& e : params)
        {
            // Reads and clears the bits in one step, so a change that arrives while the events are
            // written stays pending for the next call. The order below then puts the value between
            // the begin and the end of its gesture.
            const uint32_t pending = e->pending.exchange (0);
            if (pending == 0)
                continue;
            if (pending & ParamEntry::gestureBegin)
                pushGesture (out, e->id, CLAP_EVENT_PARAM_GESTURE_BEGIN);
            if (pending & ParamEntry::valueChanged)
            {
                clap_event_param_value_t ev{};
                ev.header = {sizeof (ev), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
                ev.param_id = e->id;
                // In these four fields -1 addresses the parameter as a whole, not a single note,
                // port, channel or key.
                ev.note_id = -1;
                ev.port_index = -1;
                ev.channel = -1;
                ev.key = -1;
                ev.value = e->toPlain (e->pendingValue.load());
                push (out, ev.header);
            }
            if (pending & ParamEntry::gestureEnd)
                pushGesture (out, e->id, CLAP_EVENT_PARAM_GESTURE_END);
        }
    }

    static void pushGesture (const clap_output_events_t* out, clap_id id, uint16_t type)
    {
        clap_event_param_gesture_t ev{};
        ev.header = {sizeof (ev), 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        ev.param_id = id;
        push (out, ev.header);
    }

    static void push (const clap_output_events_t* out, const clap_event_header_t& header)
    {
        if (out != nullptr && out->try_push != nullptr)
            out->try_push (out, &header);
    }

    void writeMidi (const clap_output_events_t* out, uint32_t frames)
    {
        if (!processor->producesMidi())
            return;
        for (const auto meta : midi)
        {
            // Brings a position that the processor set outside the block back into it. The inner
            // max makes the upper limit 0, not -1, for a block without frames.
            const uint32_t time = (uint32_t) juce::jlimit (0, (int) std::max (1u, frames) - 1, meta.samplePosition);
            const uint8_t* d = meta.data;
            const int size = meta.numBytes;
            if (size <= 0)
                continue;
            const uint8_t kind = d[0] & 0xf0;
            if (size == 3 && (kind == 0x90 || kind == 0x80))
            {
                clap_event_note_t ev{};
                // Notes go out as CLAP note events. A note-on with velocity 0 is MIDI's other way
                // to write a note-off and becomes one here; a velocity of 100 turns into 100 /
                // 127, about 0.79.
                const bool on = kind == 0x90 && d[2] > 0;
                ev.header = {sizeof (ev), time, CLAP_CORE_EVENT_SPACE_ID,
                             (uint16_t) (on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF), 0};
                ev.note_id = -1;
                ev.port_index = 0;
                ev.channel = (int16_t) (d[0] & 0x0f);
                ev.key = (int16_t) (d[1] & 0x7f);
                ev.velocity = (d[2] & 0x7f) / 127.0;
                push (out, ev.header);
            }
            else if (size <= 3 && d[0] >= 0x80)
            {
                // The other short messages stay raw MIDI. The braces zero the event, so the bytes
                // that a message of 1 or 2 bytes does not fill are 0.
                clap_event_midi_t ev{};
                ev.header = {sizeof (ev), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
                ev.port_index = 0;
                std::memcpy (ev.data, d, (size_t) size);
                push (out, ev.header);
            }
            else if (d[0] == 0xf0)
            {
                // The bytes stay in our MIDI buffer until the next block, as the host needs.
                clap_event_midi_sysex_t ev{};
                ev.header = {sizeof (ev), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI_SYSEX, 0};
                ev.port_index = 0;
                ev.buffer = d;
                ev.size = (uint32_t) size;
                push (out, ev.header);
            }
        }
    }

    // Audio thread while active, else main thread.
    void flushParams (const clap_input_events_t* in, const clap_output_events_t* out)
    {
        midi.clear(); // notes in a flush have no block to play in
        readEvents (in, 0);
        midi.clear();
        writeParamEvents (out);
    }

    // --- parameters seen from the processor (any thread, usually the message thread) ---

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        markPending (index, ParamEntry::valueChanged, value);
    }
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        // The negative value means that there is none, so markPending leaves pendingValue as it
        // is.
        markPending (index, ParamEntry::gestureBegin, -1.0f);
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        markPending (index, ParamEntry::gestureEnd, -1.0f);
    }

    void markPending (int index, uint32_t what, float value)
    {
        if (index < 0 || index >= (int) params.size())
            return;
        auto& e = *params[(size_t) index];
        // The value is stored before its bit is set: once writeParamEvents sees valueChanged, it
        // reads this value or a newer one.
        if (value >= 0.0f)
            e.pendingValue.store (value);
        e.pending.fetch_or (what);
        // From the audio thread the events go out at the end of this block; otherwise ask the host for a flush.
        if (!pthread_equal (pthread_self(), processThread.load()) && hostParams != nullptr
            && hostParams->request_flush != nullptr)
            hostParams->request_flush (host);
    }

    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        // Of the possible changes only the latency is passed on. One set during prepareToPlay
        // finds active still false and takes the second path, which works on JUCE's message thread
        // only.
        if (!details.latencyChanged)
            return;
        // The host takes a new latency only while deactivated; an active plug-in asks for a restart.
        if (active)
            host->request_restart (host);
        else if (hostLatency != nullptr && hostLatency->changed != nullptr
                 && juce::MessageManager::existsAndIsCurrentThread())
            hostLatency->changed (host);
    }

    // --- extensions ---

    const void* extension (const char* id)
    {
        // While there is no processor no extension is offered, because functions behind the tables
        // use it without a test of their own.
        if (id == nullptr || processor == nullptr)
            return nullptr;
        // With a string_view the comparisons below look at the text; two plain char pointers would
        // be compared by address.
        const std::string_view name (id);
        if (name == CLAP_EXT_AUDIO_PORTS)
            return &audioPortsExt;
        if (name == CLAP_EXT_NOTE_PORTS)
            return &notePortsExt;
        if (name == CLAP_EXT_PARAMS)
            return &paramsExt;
        if (name == CLAP_EXT_STATE)
            return &stateExt;
        if (name == CLAP_EXT_LATENCY)
            return &latencyExt;
        if (name == clap_ext::tailId)
            return &tailExt;
        if (name == CLAP_EXT_TIMER_SUPPORT)
            return &timerExt;
        if (name == clap_ext::posixFdSupportId)
            return &fdExt;
        if (name == CLAP_EXT_GUI && processor->hasEditor())
            return &guiExt;
        return nullptr;
    }

    uint32_t audioPortCount (bool isInput) const { return (uint32_t) (isInput ? inPorts : outPorts).size(); }

    bool audioPortInfo (uint32_t index, bool isInput, clap_audio_port_info_t* info) const
    {
        const auto& ports = isInput ? inPorts : outPorts;
        if (info == nullptr || index >= ports.size())
            return false;
        const auto& port = ports[index];
        *info = {};
        // The index can serve as the port's id because the ports are built once, in init(), and do
        // not change afterwards.
        info->id = index;
        copyName (info->name, sizeof (info->name), port.name);
        info->flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
        info->channel_count = (uint32_t) port.channels;
        // CLAP has names for mono and stereo; another layout is described by its channel count
        // alone. No in-place pair is offered on the next line, as the audio passes through the
        // scratch buffer anyway.
        info->port_type = port.channels == 1 ? CLAP_PORT_MONO : port.channels == 2 ? CLAP_PORT_STEREO : nullptr;
        info->in_place_pair = CLAP_INVALID_ID;
        return true;
    }

    uint32_t notePortCount (bool isInput) const
    {
        // There is one note port in each direction or none. It is the port_index 0 that readEvents
        // and writeMidi work with.
        return (isInput ? processor->acceptsMidi() : processor->producesMidi()) ? 1 : 0;
    }

    bool notePortInfo (uint32_t index, bool isInput, clap_note_port_info_t* info) const
    {
        if (info == nullptr || index >= notePortCount (isInput))
            return false;
        *info = {};
        info->id = 0;
        info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
        info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
        copyName (info->name, sizeof (info->name), isInput ? "MIDI In" : "MIDI Out");
        return true;
    }

    bool paramInfo (uint32_t index, clap_param_info_t* info) const
    {
        if (info == nullptr || index >= params.size())
            return false;
        const auto& e = *params[index];
        *info = {};
        info->id = e.id;
        info->flags = (e.param->isAutomatable() ? (uint32_t) CLAP_PARAM_IS_AUTOMATABLE : 0u)
                      | (e.steps > 1 ? (uint32_t) CLAP_PARAM_IS_STEPPED : 0u);
        // Without a cookie, parameter events are matched by their id alone, in findParam.
        info->cookie = nullptr;
        copyName (info->name, sizeof (info->name), e.param->getName (CLAP_NAME_SIZE - 1));
        info->module[0] = 0;
        // The range is in plain values, as in the events: 0 to 4 for a parameter with 5 steps, 0
        // to 1 for a continuous one.
        info->min_value = 0.0;
        info->max_value = e.maxPlain();
        info->default_value = e.toPlain (e.param->getDefaultValue());
        return true;
    }

    bool paramValue (clap_id id, double* value) const
    {
        auto* e = findParam (id);
        if (e == nullptr || value == nullptr)
            return false;
        *value = e->toPlain (e->param->getValue());
        return true;
    }

    bool paramToText (clap_id id, double value, char* display, uint32_t size) const
    {
        auto* e = findParam (id);
        if (e == nullptr || display == nullptr || size == 0 || !std::isfinite (value))
            return false;
        // The text is made for the value given, not for the parameter's current one. A value out
        // of range is shown as the nearest limit: 7 on a parameter with 5 steps reads as 4 does.
        const float normalised = juce::jlimit (0.0f, 1.0f, e->toNormalised (juce::jlimit (0.0, e->maxPlain(), value)));
        // The length limit leaves a byte for the terminating zero. The label added below can make
        // the text too long again, in which case copyName cuts it.
        auto text = e->param->getText (normalised, (int) size - 1);
        const auto label = e->param->getLabel();
        if (label.isNotEmpty())
            text << " " << label;
        copyName (display, size, text);
        return true;
    }

    bool paramFromText (clap_id id, const char* display, double* value) const
    {
        auto* e = findParam (id);
        if (e == nullptr || display == nullptr || value == nullptr)
            return false;
        auto text = juce::String::fromUTF8 (display).trim();
        const auto label = e->param->getLabel();
        // Takes off the label that paramToText adds, in upper or lower case: with the label dB,
        // "-6.0 db" becomes "-6.0" before the parameter reads it.
        if (label.isNotEmpty() && text.endsWithIgnoreCase (label))
            text = text.dropLastCharacters (label.length()).trim();
        // JUCE answers with a normalised value. It is clamped and converted below, where a stepped
        // parameter is rounded to its nearest step.
        const float normalised = e->param->getValueForText (text);
        if (!std::isfinite (normalised))
            return false;
        *value = e->toPlain (juce::jlimit (0.0f, 1.0f, normalised));
        return true;
    }

    bool saveState (const clap_ostream_t* stream)
    {
        if (stream == nullptr || stream->write == nullptr)
            return false;
        juce::MemoryBlock data;
        processor->getStateInformation (data);
        const auto* bytes = static_cast<const uint8_t*> (data.getData());
        uint64_t done = 0;
        // A stream may take just a part of the data per call, so writing goes on from where the
        // last call stopped. Zero counts as a failure, which also keeps the loop from running on
        // without progress.
        while (done < data.getSize())
        {
            const int64_t n = stream->write (stream, bytes + done, data.getSize() - done);
            if (n <= 0)
                return false;
            done += (uint64_t) n;
        }
        return true;
    }

    bool loadState (const clap_istream_t* stream)
    {
        if (stream == nullptr || stream->read == nullptr)
            return false;
        juce::MemoryBlock data;
        std::vector<uint8_t> chunk (stateReadChunk);
        for (;;)
        {
            const int64_t n = stream->read (stream, chunk.data(), chunk.size());
            if (n < 0)
                return false; // a broken stream restores nothing
            if (n == 0)
                break;
            // A read may return less than a full chunk, so only zero marks the end. The min keeps
            // a count larger than the buffer from reading past it. The processor gets the data
            // only after the loop, so an error midway leaves its state untouched.
            data.append (chunk.data(), (size_t) std::min<int64_t> (n, (int64_t) chunk.size()));
        }
        processor->setStateInformation (data.getData(), (int) data.getSize());
        // The restore can change many values at once, so the host is told to read them all again.
        if (hostParams != nullptr && hostParams->rescan != nullptr)
            hostParams->rescan (host, CLAP_PARAM_RESCAN_VALUES);
        return true;
    }

    uint32_t tailSamples() const
    {
        const double seconds = processor->getTailLengthSeconds();
        // The host may ask before the first activate, when no rate is known yet. At 48000 Hz, 2.5
        // s give 120000 samples; an infinite tail, or one of INT32_MAX samples or more, is
        // reported as INT32_MAX.
        const double sr = sampleRate > 0.0 ? sampleRate : 48000.0;
        if (std::isnan (seconds) || seconds <= 0.0)
            return 0;
        const double samples = seconds * sr;
        return samples >= (double) INT32_MAX ? (uint32_t) INT32_MAX : (uint32_t) std::lround (samples);
    }

    // --- editor (main thread) ---

    bool createEditor (const char* api, bool floating)
    {
        // Allows one editor at a time, and only embedded in a window of the host, not floating.
        if (editor != nullptr || api == nullptr || floating || std::strcmp (api, CLAP_WINDOW_API_X11) != 0)
            return false;
        if (!loop->hostDrivesMessages()) // the editor must live on the host's main thread
            return false;
        // JUCE's processor remembers the editor it hands out here, which is why destroyEditor has
        // to report its end with editorBeingDeleted.
        editor.reset (processor->createEditorIfNeeded());
        if (editor == nullptr)
            return false;
        editor->addComponentListener (this);
        return true;
    }

    void destroyEditor()
    {
        if (editor == nullptr)
            return;
        // The listener goes first, so a resize during destruction does not reach the host. The
        // processor is told next, while the pointer is still valid.
        editor->removeComponentListener (this);
        processor->editorBeingDeleted (editor.get());
        // Deleted while still on the desktop, so its web view ends the view program before the editor's window
        // goes; the component takes itself off the desktop last, as it is destroyed.
        editor.reset();
    }

    void adjust (uint32_t& w, uint32_t& h) const
    {
        // The cap of 32768 keeps the conversion to int in range. The editor has to exist; the
        // callers check that.
        int width = (int) std::min<uint32_t> (w, 1u << 15);
        int height = (int) std::min<uint32_t> (h, 1u << 15);
        if (auto* c = editor->getConstrainer())
        {
            const double aspect = c->getFixedAspectRatio();
            // The width leads: with a ratio of 1.5, 900 by 500 becomes 900 by 600. The size limits
            // are applied afterwards and win over the ratio.
            if (aspect > 0.0)
                height = juce::roundToInt (width / aspect);
            // jlimit needs a lower limit that is not above the upper one; the inner max ensures
            // that when a constrainer's maximum is below its minimum.
            width = juce::jlimit (c->getMinimumWidth(), std::max (c->getMinimumWidth(), c->getMaximumWidth()), width);
            height =
                juce::jlimit (c->getMinimumHeight(), std::max (c->getMinimumHeight(), c->getMaximumHeight()), height);
        }
        w = (uint32_t) std::max (1, width);
        h = (uint32_t) std::max (1, height);
    }

    bool setEditorSize (uint32_t w, uint32_t h)
    {
        // An editor of fixed size accepts only the size that it already has.
        if (editor == nullptr || !editor->isResizable())
            return editor != nullptr && (int) w == editor->getWidth() && (int) h == editor->getHeight();
        uint32_t aw = w, ah = h;
        adjust (aw, ah);
        // Marks the change as the host's own while setSize runs, so that componentMovedOrResized
        // does not answer it with a resize request. The old value comes back when the scope ends.
        const juce::ScopedValueSetter<bool> fromHost (sizingFromHost, true);
        editor->setSize ((int) aw, (int) ah);
        return aw == w && ah == h;
    }

    bool setParent (const clap_window_t* window)
    {
        if (editor == nullptr || window == nullptr || window->api == nullptr
            || std::strcmp (window->api, CLAP_WINDOW_API_X11) != 0 || window->x11 == 0)
            return false;
        // The host's X11 window id is passed as JUCE's native parent handle, which embeds the
        // editor there. Style flags of 0 give it no title bar or border of its own.
        editor->addToDesktop (0, (void*) window->x11);
        editor->setVisible (true);
        return editor->isOnDesktop();
    }

    // The editor resized itself (its own resize hook, say): ask the host to follow.
    void componentMovedOrResized (juce::Component& c, bool, bool wasResized) override
    {
        if (!wasResized || sizingFromHost || hostGui == nullptr || hostGui->request_resize == nullptr)
            return;
        hostGui->request_resize (host, (uint32_t) c.getWidth(), (uint32_t) c.getHeight());
    }

    // --- plumbing ---

    static ClapPlugin& self (const clap_plugin_t* p) { return *static_cast<ClapPlugin*> (p->plugin_data); }

    // A C++ exception must not travel into the host's C code, so it ends here and the fallback is
    // returned. The fallback's type sets R, to which the result of fn has to convert.
    template <typename R, typename Fn> static R guarded (R fallback, Fn&& fn) noexcept
    {
        try
        {
            return fn();
        }
        catch (...)
        {
            return fallback;
        }
    }

    // The form of guarded() for the extension tables, which looks up the instance and passes it to
    // fn.
    template <typename R, typename Fn> static R call (const clap_plugin_t* p, R fallback, Fn&& fn) noexcept
    {
        return guarded (fallback, [&] { return fn (self (p)); });
    }

    const clap_host_t* host;
    const clap_host_params_t* hostParams = nullptr;
    const clap_host_latency_t* hostLatency = nullptr;
    const clap_host_gui_t* hostGui = nullptr;
    clap_plugin_t plugin{};

    std::unique_ptr<ClapMessageLoop> loop;
    std::unique_ptr<juce::AudioProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    bool listening = false;
    bool sizingFromHost = false;

    // Held by pointer because the atomics make an entry impossible to move, and because byId keeps
    // plain pointers to the same entries.
    std::vector<std::unique_ptr<ParamEntry>> params; // host index order
    std::vector<ParamEntry*> byId;                   // sorted by CLAP id
    std::vector<Port> inPorts, outPorts;
    std::vector<ChannelRoute> inRoutes, outRoutes; // per channel of JUCE's process buffer
    int totalChannels = 0;

    bool active = false;
    std::atomic<pthread_t> processThread{}; // the thread of the latest process call (no thread_local: that
                                            // allocates on first use in a dlopened library)
    double sampleRate = 0.0;
    uint32_t maxFrames = 0;
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;
    ClapPlayHead playHead;

    // Extension tables: plain function pointers into this instance.
    const clap_plugin_audio_ports_t audioPortsExt{
        [] (const clap_plugin_t* p, bool in) { return call (p, 0u, [&] (auto& s) { return s.audioPortCount (in); }); },
        [] (const clap_plugin_t* p, uint32_t i, bool in, clap_audio_port_info_t* info)
        { return call (p, false, [&] (auto& s) { return s.audioPortInfo (i, in, info); }); },
    };
    // The tables are members of the instance, so the pointers that extension() returns stay valid
    // until the plug-in is destroyed.
    const clap_plugin_note_ports_t notePortsExt{
        [] (const clap_plugin_t* p, bool in) { return call (p, 0u, [&] (auto& s) { return s.notePortCount (in); }); },
        [] (const clap_plugin_t* p, uint32_t i, bool in, clap_note_port_info_t* info)
        { return call (p, false, [&] (auto& s) { return s.notePortInfo (i, in, info); }); },
    };
    const clap_plugin_params_t paramsExt{
        [] (const clap_plugin_t* p) { return call (p, 0u, [&] (auto& s) { return (uint32_t) s.params.size(); }); },
        [] (const clap_plugin_t* p, uint32_t i, clap_param_info_t* info)
        { return call (p, false, [&] (auto& s) { return s.paramInfo (i, info); }); },
        [] (const clap_plugin_t* p, clap_id id, double* v)
        { return call (p, false, [&] (auto& s) { return s.paramValue (id, v); }); },
        [] (const clap_plugin_t* p, clap_id id, double v, char* d, uint32_t n)
        { return call (p, false, [&] (auto& s) { return s.paramToText (id, v, d, n); }); },
        [] (const clap_plugin_t* p, clap_id id, const char* d, double* v)
        { return call (p, false, [&] (auto& s) { return s.paramFromText (id, d, v); }); },
        [] (const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out)
        { call (p, 0, [&] (auto& s) { return s.flushParams (in, out), 0; }); },
    };
    const clap_plugin_state_t stateExt{
        [] (const clap_plugin_t* p, const clap_ostream_t* st)
        { return call (p, false, [&] (auto& s) { return s.saveState (st); }); },
        [] (const clap_plugin_t* p, const clap_istream_t* st)
        { return call (p, false, [&] (auto& s) { return s.loadState (st); }); },
    };
    const clap_plugin_latency_t latencyExt{[] (const clap_plugin_t* p) {
        // A negative latency would turn into a huge number in the cast to uint32_t.
        return call (p, 0u, [&] (auto& s) { return (uint32_t) std::max (0, s.processor->getLatencySamples()); });
    }};
    const clap_ext::PluginTail tailExt{[] (const clap_plugin_t* p)
                                       { return call (p, 0u, [&] (auto& s) { return s.tailSamples(); }); }};
    const clap_plugin_timer_support_t timerExt{[] (const clap_plugin_t* p, clap_id id) {
        // The loop is shared, so a tick for this instance also runs the pending JUCE work of the
        // others in the process.
        call (p, 0, [&] (auto& s) { return s.loop->onTimerMainThread (id), 0; });
    }};
    const clap_ext::PluginPosixFdSupport fdExt{[] (const clap_plugin_t* p, int fd, uint32_t flags) {
        call (p, 0, [&] (auto& s) { return s.loop->onFdMainThread (fd, flags), 0; });
    }};
    const clap_plugin_gui_t guiExt{
        [] (const clap_plugin_t*, const char* api, bool floating)
        { return api != nullptr && !floating && std::strcmp (api, CLAP_WINDOW_API_X11) == 0; },
        [] (const clap_plugin_t*, const char** api, bool* floating)
        {
            if (api == nullptr || floating == nullptr)
                return false;
            *api = CLAP_WINDOW_API_X11;
            *floating = false;
            return true;
        },
        [] (const clap_plugin_t* p, const char* api, bool floating)
        { return call (p, false, [&] (auto& s) { return s.createEditor (api, floating); }); },
        [] (const clap_plugin_t* p) { call (p, 0, [&] (auto& s) { return s.destroyEditor(), 0; }); },
        [] (const clap_plugin_t*, double) { return false; }, // JUCE follows the display's scale itself
        [] (const clap_plugin_t* p, uint32_t* w, uint32_t* h)
        {
            return call (p, false,
                         [&] (auto& s)
                         {
                             if (s.editor == nullptr || w == nullptr || h == nullptr)
                                 return false;
                             *w = (uint32_t) s.editor->getWidth();
                             *h = (uint32_t) s.editor->getHeight();
                             return true;
                         });
        },
        [] (const clap_plugin_t* p)
        { return call (p, false, [&] (auto& s) { return s.editor != nullptr && s.editor->isResizable(); }); },
        [] (const clap_plugin_t* p, clap_gui_resize_hints_t* hints)
        {
            return call (p, false,
                         [&] (auto& s)
                         {
                             if (s.editor == nullptr || hints == nullptr)
                                 return false;
                             const bool resizable = s.editor->isResizable();
                             // Both directions stay open even with a fixed ratio. The ratio is
                             // sent as two whole numbers, so 1.5 goes out as 1500 to 1000; without
                             // a fixed ratio both are 0.
                             hints->can_resize_horizontally = resizable;
                             hints->can_resize_vertically = resizable;
                             auto* c = s.editor->getConstrainer();
                             const double aspect = c != nullptr ? c->getFixedAspectRatio() : 0.0;
                             hints->preserve_aspect_ratio = aspect > 0.0;
                             hints->aspect_ratio_width = aspect > 0.0 ? (uint32_t) juce::roundToInt (aspect * 1000) : 0;
                             hints->aspect_ratio_height = aspect > 0.0 ? 1000u : 0u;
                             return true;
                         });
        },
        [] (const clap_plugin_t* p, uint32_t* w, uint32_t* h)
        {
            return call (p, false,
                         [&] (auto& s)
                         {
                             if (s.editor == nullptr || w == nullptr || h == nullptr || !s.editor->isResizable())
                                 return false;
                             // Answers with the size that setEditorSize would settle on, by the
                             // same rule, and leaves the editor as it is.
                             s.adjust (*w, *h);
                             return true;
                         });
        },
        [] (const clap_plugin_t* p, uint32_t w, uint32_t h)
        { return call (p, false, [&] (auto& s) { return s.setEditorSize (w, h); }); },
        [] (const clap_plugin_t* p, const clap_window_t* window)
        { return call (p, false, [&] (auto& s) { return s.setParent (window); }); },
        [] (const clap_plugin_t*, const clap_window_t*) { return false; }, // embedded only
        [] (const clap_plugin_t*, const char*) {},
        [] (const clap_plugin_t* p)
        {
            return call (p, false,
                         [&] (auto& s)
                         {
                             if (s.editor == nullptr)
                                 return false;
                             s.editor->setVisible (true);
                             return true;
                         });
        },
        [] (const clap_plugin_t* p)
        {
            return call (p, false,
                         [&] (auto& s)
                         {
                             if (s.editor == nullptr)
                                 return false;
                             // Hiding keeps the editor with its state and its parent window;
                             // deleting it is left to the destroy callback.
                             s.editor->setVisible (false);
                             return true;
                         });
        },
    };
};

// --- factory and entry (main thread) ---

const clap_plugin_factory_t factory{
    [] (const clap_plugin_factory_t*) { return 1u; },
    [] (const clap_plugin_factory_t*, uint32_t index) { return index == 0 ? &descriptor : nullptr; },
    [] (const clap_plugin_factory_t*, const clap_host_t* host, const char* pluginId) -> const clap_plugin_t*
    {
        // Turns away an unknown plug-in id, an incompatible CLAP version and a host without
        // get_extension, which init() and the message loop call without testing it.
        if (host == nullptr || pluginId == nullptr || std::strcmp (pluginId, descriptor.id) != 0
            || !clap_version_is_compatible (host->clap_version) || host->get_extension == nullptr)
            return nullptr;
        try
        {
            // The host owns the new object through this pointer and frees it with the destroy
            // callback. The work that can fail, such as building the processor, waits for the
            // separate init call.
            return (new ClapPlugin (host))->clapPlugin();
        }
        catch (...)
        {
            return nullptr;
        }
    },
};

} // namespace
} // namespace tolva::kavel

// Loading and unloading the library does no work of its own: JUCE comes up with the first instance
// and goes with the last, so init just answers true and deinit is empty.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    [] (const char*) { return true; },
    []() {},
    [] (const char* factoryId) -> const void*
    {
        // An unknown factory id gets null, which tells the host that this library has no such
        // factory.
        if (factoryId != nullptr && std::strcmp (factoryId, CLAP_PLUGIN_FACTORY_ID) == 0)
            return &tolva::kavel::factory;
        return nullptr;
    },
};
