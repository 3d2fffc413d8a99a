/*
 * Two routes lead to a report. A Watcher hears the plug-in's own notifications, filters them and
 * posts the report, while poll compares live values and names with the cache and calls report
 * directly. setTarget refills that cache, so a poll after it sees only later changes. The cache
 * has no lock, unlike targetId. A watched processor must outlive its Watcher, whose destructor
 * still calls it, so unwatch comes before the instance is destroyed.
 */
#include "engine/PluginParamLearn.h"

#include "engine/PluginHostManager.h"

#include <cmath>

namespace tolva::kavel
{

PluginParamLearn::PluginParamLearn (std::function<void (std::function<void()>)> postCall, Report reportCall)
    : post (std::move (postCall)), report (std::move (reportCall))
{
}

PluginParamLearn::~PluginParamLearn()
{
    unwatchAll();
}

void PluginParamLearn::setTarget (const juce::String& moduleId, const juce::AudioProcessor* processor)
{
    {
        const juce::ScopedLock sl (lock);
        targetId = moduleId;
    }
    // Cleared even without a processor, so the next poll finds a size mismatch and refills instead
    // of comparing with the previous module's values.
    cachedValues.clear();
    cachedNames.clear();
    if (processor != nullptr)
        resetCache (*processor);
}

juce::String PluginParamLearn::target() const
{
    const juce::ScopedLock sl (lock);
    return targetId;
}

void PluginParamLearn::watch (const juce::String& moduleId, juce::AudioProcessor& processor)
{
    // Erased first: assignment alone would build the new Watcher while the old one was still
    // registered with its processor.
    watchers.erase (moduleId);
    watchers[moduleId] = std::make_unique<Watcher> (*this, moduleId, processor);
}

void PluginParamLearn::unwatch (const juce::String& moduleId)
{
    watchers.erase (moduleId);
}

void PluginParamLearn::unwatchAll()
{
    watchers.clear();
}

void PluginParamLearn::resetCache (const juce::AudioProcessor& processor)
{
    const auto& params = processor.getParameters();
    const int n = std::min (params.size(), maxCachedParams);
    cachedValues.assign ((size_t) n, 0.0f);
    cachedNames.assign ((size_t) n, {});
    for (int i = 0; i < n; ++i)
        if (auto* p = params[i])
        {
            cachedValues[(size_t) i] = p->getValue();
            cachedNames[(size_t) i] = p->getName (32);
        }
}

void PluginParamLearn::poll (const juce::String& moduleId, const juce::AudioProcessor& processor)
{
    if (engineSetting.load())
        return;
    const auto& params = processor.getParameters();
    const int n = std::min (params.size(), maxCachedParams);
    // On the first poll, or after the parameter count changed, there is nothing to compare with,
    // so this tick only takes a baseline.
    if ((int) cachedValues.size() != n || (int) cachedNames.size() != n)
    {
        resetCache (processor);
        return;
    }

    for (int i = 0; i < n; ++i)
    {
        auto* p = params[i];
        if (p == nullptr)
            continue;
        const float v = p->getValue();
        const auto name = p->getName (32);
        // The cache keeps the old value until the threshold is passed, so slow moves add up: from
        // 0.500, a step to 0.502 is ignored, but a further one to 0.503 counts.
        const bool moved = std::abs (v - cachedValues[(size_t) i]) > 0.0025f;
        const bool renamed =
            name != cachedNames[(size_t) i] && name.isNotEmpty() && !name.containsIgnoreCase ("unassigned");
        if (!moved && !renamed)
            continue;
        // Stored before the hidden check, or a hidden parameter would count as moved again on the
        // next poll.
        cachedValues[(size_t) i] = v;
        cachedNames[(size_t) i] = name;
        if (isHiddenPluginParamName (name))
            continue;
        report (moduleId, i, name, v, p->getCurrentValueAsText());
        // One report per poll: parameters further on keep their old cache entry, so their change
        // is still found by a later poll.
        return;
    }
}

//== Listeners ================================================================

PluginParamLearn::Watcher::Watcher (PluginParamLearn& owner, const juce::String& id, juce::AudioProcessor& p)
    : learn (owner), moduleId (id), processor (&p)
{
    // One move can arrive both here and through the parameter's own listener; the throttle in
    // notifyParamTouched drops the second.
    processor->addListener (this);
    const auto& params = processor->getParameters();
    watchedCount = std::min (params.size(), maxWatchedParams);
    listening.assign ((size_t) watchedCount, false);
    for (int i = 0; i < watchedCount; ++i)
        if (auto* param = params[i]; param != nullptr && !isHiddenPluginParamName (param->getName (24)))
        {
            param->addListener (this);
            // Remembered per parameter because names can change later, so the destructor cannot
            // repeat the name test to learn where it was added.
            listening[(size_t) i] = true;
        }
}

PluginParamLearn::Watcher::~Watcher()
{
    processor->removeListener (this);
    const auto& params = processor->getParameters();
    for (int i = 0; i < std::min (watchedCount, params.size()); ++i)
        if (listening[(size_t) i] && params[i] != nullptr)
            params[i]->removeListener (this);
}

void PluginParamLearn::Watcher::parameterValueChanged (int index, float value)
{
    notifyParamTouched (index, value);
}

void PluginParamLearn::Watcher::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value)
{
    notifyParamTouched (index, value);
}

void PluginParamLearn::Watcher::notifyParamTouched (int index, float value)
{
    if (learn.engineSetting.load())
        return;
    {
        // Held for the comparison only, so the plug-in is never called under the lock.
        const juce::ScopedLock sl (learn.lock);
        if (learn.targetId != moduleId)
            return;
    }
    const auto& params = processor->getParameters();
    if (index < 0 || index >= params.size() || params[index] == nullptr)
        return;
    auto* param = params[index];
    const auto name = param->getName (32);
    if (isHiddenPluginParamName (name))
        return;

    const double now = juce::Time::getMillisecondCounterHiRes();
    // The throttle applies per run of one parameter: index 3 reported at 100 ms is dropped at 110
    // and passes at 126, while index 4 passes at once.
    if (index == lastIndex && now - lastReportMs < 25.0)
        return;
    lastIndex = index;
    lastReportMs = now;
    const auto text = param->getCurrentValueAsText();

    // Captures copies and not this, since the Watcher may be gone when the message thread runs the
    // call.
    learn.post ([report = learn.report, id = moduleId, index, name, value, text]
                { report (id, index, name, value, text); });
}

} // namespace tolva::kavel
