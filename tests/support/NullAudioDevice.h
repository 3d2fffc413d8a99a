/*
 * Stands in for sound hardware by storing what it is told and reporting it back. The type offers
 * one fixed name at index 0 and creates the device. The device's open keeps the channel sets, rate
 * and size that the getters later return, and start and stop only set or clear the callback
 * pointer.
 */
#pragma once
// An audio device type with one silent device, so device changes can be tested on machines
// without a sound card. The device never calls back; opening and closing is all it does.

#include <juce_audio_devices/juce_audio_devices.h>

namespace tolva::kavel::test
{

class NullAudioDevice : public juce::AudioIODevice
{
public:
    NullAudioDevice() : juce::AudioIODevice ("Null Device", "Null") {}

    juce::StringArray getOutputChannelNames() override { return {"Left", "Right"}; }
    juce::StringArray getInputChannelNames() override { return {"Left", "Right"}; }
    juce::Array<double> getAvailableSampleRates() override { return {44100.0, 48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {256, 512, 1024}; }
    int getDefaultBufferSize() override { return 512; }

    // Accepts every request, without checking it against the lists above. A rate or size of zero
    // or less falls back to 48000 or 512, so a request of 0 and 0 reads back as those two. The
    // empty string returned is JUCE's sign of success.
    juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double rate, int size) override
    {
        inputs = ins;
        outputs = outs;
        currentRate = rate > 0.0 ? rate : 48000.0;
        currentSize = size > 0 ? size : 512;
        isOpenFlag = true;
        return {};
    }
    void close() override { isOpenFlag = false; }
    bool isOpen() override { return isOpenFlag; }
    void start (juce::AudioIODeviceCallback* cb) override { callback = cb; }
    void stop() override { callback = nullptr; }
    // Derived from the stored callback, so starting with a null one does not count as playing.
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return currentSize; }
    double getCurrentSampleRate() override { return currentRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return outputs; }
    juce::BigInteger getActiveInputChannels() const override { return inputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger inputs, outputs;
    double currentRate = 48000.0;
    int currentSize = 512;
    bool isOpenFlag = false;
};

class NullAudioDeviceType : public juce::AudioIODeviceType
{
public:
    NullAudioDeviceType() : juce::AudioIODeviceType ("Null") {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override { return {"Null Device"}; }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    // Index 0 matches the single entry in getDeviceNames; null gives -1, JUCE's value for no
    // device.
    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override { return device != nullptr ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override
    {
        // Both names are ignored, and the caller owns the new object.
        return new NullAudioDevice();
    }
};

} // namespace tolva::kavel::test
