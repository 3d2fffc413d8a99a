// The page in the embedded view program on a display (run under xvfb-run as embedded_view_capture_xvfb):
// a screenshot through the capture native holds the page's own pixels, and without the view program the
// window says so, with the page address and a button that hands it to the browser.
#include "ui_bridge/MiscNativesSupport.h"

using namespace tolva::kavel;
using bridge_test::ScriptedChooser;

namespace
{
constexpr juce::uint32 pageColour = 0xff2d7ff9;

bool hasDisplay()
{
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()
           && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

/** A main component on the desktop whose page is one colour from edge to edge. */
struct PageOnScreen
{
    PageOnScreen()
    {
        ::unsetenv ("KAVEL_WEBVIEW");
        uiFolder = bridge_test::freshFolder ("kavel-embedded-ui");
        // Style and script are files of their own: the content policy allows nothing inline.
        uiFolder.getChildFile ("index.html")
            .replaceWithText ("<!doctype html><html><head><link rel=\"stylesheet\" href=\"page.css\"></head><body>"
                              "<script type=\"module\" src=\"page.js\"></script></body></html>");
        uiFolder.getChildFile ("page.css")
            .replaceWithText ("body { margin: 0; height: 100vh; background: #2d7ff9; }\n");
        uiFolder.getChildFile ("page.js").replaceWithText (
            "import { call } from \"./__webview/bridge.js\";\ncall (\"uiReady\");\n");
        KavelMainComponent::Environment env;
        env.uiFolder = [this] { return uiFolder; };
        component = std::make_unique<KavelMainComponent> (&engine, true, false, env);
        component->setBounds (0, 0, 800, 600);
        component->addToDesktop (0);
        component->setVisible (true);
    }

    ~PageOnScreen()
    {
        component.reset();
        uiFolder.deleteRecursively();
    }

    /** Share of the image's pixels within a few steps of the colour. */
    static double share (const juce::Image& image, juce::Colour colour)
    {
        if (!image.isValid())
            return 0.0;
        int near = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto p = image.getPixelAt (x, y);
                near += std::abs (p.getRed() - colour.getRed()) < 6 && std::abs (p.getGreen() - colour.getGreen()) < 6
                        && std::abs (p.getBlue() - colour.getBlue()) < 6;
            }
        return near / (double) (image.getWidth() * image.getHeight());
    }

    KavelEngine engine{true, false};
    juce::File uiFolder;
    std::unique_ptr<KavelMainComponent> component;
};

juce::var callNative (KavelMainComponent& component, const char* name, const NativeArgs& args = {})
{
    auto answer = std::make_shared<juce::var> ("<no completion>");
    invokeNativeFunction (component, *findNativeFunction (name), args, [answer] (juce::var v) { *answer = v; });
    webview_test::pumpUntil ([&] { return answer->toString() != "<no completion>"; });
    return *answer;
}
} // namespace

TEST (EmbeddedView, AScreenshotThroughTheCaptureNativeHoldsThePagesOwnColours)
{
    if (!hasDisplay())
        GTEST_SKIP() << "needs a display (runs under xvfb-run as embedded_view_capture_xvfb)";
    PageOnScreen screen;
    ASSERT_TRUE (screen.component->webView->isEmbedded());
    // Generous: a view program's first start on a busy machine sets up WebKit's caches.
    ASSERT_TRUE (webview_test::pumpUntil ([&] { return screen.component->pageAlive; }, 120000))
        << "the page never loaded";

    const auto dir = bridge_test::freshFolder ("kavel-embedded-shots");
    ScriptedChooser chooser ([&] (const SaveChooserRequest&) { return dir.getChildFile ("page.png"); });
    // The page reported itself before WebKit painted it; a busy machine paints later still.
    juce::var saved;
    double covered = 0.0;
    const auto end = juce::Time::getMillisecondCounter() + 60000;
    while (covered < 0.95 && juce::Time::getMillisecondCounter() < end)
    {
        saved = callNative (*screen.component, "captureScreenshot");
        ASSERT_TRUE ((bool) saved["ok"]) << juce::JSON::toString (saved);
        covered = PageOnScreen::share (juce::ImageFileFormat::loadFrom (dir.getChildFile ("page.png")),
                                       juce::Colour (pageColour));
        if (covered < 0.95)
            webview_test::pumpUntil ([] { return false; }, 200);
    }
    EXPECT_GT (covered, 0.95) << "the page's colour in the screenshot";
    EXPECT_EQ ((int) saved["width"], 800);
    EXPECT_EQ ((int) saved["height"], 600);
    dir.deleteRecursively();
}

TEST (EmbeddedView, WithoutTheViewProgramTheWindowShowsTheMessageTheAddressAndABrowserButton)
{
    if (!hasDisplay())
        GTEST_SKIP() << "needs a display (runs under xvfb-run as embedded_view_capture_xvfb)";
    struct NoViewProgram
    {
        NoViewProgram() { ::setenv ("KAVEL_WEBVIEW_HOST", "/nonexistent/kavel-webview-host", 1); }
        ~NoViewProgram()
        {
            if (previous.isEmpty())
                ::unsetenv ("KAVEL_WEBVIEW_HOST");
            else
                ::setenv ("KAVEL_WEBVIEW_HOST", previous.toRawUTF8(), 1);
        }
        juce::String previous = juce::SystemStats::getEnvironmentVariable ("KAVEL_WEBVIEW_HOST", {});
    } noViewProgram;
    PageOnScreen screen;
    auto& view = *screen.component->webView;
    EXPECT_FALSE (view.isEmbedded());
    ASSERT_TRUE (view.isShowingUnavailableMessage());
    const auto address = view.getPageUrl();
    EXPECT_TRUE (address.startsWith (view.getResourceProviderRoot() + "?osTheme="));
    EXPECT_TRUE (view.getUnavailableMessage().contains ("(kavel-webview-host) is missing"));
    EXPECT_TRUE (view.getUnavailableMessage().endsWith ("\n" + address));

    // Its drawing: the amber strip and button on the dark panel.
    const auto drawing = view.createComponentSnapshot (view.getLocalBounds());
    EXPECT_GT (PageOnScreen::share (drawing, juce::Colour (0xfff5b942)), 0.005);
    EXPECT_GT (PageOnScreen::share (drawing, juce::Colour (0xff111114)), 0.5);

    juce::StringArray opened;
    view.onOpenInBrowser = [&] (const juce::String& url) { opened.add (url); };
    juce::TextButton* button = nullptr;
    std::function<void (juce::Component&)> find = [&] (juce::Component& c)
    {
        for (auto* child : c.getChildren())
        {
            if (auto* b = dynamic_cast<juce::TextButton*> (child))
                button = b;
            find (*child);
        }
    };
    find (view);
    ASSERT_NE (button, nullptr);
    EXPECT_EQ (button->getButtonText(), "Open in Browser");
    button->onClick();
    EXPECT_EQ (opened, juce::StringArray (address));
}
