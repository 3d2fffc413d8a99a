#pragma once
// What the plug-in hosting tests share: where the test plug-ins are, a catalogue holding the probe, and
// waiting on the message loop for something posted to happen.

#include "engine/PluginHostManager.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace tolva::kavel::test
{

inline juce::File testPlugin (const char* bundleName)
{
    return juce::File (KAVEL_TEST_PLUGIN_DIR).getChildFile (bundleName);
}

inline juce::File probeBundle()
{
    return testPlugin ("Hosting Probe.vst3");
}

/** The probe's description, examined in this process. */
inline juce::PluginDescription probeDescription()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, probeBundle().getFullPathName());
    EXPECT_EQ (found.size(), 1);
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

/** Writes "KnownPlugins.xml" with the given descriptions, as a scan would; answers the probe's id. */
inline juce::String writeCatalogue (const juce::Array<juce::PluginDescription>& descriptions)
{
    juce::KnownPluginList list;
    for (const auto& d : descriptions)
        list.addType (d);
    list.createXml()->writeTo (PluginHostManager::getKnownPluginsFile());
    return descriptions.isEmpty() ? juce::String() : descriptions[0].createIdentifierString();
}

inline juce::String writeProbeCatalogue()
{
    return writeCatalogue ({probeDescription()});
}

/** Runs the message loop until done() holds or the time is up; answers done(). */
inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 60000)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

} // namespace tolva::kavel::test
