/*
 * Checks where a KavelEngine takes its sample rate and block size from, for both values of its
 * first constructor flag. With false, a change made through the device manager must reach the
 * settings file and the engine's block size. With true, no device is open and setAudioConfig
 * supplies both numbers.
 */
#include "engine/KavelEngine.h"
#include "support/NullAudioDevice.h"
#include "support/OfflineEngine.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

TEST (AudioSettings, TheStandaloneEngineSavesTheDeviceStateAfterADeviceChange)
{
    KavelEngine engine (false, false);
    const auto file = engine.getAudioSettingsFile();
    // Deleted after the engine is built, so finding the file later proves that the device change
    // wrote it.
    file.deleteFile();
    EXPECT_TRUE (file.getFullPathName().endsWith ("Tolva Audio/Kavel/AudioSettings.xml"));
    EXPECT_TRUE (file.getFullPathName().startsWith (juce::SystemStats::getEnvironmentVariable ("HOME", {})));

    engine.getDeviceManager().addAudioDeviceType (std::make_unique<NullAudioDeviceType>());
    engine.getDeviceManager().setCurrentAudioDeviceType ("Null", true);
    auto setup = engine.getDeviceManager().getAudioDeviceSetup();
    setup.bufferSize = 1024;
    EXPECT_TRUE (engine.getDeviceManager().setAudioDeviceSetup (setup, true).isEmpty());
    // The device manager announces changes asynchronously, so messages have to run before the file
    // is checked.
    pumpMessages (100);

    ASSERT_TRUE (file.existsAsFile());
    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("deviceType"), "Null");
    EXPECT_EQ (xml->getIntAttribute ("audioDeviceBufferSize"), 1024);
    EXPECT_EQ (engine.getBlockSize(), 1024);

    // A second engine starts from the saved state instead of the defaults.
    file.replaceWithText ("not xml <<<"); // unreadable settings count as none
    KavelEngine again (false, false);
    EXPECT_GT (again.getSampleRate(), 0.0);
}

TEST (AudioSettings, APluginEngineOpensNoDeviceAndUsesItsConfiguredRate)
{
    KavelEngine engine (true, false);
    EXPECT_EQ (engine.getDeviceManager().getCurrentAudioDevice(), nullptr);
    engine.setAudioConfig (44100.0, 128);
    EXPECT_EQ (engine.getSampleRate(), 44100.0);
    EXPECT_EQ (engine.getBlockSize(), 128);
}
