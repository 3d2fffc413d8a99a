#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1 // for the X error guard around the embedding window
#include "platform/webview/WebView.h"

#include "platform/webview/WebViewServer.h"

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tolva::kavel
{

namespace webview_detail
{

/** The embedded view program as a child process; its standard input is our command pipe. Message thread. */
class ViewProcess
{
public:
    static constexpr const char* programName = "kavel-webview-host";

    /** Where the program is: $KAVEL_WEBVIEW_HOST, beside the module holding this code, else the build tree. */
    static juce::File findProgram()
    {
        if (auto fromEnv = juce::SystemStats::getEnvironmentVariable ("KAVEL_WEBVIEW_HOST", {}); fromEnv.isNotEmpty())
            return juce::File (fromEnv);

        Dl_info info{};
        if (::dladdr (reinterpret_cast<void*> (&ViewProcess::findProgram), &info) != 0 && info.dli_fname != nullptr)
        {
            auto beside = juce::File (juce::String::fromUTF8 (info.dli_fname)).getSiblingFile (programName);
            if (beside.existsAsFile())
                return beside;
        }
#ifdef KAVEL_WEBVIEW_HOST_BUILD_PATH
        return juce::File (KAVEL_WEBVIEW_HOST_BUILD_PATH);
#else
        return {};
#endif
    }

    ViewProcess (const juce::File& program, unsigned long hostWindow)
    {
        int fds[2];
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init (&actions);
        ::posix_spawn_file_actions_adddup2 (&actions, fds[0], STDIN_FILENO);

        const auto path = program.getFullPathName().toStdString();
        const auto window = std::to_string (hostWindow);
        std::vector<char*> argv{const_cast<char*> (path.c_str()), const_cast<char*> ("--plug"),
                                const_cast<char*> (window.c_str()), nullptr};

        if (::posix_spawn (&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        ::posix_spawn_file_actions_destroy (&actions);
        ::close (fds[0]);

        if (pid > 0)
            commandPipe = fds[1];
        else
            ::close (fds[1]);
    }

    ~ViewProcess()
    {
        if (commandPipe >= 0)
            ::close (commandPipe); // end of input: the program quits by itself
        if (pid <= 0)
            return;
        for (int i = 0; i < 40 && isRunning(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        if (isRunning())
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    bool isRunning()
    {
        if (pid <= 0)
            return false;
        if (::waitpid (pid, nullptr, WNOHANG) == 0)
            return true;
        pid = -1;
        return false;
    }

    /** One command line; false when the program is gone. */
    bool send (const juce::String& command)
    {
        if (commandPipe < 0)
            return false;
        const auto line = command.toStdString() + "\n";
        size_t written = 0;
        while (written < line.size())
        {
            const auto n = ::write (commandPipe, line.data() + written, line.size() - written);
            if (n > 0)
                written += static_cast<size_t> (n);
            else if (errno != EINTR)
                return false; // EPIPE: SIGPIPE is ignored process-wide once the server exists
        }
        return true;
    }

private:
    pid_t pid = -1;
    int commandPipe = -1;
};

} // namespace webview_detail

namespace
{
int ignoreXError (::Display*, XErrorEvent*)
{
    return 0;
}

/** Runs fn with X errors ignored. The embedding window may still name a window of a view program that has
    died; outside a JUCE application (a plug-in, a test) nobody else stops that error from ending the process. */
template <typename Fn> void withXErrorsIgnored (Fn&& fn)
{
    auto* x = juce::X11Symbols::getInstance();
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display != nullptr)
        x->xSync (display, False);
    auto previous = x->xSetErrorHandler (ignoreXError);
    fn();
    if (display != nullptr)
        x->xSync (display, False);
    x->xSetErrorHandler (previous);
}

/** Embedded view only with a display, the view program, and no setting asking for a plain address. */
bool wantsEmbeddedView (const juce::File& program)
{
    if (juce::SystemStats::getEnvironmentVariable ("KAVEL_WEBVIEW", {}).equalsIgnoreCase ("external"))
        return false;
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        return false;
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return false;
    return program.existsAsFile();
}
} // namespace

WebView::Options WebView::Options::withNativeFunction (const juce::Identifier& name, NativeFunction fn) const
{
    auto copy = *this;
    jassert (copy.natives.count (name.toString()) == 0); // names are unique
    copy.natives[name.toString()] = std::move (fn);
    return copy;
}

WebView::Options WebView::Options::withResourceProvider (ResourceProvider provider, std::optional<juce::String>) const
{
    auto copy = *this;
    copy.resourceProvider = std::move (provider);
    return copy;
}

WebView::Options WebView::Options::withNativeIntegrationEnabled (bool enabled) const
{
    auto copy = *this;
    copy.nativeIntegration = enabled;
    return copy;
}

WebView::WebView (const Options& options)
{
    auto& server = webview_detail::WebViewServer::getInstance();
    endpoint = std::make_shared<webview_detail::Endpoint> (webview_detail::makeRandomToken(), options.natives,
                                                           options.resourceProvider, options.nativeIntegration);
    server.addEndpoint (endpoint);
    root = "http://127.0.0.1:" + juce::String (server.getPort()) + "/" + juce::String (endpoint->token) + "/";

    if (wantsEmbeddedView (webview_detail::ViewProcess::findProgram()))
        createEmbeddingWindow();
}

WebView::~WebView()
{
    endpoint->alive = false; // posted natives and provider calls now do nothing
    webview_detail::WebViewServer::getInstance().removeEndpoint (endpoint->token);
    // The program goes first and takes its window with it. Destroyed first, the embedding window would destroy
    // the program's window under it while it still runs, and the program would end on an X error.
    viewProcess.reset();
    withXErrorsIgnored ([this] { embedded.reset(); });
}

void WebView::createEmbeddingWindow()
{
    withXErrorsIgnored ([this] { embedded.reset(); });
    embedded = std::make_unique<juce::XEmbedComponent> (true, false);
    embedded->setBounds (getLocalBounds());
    addChildComponent (*embedded);
    embedded->setVisible (isVisible());
}

void WebView::goToURL (const juce::String& url)
{
    pageUrl = url;
    if (embedded != nullptr)
    {
        if (viewProcess == nullptr || !viewProcess->isRunning()) // first page, or the program died
        {
            if (viewProcess != nullptr)
                createEmbeddingWindow(); // a fresh one: the old one still names the dead program's window
            viewProcess = std::make_unique<webview_detail::ViewProcess> (webview_detail::ViewProcess::findProgram(),
                                                                         embedded->getHostWindowID());
        }
        viewProcess->send ("navigate " + url);
        return;
    }
    if (url != lastPrintedUrl)
    {
        lastPrintedUrl = url;
        std::cout << "Kavel page: " << url << std::endl;
    }
}

void WebView::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& payload)
{
    if (!isVisible() || !endpoint->nativeIntegration)
        return;
    endpoint->broadcastEvent (webview_detail::makeEventMessage (eventId, payload));
}

bool WebView::isPageConnected() const
{
    return endpoint->hasStreams();
}

void WebView::resized()
{
    if (embedded != nullptr)
        embedded->setBounds (getLocalBounds());
}

void WebView::visibilityChanged()
{
    // The embedded X window is not a JUCE child for visibility: hide it along with us.
    if (embedded != nullptr)
        embedded->setVisible (isVisible());
}

} // namespace tolva::kavel
