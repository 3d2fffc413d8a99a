// A small program around the web view for browser tests and benchmarks: serves the fixture page and a few
// natives and shows the page, embedded in a window (--window) or as an address on standard output.
// It ends when its standard input ends, or when the page calls "quit".
#include "platform/webview/WebView.h"

#include <iostream>
#include <thread>

using namespace tolva::kavel;

namespace
{
// The extension is lowercased first, so "PAGE.HTML" is matched like "page.html". A type without a
// case here is sent as plain bytes.
juce::String mimeTypeFor (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js")
        return "application/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".txt")
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Called by the web view for each resource the page asks for. It turns the request path into a
// file below KAVEL_FIXTURE_DIR and returns its bytes with a MIME type, or nullopt when there is
// nothing to serve.
std::optional<WebView::Resource> serveFixtureFile (const juce::String& rawPath)
{
    // The query goes first, so a slash inside it cannot be taken for the start of the path:
    // "/app.js?from=a/b" gives "app.js". Text without a slash gives an empty string and so ends up
    // as the index page.
    auto path = rawPath.upToFirstOccurrenceOf ("?", false, false).fromFirstOccurrenceOf ("/", false, false);
    if (path.isEmpty())
        path = "index.html";
    if (path.contains ("..") || path.contains ("%"))
        return std::nullopt;
    const auto file = juce::File (KAVEL_FIXTURE_DIR).getChildFile (path);
    juce::MemoryBlock bytes;
    // A directory fails the first test and an unreadable file the second; both are answered like a
    // missing file.
    if (!file.existsAsFile() || !file.loadFileAsData (bytes))
        return std::nullopt;
    WebView::Resource r;
    r.data.resize (bytes.getSize());
    std::memcpy (r.data.data(), bytes.getData(), bytes.getSize());
    r.mimeType = mimeTypeFor (file);
    return r;
}

// Shows the view without owning it, so the view must outlive the window; main destroys them in
// that order.
class FixtureWindow : public juce::DocumentWindow
{
public:
    explicit FixtureWindow (WebView& view) : DocumentWindow ("Kavel web view fixture", juce::Colours::darkgrey, 0)
    {
        // The zero height applies only to a title bar drawn by JUCE, so the native one has to be
        // off for the page to have no strip above it.
        setUsingNativeTitleBar (false);
        setTitleBarHeight (0);
        // False keeps the window from taking its size from the view; setBounds below decides it.
        setContentNonOwned (&view, false);
        setBounds (0, 0, 640, 480);
        setVisible (true);
    }
};
} // namespace

int main (int argc, char** argv)
{
    const bool inWindow = argc > 1 && juce::String (argv[1]) == "--window";
    // Has to be in the environment before the view is built. The last argument replaces an
    // inherited value; with --window an inherited value stays as it is.
    if (!inWindow)
        ::setenv ("KAVEL_WEBVIEW", "external", 1);

    juce::ScopedJuceInitialiser_GUI juce;
    int arrivals = 0;
    std::unique_ptr<WebView> view;

    // Each native answers through its completion, at once or later. "arrival" and "emit" capture
    // locals of main by reference, so those must live until the dispatch loop has ended.
    auto options =
        WebView::Options()
            .withNativeIntegrationEnabled()
            .withResourceProvider (serveFixtureFile)
            .withNativeFunction ("ready",
                                 [] (const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done)
                                 {
                                     // endl flushes, so a process reading this output through a
                                     // pipe gets the line at once.
                                     std::cout << "fixture: page ready" << std::endl;
                                     done (true);
                                 })
            .withNativeFunction ("echo", [] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done)
                                 { done (args.isEmpty() ? juce::var() : args[0]); })
            .withNativeFunction ("add", [] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done)
                                 { done (static_cast<double> (args[0]) + static_cast<double> (args[1])); })
            // Completes with how many calls of it arrived before, so the page sees the order they ran in.
            .withNativeFunction ("arrival", [&arrivals] (const juce::Array<juce::var>&,
                                                         WebView::NativeFunctionCompletion done) { done (arrivals++); })
            // Completes after the given delay, so answers can overtake each other.
            .withNativeFunction ("later",
                                 [] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done)
                                 {
                                     // The arguments are a reference that may not last until the
                                     // timer fires, so the value is copied now.
                                     auto value = args[1];
                                     // The delay is in milliseconds: later(200, "a") followed by
                                     // later(50, "b") answers "b" first.
                                     juce::Timer::callAfterDelay (static_cast<int> (args[0]),
                                                                  [done, value] { done (value); });
                                 })
            .withNativeFunction ("emit",
                                 [&view] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion done)
                                 {
                                     done (true);
                                     // The view did not exist when this lambda was made; the
                                     // captured reference sees the pointer that main fills in
                                     // before the loop runs.
                                     view->emitEventIfBrowserIsVisible (args[0].toString(), args[1]);
                                 })
            .withNativeFunction ("quit",
                                 [] (const juce::Array<juce::var>&, WebView::NativeFunctionCompletion done)
                                 {
                                     // The answer is handed over before the loop is told to stop,
                                     // as nothing is dispatched after that.
                                     done (true);
                                     juce::MessageManager::getInstance()->stopDispatchLoop();
                                 });

    view = std::make_unique<WebView> (options);
    view->setSize (640, 480);
    view->setVisible (true);
    std::unique_ptr<FixtureWindow> window;
    if (inWindow)
        window = std::make_unique<FixtureWindow> (*view);
    std::cout << "fixture: " << (view->isEmbedded() ? "embedded" : "external") << std::endl;
    // serveFixtureFile drops the query, so this loads index.html while the page can still read
    // osTheme from its address.
    view->goToURL (view->getResourceProviderRoot() + "?osTheme=dark");

    // Input lines are read and discarded; only the end of input matters. The stop is posted to the
    // message thread instead of being called from here.
    std::thread stdinWatch (
        []
        {
            std::string line;
            while (std::getline (std::cin, line))
            {
            }
            juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        });
    // A join would hang after "quit", because standard input may still be open then.
    stdinWatch.detach();

    juce::MessageManager::getInstance()->runDispatchLoop();
    // The window goes first because it still points at the view. Both are reset by hand since
    // _Exit runs no destructors.
    window.reset();
    view.reset();
    std::_Exit (0); // the stdin watcher may still be blocked in a read
}
