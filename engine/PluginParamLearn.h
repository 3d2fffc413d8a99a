#pragma once
// Which parameter of a hosted plug-in the user moves while its module is the learn target. Two
// ways in: listeners on each loaded instance's parameters (called on whatever thread the plug-in
// reports from, throttled there and posted on to the message thread), and a poll from the
// modulation tick for plug-ins that move parameters without telling. Moves the engine makes itself
// are never reported.
//
// Threads: message thread, but for the listeners' callbacks.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tolva::kavel
{

class PluginParamLearn
{
public:
    using Report = std::function<void (const juce::String& moduleId, int index, const juce::String& name, float value,
                                       const juce::String& text)>;

    /** post hands a call to the message thread (dropped once the owner is gone); report runs there. */
    PluginParamLearn (std::function<void (std::function<void()>)> post, Report report);
    ~PluginParamLearn();

    /** The module whose instance is watched for the reports (empty: none), and its instance if loaded. */
    void setTarget (const juce::String& moduleId, const juce::AudioProcessor* processor);
    juce::String target() const;

    /** Listens to a loaded instance's parameters; replaces any earlier listener of the module. */
    void watch (const juce::String& moduleId, juce::AudioProcessor& processor);
    void unwatch (const juce::String& moduleId);
    void unwatchAll();
    bool watchesNothing() const noexcept { return watchers.empty(); }

    /** The modulation tick: reports the first parameter of the target's instance that moved or got
        a name since the last poll. */
    void poll (const juce::String& moduleId, const juce::AudioProcessor& processor);

    /** Raised while the engine itself sets parameters, so none of it is reported. */
    struct EngineSets
    {
        explicit EngineSets (PluginParamLearn& l) : learn (l) { learn.engineSetting.store (true); }
        ~EngineSets() { learn.engineSetting.store (false); }
        PluginParamLearn& learn;
    };

    static constexpr int maxWatchedParams = 1024;
    static constexpr int maxCachedParams = 4096;

private:
    /** Reports parameter moves of one hosted instance while its module is the target. */
    class Watcher : public juce::AudioProcessorParameter::Listener, public juce::AudioProcessorListener
    {
    public:
        Watcher (PluginParamLearn& owner, const juce::String& moduleId, juce::AudioProcessor& processor);
        ~Watcher() override;

        void parameterValueChanged (int index, float value) override;
        void parameterGestureChanged (int, bool) override {}
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override;
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    private:
        /** Any thread. */
        void notifyParamTouched (int index, float value);

        PluginParamLearn& learn;
        const juce::String moduleId;
        juce::AudioProcessor* processor;
        int watchedCount = 0;
        std::vector<bool> listening;
        int lastIndex = -1;
        double lastReportMs = 0.0;
    };

    /** Fills the poll's cache with the first parameters' values and names. */
    void resetCache (const juce::AudioProcessor& processor);

    std::function<void (std::function<void()>)> post;
    Report report;
    std::map<juce::String, std::unique_ptr<Watcher>> watchers;
    mutable juce::CriticalSection lock; // guards targetId, which the listeners read
    juce::String targetId;
    std::vector<float> cachedValues;
    std::vector<juce::String> cachedNames;
    std::atomic<bool> engineSetting{false};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginParamLearn)
};

} // namespace tolva::kavel
