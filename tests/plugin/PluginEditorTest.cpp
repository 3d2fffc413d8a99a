// The plug-in editor: its size limits, the page's size hooks, the size remembered by the processor, and
// which editor the processor talks to when a host opens a second one.
#include "plugin/KavelPluginEditor.h"
#include "plugin/KavelPluginProcessor.h"

#include <gtest/gtest.h>

namespace tolva::kavel::test
{

TEST (PluginEditor, ANewInstanceOpensAt1320By840AndAReopenedEditorAtItsLastSize)
{
    KavelPluginProcessor p (true);
    {
        KavelPluginEditor editor (p);
        EXPECT_EQ (editor.getWidth(), 1320);
        EXPECT_EQ (editor.getHeight(), 840);
        EXPECT_EQ (&editor.getMainComponent().getEngine(), &p.engine) << "the page is bound to the processor's engine";
        EXPECT_EQ (editor.getMainComponent().getBounds(), editor.getLocalBounds());
        editor.setSize (1500, 900);
    }
    KavelPluginEditor reopened (p);
    EXPECT_EQ (reopened.getWidth(), 1500);
    EXPECT_EQ (reopened.getHeight(), 900);

    KavelPluginProcessor fresh (true);
    KavelPluginEditor other (fresh);
    EXPECT_EQ (other.getWidth(), 1320) << "the size is not shared between instances";
}

TEST (PluginEditor, WhateverSizeIsForcedTheRememberedSizeStaysInsideTheLimits)
{
    KavelPluginProcessor p (false);
    KavelPluginEditor editor (p);
    struct Case
    {
        int w, h, ew, eh;
    };
    for (const auto c :
         {Case{100, 100, 960, 620}, Case{5000, 3000, 3840, 2160}, Case{0, 5000, 960, 2160}, Case{1000, 700, 1000, 700}})
    {
        editor.Component::setBounds (0, 0, c.w, c.h); // as a host that ignores the constrainer would
        EXPECT_EQ (p.editorWidth, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ (p.editorHeight, c.eh) << c.w << "x" << c.h;
    }
}

TEST (PluginEditor, ThePageResizesWithinTheLimitsAndReadsTheSize)
{
    KavelPluginProcessor p (false);
    KavelPluginEditor editor (p);
    auto& page = editor.getMainComponent();
    ASSERT_TRUE (page.resizeEditorHook && page.getEditorSizeHook);

    page.resizeEditorHook (5000, 3000);
    EXPECT_EQ (page.getEditorSizeHook(), juce::Point<int> (3840, 2160));
    page.resizeEditorHook (10, 10);
    EXPECT_EQ (page.getEditorSizeHook(), juce::Point<int> (960, 620));
    page.resizeEditorHook (1400, 1000);
    EXPECT_EQ (editor.getWidth(), 1400);
    EXPECT_EQ (p.editorHeight, 1000);
}

TEST (PluginEditor, AnOlderEditorClosedAfterANewerOneLeavesTheNewerAttached)
{
    KavelPluginProcessor p (false);
    auto older = std::make_unique<KavelPluginEditor> (p);
    EXPECT_EQ (p.attachedEditor, older.get());
    KavelPluginEditor newer (p);
    EXPECT_EQ (p.attachedEditor, &newer);
    older.reset();
    EXPECT_EQ (p.attachedEditor, &newer);

    // A host parameter move is still told to the attached editor's page (nothing to crash on).
    p.getHostParam (0)->setValueNotifyingHost (0.9f);
    p.timerCallback();
    EXPECT_NEAR (p.lastForwardedValues[0].load(), 0.9f, 1e-6f);
}

TEST (PluginEditor, AClosedEditorIsNoLongerTold)
{
    KavelPluginProcessor p (false);
    {
        KavelPluginEditor editor (p);
    }
    EXPECT_EQ (p.attachedEditor, nullptr);
    p.getHostParam (0)->setValueNotifyingHost (0.9f);
    p.timerCallback(); // nothing to call, nothing sent later
    EXPECT_FLOAT_EQ (p.lastForwardedValues[0].load(), p.getHostParam (0)->get());
}

} // namespace tolva::kavel::test
