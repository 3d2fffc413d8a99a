// Screenshots through the save chooser, the capture requests this back end refuses, the native dialogs'
// look and the audio settings window.
#include "ui_bridge/MiscNativesSupport.h"

#include "ui_bridge/TolvaObsidianLookAndFeel.h"

using namespace tolva::kavel;
using bridge_test::argsOf;
using bridge_test::Bridge;
using bridge_test::ScriptedChooser;

namespace
{
// Only the copy flag at index 6 and the suggested file name at index 7 vary between calls; the six
// numbers in front keep those two in their positions.
NativeArgs screenshotArgs (bool copy, const juce::var& name)
{
    return argsOf ({0, 0, 100, 100, 0, 0, copy, name});
}

} // namespace

TEST (ScreenCapture, AScreenshotIsAPngOfTheViewSavedUnderThePickedNameWithItsExtension)
{
    Bridge b;
    const auto dir = bridge_test::freshFolder ("kavel-shots");
    juce::String pickName = "shot.jpg";
    // The lambda reads pickName by reference, so assigning a new name later changes the next pick
    // without a new chooser. Requests pile up in call order, which is why the checks below move
    // from requests[0] to [1] and [2].
    ScriptedChooser chooser ([&] (const SaveChooserRequest&) { return dir.getChildFile (pickName); });

    const auto saved = b.call ("captureScreenshot");
    EXPECT_TRUE ((bool) saved["ok"]);
    // The extension of the picked name is replaced, not appended to: shot.jpg becomes shot.png,
    // and the image is then read back from that name.
    EXPECT_EQ (saved["fileName"].toString(), "shot.png");
    EXPECT_EQ ((int) saved["width"], 1440);
    EXPECT_EQ ((int) saved["height"], 900);
    const auto image = juce::ImageFileFormat::loadFrom (dir.getChildFile ("shot.png"));
    EXPECT_EQ (image.getWidth(), 1440);
    EXPECT_EQ (image.getHeight(), 900);
    EXPECT_EQ (chooser.requests[0].title, "Save Kavel Screenshot (PNG)");
    EXPECT_EQ (chooser.requests[0].pattern, "*.png");
    EXPECT_EQ (chooser.requests[0].initialFile.getFileName(), "kavel-screenshot.png");

    // An extension that already reads as PNG in another case is left alone, so SHOT.PNG does not
    // turn into SHOT.png.
    pickName = "SHOT.PNG";
    EXPECT_EQ (b.call ("captureScreenshot", screenshotArgs (false, ""))["fileName"].toString(), "SHOT.PNG");
    EXPECT_EQ (chooser.requests[1].initialFile.getFileName(), "kavel-screenshot.png") << "empty name: the default";
    b.call ("captureScreenshot", screenshotArgs (false, "mine.png"));
    EXPECT_EQ (chooser.requests[2].initialFile.getFileName(), "mine.png");

    // An empty juce::File is how a cancelled chooser answers. The result then carries cancelled
    // instead of an error, along with the view's size. Comparing the whole JSON text also fixes
    // the order of the properties and shows that there is no fileName.
    chooser.pick = [] (const SaveChooserRequest&) { return juce::File(); };
    EXPECT_EQ (juce::JSON::toString (b.call ("captureScreenshot"), true),
               "{\"width\": 1440, \"height\": 900, \"ok\": false, \"cancelled\": true}");
    dir.deleteRecursively();
}

TEST (ScreenCapture, TheCopyFlagAndAnEmptyViewFailBeforeAnyChooserOpens)
{
    Bridge b;
    // The pick lies in a folder that does not exist, so a call that gets as far as writing has to
    // fail there.
    ScriptedChooser chooser ([] (const SaveChooserRequest&) { return juce::File ("/nonexistent/x.png"); });

    EXPECT_EQ (juce::JSON::toString (b.call ("captureScreenshot", screenshotArgs (true, "a.png")), true),
               "{\"ok\": false, \"error\": \"Use Save PNG on Windows to export screenshots.\"}");

    // The copy flag stays true while the width drops to 0, and the answer changes from the copy
    // message to the snapshot message: the view's size is checked before the flag.
    b.component->setSize (0, 900);
    EXPECT_EQ (b.call ("captureScreenshot", screenshotArgs (true, "a.png"))["error"].toString(),
               "Unable to capture window snapshot on this system.");
    EXPECT_TRUE (chooser.requests.empty());

    // With a usable size and no copy flag the call passes both early checks, opens the chooser and
    // fails only at the write, still naming the picked file. It has to follow the empty() check,
    // because it adds a request.
    b.component->setSize (300, 200);
    const auto failed = b.call ("captureScreenshot");
    EXPECT_FALSE ((bool) failed["ok"]);
    EXPECT_EQ (failed["error"].toString(), "Could not save PNG file");
    EXPECT_EQ (failed["fileName"].toString(), "x.png");
}

