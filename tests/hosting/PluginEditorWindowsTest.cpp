// A hosted plug-in's editor in its own window: one window per module, raised when asked again, grown when
// tiny, destroyed after its close button's posted call. Needs a display; run under Xvfb by CTest.
#include "HostingTestSupport.h"
#include "engine/PluginEditorWindow.h"
#include "support/OfflineEngine.h"
#include "support/PatchRecords.h"

#include <juce_gui_basics/juce_gui_basics.h>

using namespace tolva::kavel;
using namespace tolva::kavel::test;

namespace
{
/** A processor whose editor has the size it is given. */
struct SizedEditorProcessor : juce::AudioProcessor
{
    SizedEditorProcessor (int w, int h) : width (w), height (h) {}
    const juce::String getName() const override { return "Sized"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    // The caller owns the editor returned, as JUCE's contract for createEditor asks. It keeps a
    // reference to this processor, so it has to be deleted first.
    juce::AudioProcessorEditor* createEditor() override
    {
        struct Editor : juce::AudioProcessorEditor
        {
            // JUCE expects an editor to have its size by the end of its constructor, and the
            // window takes its first measure from it.
            Editor (juce::AudioProcessor& p, int w, int h) : juce::AudioProcessorEditor (p) { setSize (w, h); }
        };
        return new Editor (*this, width, height);
    }
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    int width, height;
};

// The environment is looked at first, so without DISPLAY the desktop is never asked for its
// screens. A DISPLAY that yields no primary display counts as none too.
bool haveDisplay()
{
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()
           && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}
} // namespace

TEST (PluginEditorWindows, OneWindowPerModuleRaisedWhenAskedAgainAndClosedByItsButton)
{
    // Written before the engine is made, so that the id given to the module below can be found in
    // the catalogue.
    const auto id = writeProbeCatalogue();
    OfflineEngine offline (false, 48000.0, 512);
    auto& engine = offline.engine;
    auto pl = module ("pl", "plugin");
    pl.pluginId = id;
    engine.syncModulesAndCables ({pl}, {}, false);
    // No message has been dispatched since the sync, so the instance cannot be there yet and the
    // request is refused with a text for the user. The dash is spelled as UTF-8 bytes and read
    // with fromUTF8, because a plain juce::String literal should be ASCII.
    EXPECT_EQ (engine.openPluginEditor ("pl")["error"].toString(),
               juce::String::fromUTF8 ("Plugin is still loading \xe2\x80\x94 please wait a second"));
    ASSERT_TRUE (pumpUntil ([&] { return engine.getGraphBuilder().getNodes().count ("pl") != 0; }));

    // Without a display the failure itself is still checked before the rest is skipped: the
    // instance is loaded, yet opening must answer with an error.
    if (!haveDisplay())
    {
        EXPECT_EQ (engine.openPluginEditor ("pl")["error"].toString(), "Plugin did not create an editor window");
        GTEST_SKIP() << "no display";
    }

    EXPECT_TRUE ((bool) engine.openPluginEditor ("pl")["ok"]);
    auto* window = engine.getHostManager().getEditorWindow ("pl");
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Hosting Probe (VST3)");
    ASSERT_NE (window->getContentComponent(), nullptr);

    // The second request must succeed without making a second window, hence the comparison with
    // the pointer taken before it.
    EXPECT_TRUE ((bool) engine.openPluginEditor ("pl")["ok"]);
    EXPECT_EQ (engine.getHostManager().getEditorWindow ("pl"), window);

    // The close button only asks; the window goes when the posted call arrives.
    window->closeButtonPressed();
    EXPECT_TRUE (engine.getHostManager().hasEditorWindow ("pl"));
    // The window is destroyed while this waits, so the pointer held above must not be used
    // afterwards.
    ASSERT_TRUE (pumpUntil ([&] { return !engine.getHostManager().hasEditorWindow ("pl"); }));

    // Replacing or removing the instance closes its window.
    EXPECT_TRUE ((bool) engine.openPluginEditor ("pl")["ok"]);
    // The window is gone as soon as the sync returns. No message loop runs in between, unlike
    // after the close button.
    engine.syncModulesAndCables ({}, {}, false);
    EXPECT_FALSE (engine.getHostManager().hasEditorWindow ("pl"));
}

TEST (PluginEditorWindows, ATinyEditorGrowsToAtLeast640By420)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no display";
    // Width and height are raised separately, so 700 by 60 keeps its width and gets only the
    // height 420. An editor of 500 by 300 is below both minimums and still stays as it is: only a
    // tiny side triggers the growth.
    const std::pair<juce::Point<int>, juce::Point<int>> cases[] = {
        {{100, 300}, {640, 420}},
        {{700, 60}, {700, 420}},
        {{500, 300}, {500, 300}},
    };
    for (const auto& [given, expected] : cases)
    {
        // Declared before the window so that it outlives it: the window's editor refers to this
        // processor until it is destroyed.
        SizedEditorProcessor processor (given.x, given.y);
        PluginEditorWindow window ("Sized", processor, nullptr);
        auto* content = window.getContentComponent();
        ASSERT_NE (content, nullptr);
        EXPECT_EQ (juce::Point<int> (content->getWidth(), content->getHeight()), expected) << given.toString();
        window.closeButtonPressed(); // no callback: nothing happens
    }
}
