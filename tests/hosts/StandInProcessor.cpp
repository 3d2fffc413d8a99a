// A small juce::AudioProcessor in the shape of Kavel's plug-in processor (stereo buses, four host parameters,
// a state blob, MIDI through, an editor with resize limits), built into a test .clap through kavel_add_clap.
// Audio: the input times "gain". MIDI: passed through unchanged.

#include "StandInHooks.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace
{
// Scales audio by one parameter while recording how the host drives it, so that a test can read
// the record through a table of plain C functions. The processor and its timer write to file-level
// counters, which outlive any one instance and add up over all of them. The constructor publishes
// the instance in a shared pointer and the destructor withdraws it; hooks that need a live
// processor or editor go through that pointer and do nothing, or return zero or false, when it is
// null. State loads are also kept as raw bytes, so a test can compare what arrived with what was
// saved.
const char* const stateMagic = "KAVEL-STANDIN-1";
constexpr int statePaddingBytes = 150000; // larger than one read chunk of the wrapper

std::atomic<int> timerTicks{0}, asyncRuns{0}, prepareCalls{0}, releaseCalls{0}, stateLoads{0};
std::atomic<uintptr_t> timerThread{0}, asyncThread{0};
std::atomic<double> lastSampleRate{0.0};
std::atomic<int> lastBlockSize{0};
// Guards lastLoaded, which a state load may reallocate while a hook is copying from it. The single
// values above are atomics and need no lock.
std::mutex lastLoadedLock;
std::vector<uint8_t> lastLoaded;

uintptr_t thisThread()
{
    return (uintptr_t) pthread_self();
}

class StandInProcessor;
std::atomic<StandInProcessor*> current{nullptr};

class StandInEditor final : public juce::AudioProcessorEditor
{
public:
    explicit StandInEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p)
    {
        setResizable (true, false);
        setResizeLimits (400, 300, 1600, 1200);
        setSize (640, 480);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkslategrey); }
};

class StandInProcessor final : public juce::AudioProcessor, private juce::Timer
{
public:
    StandInProcessor()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Audio In", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Main Out", juce::AudioChannelSet::stereo(), true))
    {
        // The order of these calls is a contract: it sets the index that touchParam takes (0 gain,
        // 1 morph, 2 cutoff, 3 hold) and the order of the floats in the state.
        addParameter (gain = new juce::AudioParameterFloat ({"gain", 1}, "Gain", 0.0f, 1.0f, 0.5f));
        addParameter (morph = new juce::AudioParameterFloat (
                          {"morph", 1}, "Morph", juce::NormalisableRange<float> (0.0f, 1.0f, 0.001f), 0.25f));
        // The skew of 0.3 spreads out the low end: the default of 1000 Hz sits at about 0.405 in
        // normalised terms, and that is the number the state holds.
        addParameter (cutoff = new juce::AudioParameterFloat (
                          {"cutoff", 1}, "Cutoff", juce::NormalisableRange<float> (20.0f, 20000.0f, 1.0f, 0.3f),
                          1000.0f, juce::AudioParameterFloatAttributes().withLabel ("Hz")));
        addParameter (hold = new juce::AudioParameterBool ({"hold", 1}, "Hold", false));
        setLatencySamples (64);
        current = this;
        startTimerHz (60);
    }

    ~StandInProcessor() override
    {
        // The timer stops first, so no new callback starts on an object that is being destroyed.
        stopTimer();
        StandInProcessor* self = this;
        // Clears the pointer only if it still names this instance. If A is created, then B, and A
        // is destroyed, current stays on B; destroying B then leaves null, not A.
        current.compare_exchange_strong (self, nullptr);
    }

    const juce::String getName() const override { return "Kavel Stand-in"; }
    void prepareToPlay (double sr, int block) override
    {
        ++prepareCalls;
        lastSampleRate = sr;
        lastBlockSize = block;
    }
    void releaseResources() override { ++releaseCalls; }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto out = layouts.getMainOutputChannelSet();
        return out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono();
    }

    using juce::AudioProcessor::processBlock;
    // The MIDI buffer is left untouched, which is what passes the events through. At the default
    // gain of 0.5 a sample of 0.8 comes out as 0.4.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (gain->get()); }

    double getTailLengthSeconds() const override { return 4.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return new StandInEditor (*this); }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        // With false the stream overwrites dest instead of appending. The text is 16 bytes with
        // its terminator, the four floats take 16 and the padding 150001, so a full state is
        // 150033 bytes.
        juce::MemoryOutputStream out (dest, false);
        out.writeString (stateMagic);
        for (auto* p : getParameters())
            out.writeFloat (p->getValue());
        out.writeString (juce::String::repeatedString ("k", statePaddingBytes));
    }

    void setStateInformation (const void* data, int size) override
    {
        {
            // The bytes are stored and the load counted before any check, so a rejected state
            // still shows up in the hooks. The inner scope releases the lock before parameters are
            // set.
            const std::lock_guard<std::mutex> lock (lastLoadedLock);
            const auto* bytes = static_cast<const uint8_t*> (data);
            lastLoaded.assign (bytes, bytes + (size > 0 ? size : 0));
        }
        ++stateLoads;
        if (data == nullptr || size <= 0)
            return;
        juce::MemoryInputStream in (data, (size_t) size, false);
        // readString stops after the terminator, which leaves the stream at the first float. Any
        // other text leaves the parameters as they were.
        if (in.readString() != stateMagic)
            return;
        // A short state sets only the leading parameters: 8 bytes after the text reach gain and
        // morph, and the others keep their values. The padding is not read.
        for (auto* p : getParameters())
            if (in.getNumBytesRemaining() >= 4)
                p->setValue (juce::jlimit (0.0f, 1.0f, in.readFloat()));
    }

    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterFloat* morph = nullptr;
    juce::AudioParameterFloat* cutoff = nullptr;
    juce::AudioParameterBool* hold = nullptr;

