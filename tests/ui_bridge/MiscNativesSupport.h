#pragma once
// A bridge whose engine renders offline, and a save chooser the test answers.
#include "support/AudioMeasure.h"
#include "support/FreshFiles.h"
#include "support/PatchRecords.h"
#include "ui_bridge/BridgeFixture.h"
#include "ui_bridge/SaveChooser.h"

#include <vector>

namespace bridge_test
{

struct PlayingBridge : Bridge
{
    PlayingBridge()
    {
        engine.setAudioConfig (48000.0, 512);
        engine.setSpatialEnabled (false);
        engine.setPlaying (true); // the sources sound only while the transport runs
    }

    void patch (const std::vector<ModuleDesc>& modules, const std::vector<CableDesc>& cables)
    {
        engine.syncModulesAndCables (modules, cables, false);
    }

    /** Renders the master output; channel 0 of the result is the left side. */
    juce::AudioBuffer<float> render (int numSamples)
    {
        juce::AudioBuffer<float> out (2, numSamples), block (2, 512);
        juce::MidiBuffer midi;
        for (int start = 0; start < numSamples; start += 512)
        {
            const int n = std::min (512, numSamples - start);
            block.setSize (2, n, false, false, true);
            block.clear();
            midi.clear();
            engine.processHostBlock (block, midi, nullptr);
            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, start, block, ch, 0, n);
        }
        return out;
    }
};

/** Noise Lab at full level. */
inline ModuleDesc hiss (const juce::String& id = "hiss")
{
    auto m = tolva::kavel::test::module (id, "noise");
    m.params["level"] = 1.0f;
    m.params["color"] = 0.5f;
    return m;
}

/** Answers every save chooser with the file `pick` gives for its request (an empty file cancels), and keeps
    the requests. */
struct ScriptedChooser
{
    explicit ScriptedChooser (std::function<juce::File (const SaveChooserRequest&)> pickFile)
        : pick (std::move (pickFile))
    {
        setSaveChooserOverride (
            [this] (const SaveChooserRequest& r, SaveChooserAnswer answer)
            {
                requests.push_back (r);
                answer (pick (r));
            });
    }
    ~ScriptedChooser() { setSaveChooserOverride (nullptr); }

    std::function<juce::File (const SaveChooserRequest&)> pick;
    std::vector<SaveChooserRequest> requests;
};

inline juce::File freshFolder (const char* name)
{
    auto f = tolva::kavel::test::freshTempChild (name);
    f.createDirectory();
    return f;
}

} // namespace bridge_test