TEST (ScreenCapture, VideoAndAspectRequestsAreRefusedAndTheStatusReportsNothingRecording)
{
    Bridge b;
    EXPECT_EQ (juce::JSON::toString (b.call ("stopVideoRecording"), true),
               "{\"ok\": false, \"error\": \"Not recording.\"}");
    const auto start = b.call ("startVideoRecording", argsOf ({0, 0, 10, 10, 0, 0, 60, false}));
    EXPECT_FALSE ((bool) start["ok"]);
    EXPECT_EQ (start["error"].toString(),
               "Built-in H.264 video recording is currently macOS-only. Use 24-bit WAV Recording (R) on Windows.");
    // Stopping after the refused start gives the same answer as before it, so the refusal left no
    // recording state behind.
    EXPECT_EQ (b.call ("stopVideoRecording", argsOf ({"clip.mp4"}))["error"].toString(), "Not recording.");
    // The void entry stands for a call with no arguments at all and is turned into an empty list,
    // not passed on as a void argument. All three calls report failure and the unchanged size.
    for (const auto& preset : {juce::var(), juce::var ("window"), juce::var ("16:9")})
        EXPECT_EQ (juce::JSON::toString (
                       b.call ("setWindowAspectPreset", preset.isVoid() ? NativeArgs() : argsOf ({preset})), true),
                   "{\"ok\": false, \"width\": 1440, \"height\": 900, \"hasSaved\": false}");
    EXPECT_EQ (
        juce::JSON::toString (b.call ("getCaptureStatus"), true),
        "{\"videoRecording\": false, \"elapsedSec\": 0.0, \"width\": 1440, \"height\": 900, \"hasSaved\": false}");
    // This comes last because the view is gone afterwards. Without it a screenshot completes with
    // void, not with an error object, while a video start still answers with an object. Its
    // message differs from the platform one above, so the view is checked first.
    b.component->webView.reset();
    EXPECT_TRUE (b.call ("captureScreenshot").isVoid());
    EXPECT_EQ (b.call ("startVideoRecording")["error"].toString(), "WebView not ready");
}

TEST (NativeDialogLook, ColoursAreSetAndDegenerateSizesDrawWithoutFailing)
{
    TolvaObsidianLookAndFeel look;
    EXPECT_EQ (look.findColour (juce::ResizableWindow::backgroundColourId), juce::Colour (0xff17171bu));
    EXPECT_EQ (look.findColour (juce::ToggleButton::tickColourId), juce::Colour (0xff76a6f5u));
    EXPECT_EQ (look.findColour (juce::ScrollBar::trackColourId), juce::Colour (0x00000000u));
    // The scheme's UI colours are stored apart from the colour ids that findColour reads, so one
    // can be right while the other is not.
    EXPECT_EQ (look.getCurrentColourScheme().getUIColour (juce::LookAndFeel_V4::ColourScheme::highlightedFill),
               juce::Colour (0xff273247u));

    // Nothing is read back from this canvas. The calls below pass by returning normally when given
    // sizes of 0 or 1 pixel.
    juce::Image canvas (juce::Image::ARGB, 200, 40, true);
    juce::Graphics g (canvas);
    juce::TextButton tiny;
    tiny.setSize (1, 1);
    look.drawButtonBackground (g, tiny, {}, true, false);
    juce::ComboBox box;
    box.setSize (1, 1);
    look.drawComboBox (g, 0, 0, false, 0, 0, 0, 0, box);
    look.drawPopupMenuBackground (g, 0, 0);

    // An item narrower than its 24 pixels of margins has no room for text: nothing lands where text would go.
    juce::Image narrow (juce::Image::ARGB, 40, 20, true);
    {
        // The item is 20 pixels wide, so its text area would be 20 - 24 = -4. The image is 40
        // wide, so text spilling out to the right would be caught too. The item is not highlighted
        // or ticked, which leaves text as the thing that could mark the transparent image.
        juce::Graphics gn (narrow);
        look.drawPopupMenuItem (gn, {0, 0, 20, 20}, false, true, false, false, false, "Wide text", "Ctrl+K", nullptr,
                                nullptr);
    }
    for (int x = 0; x < 40; ++x)
        for (int y = 0; y < 20; ++y)
            EXPECT_EQ (narrow.getPixelAt (x, y).getAlpha(), 0) << x << "," << y;

    // A disabled ticked box draws its tick at 45 % of the enabled alpha.
    const auto tickAlpha = [&] (bool enabled)
    {
        juce::Image box20 (juce::Image::ARGB, 20, 20, true);
        juce::Graphics gb (box20);
        juce::ToggleButton toggle;
        look.drawTickBox (gb, toggle, 0, 0, 20, 20, true, enabled, false, false);
        // Only pixels with red and green above 200 count, so the result is the highest alpha among
        // near-white pixels, or 0 when there are none. White at 45 % over black comes to about
        // 115, well under that limit.
        int most = 0;
        for (int x = 0; x < 20; ++x)
            for (int y = 0; y < 20; ++y)
                if (const auto p = box20.getPixelAt (x, y); p.getRed() > 200 && p.getGreen() > 200)
                    most = std::max (most, (int) p.getAlpha());
        return most;
    };
    EXPECT_GT (tickAlpha (true), 200);
    EXPECT_EQ (tickAlpha (false), 0) << "dimmed, the tick no longer reads as near-white on the box";
}