private:
    void timerCallback() override
    {
        ++timerTicks;
        timerThread = thisThread();
    }
};

// Returns the full size even when less was copied, so a caller can pass null to learn the size and
// then call again with a large enough buffer.
size_t copyBytes (const void* src, size_t size, uint8_t* dest, size_t capacity)
{
    if (dest != nullptr)
        std::memcpy (dest, src, std::min (size, capacity));
    return size;
}

// The entries are matched to the struct by position alone. Many share a signature, so two swapped
// entries would still compile and report each other's values. The lambdas capture nothing, which
// lets them convert to plain function pointers.
const KavelStandInHooks hooks{
    [] (uint8_t* dest, size_t capacity) -> size_t
    {
        auto* p = current.load();
        if (p == nullptr)
            return 0;
        juce::MemoryBlock block;
        p->getStateInformation (block);
        return copyBytes (block.getData(), block.getSize(), dest, capacity);
    },
    [] (uint8_t* dest, size_t capacity) -> size_t
    {
        const std::lock_guard<std::mutex> lock (lastLoadedLock);
        return copyBytes (lastLoaded.data(), lastLoaded.size(), dest, capacity);
    },
    [] { return stateLoads.load(); },
    [] { return timerTicks.load(); },
    [] { return timerThread.load(); },
    []
    {
        // The call is only queued here and runs once the message loop gets to it, so the caller
        // has to wait for asyncRuns to rise. The thread is stored before the count, so a raised
        // count means the thread is already recorded.
        juce::MessageManager::callAsync (
            []
            {
                asyncThread = thisThread();
                ++asyncRuns;
            });
    },
    [] { return asyncRuns.load(); },
    [] { return asyncThread.load(); },
    [] (int index, float value)
    {
        if (auto* p = current.load(); p != nullptr && index >= 0 && index < p->getParameters().size())
        {
            auto* param = p->getParameters()[index];
            param->beginChangeGesture();
            param->setValueNotifyingHost (value);
            param->endChangeGesture();
        }
    },
    [] (int w, int h)
    {
        auto* p = current.load();
        auto* editor = p != nullptr ? p->getActiveEditor() : nullptr;
        if (editor == nullptr)
            return false;
        editor->setSize (w, h);
        return true;
    },
    []
    {
        auto* p = current.load();
        auto* editor = p != nullptr ? p->getActiveEditor() : nullptr;
        // An editor can exist without being attached to a window, so its existence alone is not
        // enough.
        return editor != nullptr && editor->isOnDesktop() && editor->getPeer() != nullptr;
    },
    [] { return prepareCalls.load(); },
    [] { return releaseCalls.load(); },
    [] { return lastSampleRate.load(); },
    [] { return lastBlockSize.load(); },
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new StandInProcessor();
}

// C linkage keeps the name unmangled for dlsym, and default visibility exports it even if the
// build hides symbols. The table is static, so the caller must not free it.
extern "C" __attribute__ ((visibility ("default"))) const KavelStandInHooks* kavel_standin_hooks()
{
    return &hooks;
}
