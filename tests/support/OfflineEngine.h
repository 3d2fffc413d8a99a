#pragma once
// Offline harness: an engine in plug-in mode rendered block by block from the test thread, which is
// also the message thread, so posted calls run when the test pumps the message loop.

#include "engine/KavelEngine.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tolva::kavel::test
{

/** A host play head whose position the test sets between blocks. */
struct TestPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

/** Runs the message loop until every call posted before this one has run (posted calls run in order, so a
    marker posted last has run after them), then for a while more so delayed calls happen. A fixed time alone
    could pass on a busy machine before the queue is empty. */
inline void pumpMessages (int milliseconds = 20)
{
    auto* mm = juce::MessageManager::getInstance();
    auto marked = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([marked] { marked->store (true); });
    const auto end = juce::Time::getMillisecondCounterHiRes() + 60000.0; // only a stalled loop gets here
    while (!marked->load() && juce::Time::getMillisecondCounterHiRes() < end)
        mm->runDispatchLoopUntil (1);
    mm->runDispatchLoopUntil (milliseconds);
}

struct RenderOptions
{
    int numChannels = 2;
    int blockSize = 512;
    /** Fills the host buffer before each block: (buffer, first sample index of the block). */
    std::function<void (juce::AudioBuffer<float>&, int64_t)> input;
    /** Runs before each block on the test thread: (block index, first sample index). */
    std::function<void (int, int64_t)> beforeBlock;
    /** MIDI handed in with each block: (midi, first sample index). */
    std::function<void (juce::MidiBuffer&, int64_t)> midiIn;
    /** Receives the MIDI the engine left in each block, with sample positions made absolute. */
    juce::MidiBuffer* midiOut = nullptr;
    juce::AudioPlayHead* hostPlayHead = nullptr;
};

class OfflineEngine
{
public:
    OfflineEngine (bool effectEdition, double sampleRate, int preparedBlockSize)
        : engine (true, effectEdition), rate (sampleRate)
    {
        engine.setAudioConfig (sampleRate, preparedBlockSize);
    }

    /** Renders numSamples in blocks; returns every host channel concatenated. */
    juce::AudioBuffer<float> render (int numSamples, const RenderOptions& options = {})
    {
        juce::AudioBuffer<float> out (options.numChannels, numSamples);
        out.clear();
        juce::AudioBuffer<float> block (options.numChannels, options.blockSize);
        juce::MidiBuffer midi;
        int blockIndex = 0;
        for (int start = 0; start < numSamples; start += options.blockSize, ++blockIndex)
        {
            const int n = std::min (options.blockSize, numSamples - start);
            block.setSize (options.numChannels, n, false, false, true);
            block.clear();
            if (options.beforeBlock)
                options.beforeBlock (blockIndex, renderedSamples);
            if (options.input)
                options.input (block, renderedSamples);
            midi.clear();
            if (options.midiIn)
                options.midiIn (midi, renderedSamples);
            engine.processHostBlock (block, midi, options.hostPlayHead);
            if (options.midiOut != nullptr)
                options.midiOut->addEvents (midi, 0, n, (int) renderedSamples);
            for (int ch = 0; ch < options.numChannels; ++ch)
                out.copyFrom (ch, start, block, ch, 0, n);
            renderedSamples += n;
        }
        return out;
    }

    KavelEngine engine;
    double rate;
    int64_t renderedSamples = 0;
};

/** The sample rates and block sizes every rendering test runs over. */
struct RenderSetting
{
    double sampleRate;
    int blockSize;
};

inline std::vector<RenderSetting> renderMatrix()
{
    std::vector<RenderSetting> settings;
    for (double sr : {44100.0, 48000.0, 96000.0})
        for (int bs : {32, 512, 487})
            settings.push_back ({sr, bs});
    return settings;
}

inline std::string renderSettingName (const ::testing::TestParamInfo<RenderSetting>& info)
{
    return std::to_string ((int) info.param.sampleRate) + "Hz_" + std::to_string (info.param.blockSize);
}

} // namespace tolva::kavel::test