TEST (NativeDialogLook, TheStandaloneMakesItTheDefaultAndAPlugInLeavesTheDefaultAlone)
{
    auto& before = juce::LookAndFeel::getDefaultLookAndFeel();
    {
        Bridge plugin (true, false);
        EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), &before);
        // The plug-in's component still carries its own look, which its child components inherit,
        // so its drawing does not depend on the process-wide default it shares with the host.
        EXPECT_EQ (&plugin.component->getLookAndFeel(), &plugin.component->lookAndFeel);
    }
    {
        Bridge standalone;
        EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), &standalone.component->lookAndFeel);
    }
    // The look is a member of the component, so a default still pointing at it after the scope
    // ends would dangle.
    EXPECT_EQ (dynamic_cast<TolvaObsidianLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr)
        << "removed again with the component";
}

TEST (AudioSettingsDialog, OneWindowIsBroughtBackAndAClosedOneIsReplaced)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "needs a display (runs on a virtual X server as audio_settings_dialog_xvfb)";

    Bridge plugin (true, false);
    // The call completes with true in a plug-in as well, so the answer alone does not tell whether
    // a window was opened.
    EXPECT_EQ (plugin.call ("openAudioSettings"), juce::var (true));
    EXPECT_EQ (plugin.component->audioSettingsWindow, nullptr) << "a host owns the device";

    Bridge b;
    EXPECT_EQ (b.call ("openAudioSettings"), juce::var (true));
    // The raw pointer is kept to tell later whether the same window came back. It may be used only
    // until the call that follows Escape, which can replace the window.
    auto* first = b.component->audioSettingsWindow.get();
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (first->isVisible());
    auto* dialog = dynamic_cast<juce::DialogWindow*> (first);
    ASSERT_NE (dialog, nullptr);
    // The escaped bytes are the UTF-8 form of a long dash; juce::String needs fromUTF8 for text
    // outside ASCII.
    EXPECT_EQ (dialog->getName(), juce::String::fromUTF8 ("Audio & MIDI Device Settings \xe2\x80\x94 Kavel"));
    EXPECT_FALSE (dialog->isResizable());
    auto* content = dialog->getContentComponent();
    ASSERT_NE (content, nullptr);
    EXPECT_GE (content->getWidth(), 536); // the window may grow it to fit its frame
    auto* selector = content->getChildComponent (0);
    ASSERT_NE (dynamic_cast<juce::AudioDeviceSelectorComponent*> (selector), nullptr);
    EXPECT_EQ (selector->getPosition(), juce::Point<int> (14, 14));
    // The selector keeps 14 pixels on both sides, so a content width of 536 gives it 508.
    // Measuring against the actual width holds even when the frame has widened the content.
    EXPECT_EQ (selector->getWidth(), content->getWidth() - 28);

    b.call ("openAudioSettings");
    EXPECT_EQ (b.component->audioSettingsWindow.get(), first) << "brought to the front, not opened twice";

    // The key is handed straight to the dialog's handler, so the result does not depend on which
    // window has keyboard focus.
    EXPECT_TRUE (static_cast<juce::Component*> (dialog)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)))
        << "Escape closes it";
    // Escape hides the window but does not delete it; the object has to be alive for this read.
    EXPECT_FALSE (first->isVisible());
    b.call ("openAudioSettings");
    EXPECT_NE (b.component->audioSettingsWindow.get(), nullptr);
    EXPECT_TRUE (b.component->audioSettingsWindow->isVisible());
}
