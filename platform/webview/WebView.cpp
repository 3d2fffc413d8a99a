// Shows a web page inside this component by running a child program in an embedded X11 window, and
// falls back to a message panel or a printed address when that cannot work. The first goToURL
// starts the child, later ones write command lines to its pipe, and a timer polls the reply pipe,
// completes snapshots and notices that the child has ended. One ending is answered with a new
// window and child at the stored address, the next with the panel, which then stays. The window,
// child and snapshot map are shared without locks, so this work belongs on the message thread.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1 // for the X error guard around the embedding window
#include "platform/webview/WebView.h"

#include "platform/webview/WebViewServer.h"

#include "platform/Display.h"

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

/** The embedded view program as a child process; its standard input is our command pipe and its descriptor 3
    the pipe it answers on. Message thread. */
class ViewProcess
{
public:
    static constexpr const char* programName = "kavel-webview-host";

    // Leaves pid and both pipe descriptors at -1 when anything fails, and the other methods read
    // that as "not running". Callers therefore learn of a failed start from isRunning or send, not
    // from an exception.
    ViewProcess (const juce::File& program, unsigned long hostWindow)
    {
        if (program == juce::File())
            return;
        // Close-on-exec keeps these four descriptors out of the child. Only the copies made by
        // dup2 below, which lose that flag, survive the exec. If the child inherited our write end
        // of the command pipe, closing it here would never give the child its end of input.
        int commands[2], replies[2];
        if (::pipe2 (commands, O_CLOEXEC) != 0)
            return;
        if (::pipe2 (replies, O_CLOEXEC) != 0)
        {
            ::close (commands[0]);
            ::close (commands[1]);
            return;
        }

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init (&actions);
        ::posix_spawn_file_actions_adddup2 (&actions, commands[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2 (&actions, replies[1], replyFdInChild);

        // These strings own the characters that argv points to, so they have to live until
        // posix_spawn has returned.
        const auto path = program.getFullPathName().toStdString();
        const auto window = std::to_string (hostWindow);
        const auto replyFd = std::to_string (replyFdInChild);
        std::vector<char*> argv{const_cast<char*> (path.c_str()),    const_cast<char*> ("--plug"),
                                const_cast<char*> (window.c_str()),  const_cast<char*> ("--reply-fd"),
                                const_cast<char*> (replyFd.c_str()), nullptr};

        if (::posix_spawn (&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        ::posix_spawn_file_actions_destroy (&actions);
        ::close (commands[0]);
        ::close (replies[1]);

        // The child's two pipe ends are closed here by now in either case. That lets a read report
        // end of file, and a write report EPIPE, once the child is gone.
        if (pid > 0)
        {
            commandPipe = commands[1];
            // Reads must not block, because readReplies runs on the message thread and drains the
            // pipe until nothing is left. The command pipe stays blocking.
            replyPipe = replies[0];
            ::fcntl (replyPipe, F_SETFL, ::fcntl (replyPipe, F_GETFL) | O_NONBLOCK);
        }
        else
        {
            ::close (commands[1]);
            ::close (replies[0]);
        }
    }

    ~ViewProcess()
    {
        if (commandPipe >= 0)
            ::close (commandPipe); // end of input: the program quits by itself
        if (replyPipe >= 0)
            ::close (replyPipe);
        if (pid <= 0)
            return;
        // Waits up to 40 times 5 ms, about 200 ms, for the child to quit after its input has
        // closed. isRunning also reaps it, so a child that leaves in time needs no further wait.
        for (int i = 0; i < 40 && isRunning(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        if (isRunning())
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    // Reaps the child as a side effect: waitpid gives 0 while it runs, and any other result means
    // it has ended or can't be waited for. Once false, the answer stays false.
    bool isRunning()
    {
        if (pid <= 0)
            return false;
        if (::waitpid (pid, nullptr, WNOHANG) == 0)
            return true;
        // Forgets the number after reaping, since the system may give it to another process that
        // the destructor would then kill.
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
        // A write may take only part of the line, so the loop goes on from what was written, and a
        // signal that interrupts it just leads to another try.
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

    /** The complete answer lines that have arrived, without blocking. A line longer than the cap is dropped. */
    juce::StringArray readReplies()
    {
        juce::StringArray lines;
        if (replyPipe < 0)
            return lines;
        char chunk[512];
        for (;;)
        {
            // Zero means the child has closed its end, a negative value mostly that the pipe is
            // empty for now. Both end the loop, and the bytes gathered so far are still split into
            // lines.
            const auto n = ::read (replyPipe, chunk, sizeof (chunk));
            if (n <= 0)
                break;
            partial.append (chunk, static_cast<size_t> (n));
        }
        // A reply can arrive in pieces. With "snapshot 1 fai" in one read and "led" plus a newline
        // in the next, the first call returns nothing and the second returns the whole line.
        for (auto newline = partial.find ('\n'); newline != std::string::npos; newline = partial.find ('\n'))
        {
            lines.add (juce::String::fromUTF8 (partial.data(), (int) newline));
            partial.erase (0, newline + 1);
        }
        // Checked after the complete lines have been taken out, so it measures only an unfinished
        // one and bounds what a child that never ends its line can make us hold.
        if (partial.size() > maxReplyLine)
            partial.clear();
        return lines;
    }

private:
    static constexpr int replyFdInChild = 3;
    static constexpr size_t maxReplyLine = 4096;
    pid_t pid = -1;
    int commandPipe = -1, replyPipe = -1;
    std::string partial;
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
    // X errors arrive asynchronously. The first sync delivers those of earlier requests to the old
    // handler, and the second brings in those caused by fn while they are still ignored. Without
    // the second, they could reach the restored handler and end the process.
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

/** A window of our own only with a display and no setting asking for a plain address. */
bool wantsWindow()
{
    if (juce::SystemStats::getEnvironmentVariable ("KAVEL_WEBVIEW", {}).equalsIgnoreCase ("external"))
        return false;
    return display::isAvailable();
}

/** The file of the module (program or plug-in library) that holds this code. */
juce::File moduleFile()
{
    // Looks up the module by the address of this very function, so inside a plug-in it finds the
    // library and not the host's executable. The executable is the fallback when the lookup gives
    // no usable absolute path.
    Dl_info info{};
    if (::dladdr (reinterpret_cast<const void*> (&moduleFile), &info) != 0 && info.dli_fname != nullptr
        && juce::File::isAbsolutePath (info.dli_fname))
    {
        const juce::File file (juce::String::fromUTF8 (info.dli_fname));
        if (file.existsAsFile())
            return file;
    }
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

// Also the longest usual delay before a snapshot answer or the child's end is noticed, as both are
// polled at this interval.
constexpr int watchIntervalMs = 250;
constexpr double snapshotTimeoutMs = 10000.0;
} // namespace

//== The message shown when there is no view program =================================================

class WebView::UnavailablePanel : public juce::Component
{
public:
    UnavailablePanel (WebView& ownerIn) : owner (ownerIn)
    {
        setOpaque (true);
        title.setJustificationType (juce::Justification::centred);
        title.setColour (juce::Label::textColourId, juce::Colour (0xffe8eaf0));
        title.setFont (juce::Font (20.0f, juce::Font::bold));
        addAndMakeVisible (title);
        address.setReadOnly (true);
        address.setJustification (juce::Justification::centred);
        address.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff1d1f26));
        address.setColour (juce::TextEditor::textColourId, juce::Colour (0xff8ab6ff));
        address.setColour (juce::TextEditor::outlineColourId, juce::Colour (0xff33363f));
        address.setFont (juce::Font (15.0f));
        address.setTitle ("Page address");
        addAndMakeVisible (address);
        open.setButtonText ("Open in Browser");
        open.setColour (juce::TextButton::buttonColourId, juce::Colour (messageAccent));
        open.setColour (juce::TextButton::textColourOffId, juce::Colours::black);
        open.onClick = [this]
        {
            if (owner.onOpenInBrowser && owner.pageUrl.isNotEmpty())
                owner.onOpenInBrowser (owner.pageUrl);
        };
        addAndMakeVisible (open);
    }

    // The reason must be a single line: getMessage joins it to the address with a newline, and
    // goToURL cuts it off there to keep the reason when only the address changes.
    void show (const juce::String& why, const juce::String& url)
    {
        title.setText (why, juce::dontSendNotification);
        address.setText (url, false);
        setTitle (why + "\n" + url);
    }

    juce::String getMessage() const { return title.getText() + "\n" + address.getText(); }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xff111114));
        g.setColour (juce::Colour (messageAccent)); // a strip that tells this message from a page at a glance
        g.fillRect (getLocalBounds().removeFromTop (6));
    }

    void resized() override
    {
        // The content is at most 720 wide and otherwise leaves 20 on each side: a width of 600
        // gives 560. The rows use 60 + 34 + 24 + 36 = 154 of the 170 in height.
        auto area = getLocalBounds().withSizeKeepingCentre (juce::jmin (getWidth() - 40, 720), 170);
        title.setBounds (area.removeFromTop (60));
        address.setBounds (area.removeFromTop (34));
        area.removeFromTop (24);
        open.setBounds (area.removeFromTop (36).withSizeKeepingCentre (180, 36));
    }

    static constexpr juce::uint32 messageAccent = 0xfff5b942;

private:
    WebView& owner;
    juce::Label title;
    juce::TextEditor address;
    juce::TextButton open;
};

class WebView::Watcher : public juce::Timer
{
public:
    explicit Watcher (WebView& ownerIn) : owner (ownerIn) { startTimer (watchIntervalMs); }
    void timerCallback() override { owner.checkViewProcess(); }

private:
    WebView& owner;
};

juce::File WebView::findViewProgram()
{
    const auto name = webview_detail::ViewProcess::programName;
    // A set variable is final: if it is relative or names no file, the result is empty and the
    // usual places are not tried. The path is tested for being absolute first, because juce::File
    // expects absolute paths.
    if (auto fromEnv = juce::SystemStats::getEnvironmentVariable ("KAVEL_WEBVIEW_HOST", {}); fromEnv.isNotEmpty())
        return juce::File::isAbsolutePath (fromEnv) && juce::File (fromEnv).existsAsFile() ? juce::File (fromEnv)
                                                                                           : juce::File();
    // For a module in /usr/bin the candidates are /usr/bin/kavel-webview-host and then
    // /usr/lib/kavel/kavel-webview-host.
    const auto folder = moduleFile().getParentDirectory();
    for (const auto& candidate : {folder.getChildFile (name), folder.getSiblingFile ("lib/kavel").getChildFile (name)})
        if (candidate.existsAsFile())
            return candidate;
    return {};
}

// Like the other with functions, returns a changed copy and leaves this object alone, so a call
// whose result is dropped has no effect.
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

    if (!wantsWindow())
        return;
    // No address is known yet, so the panel starts without one and nothing is printed until
    // goToURL supplies it. In the other case only the window is made here, and the child waits for
    // the first address.
    if (findViewProgram() == juce::File())
        showUnavailable ("The page view program (kavel-webview-host) is missing. Open the page in a browser:");
    else
        createEmbeddingWindow();
}

WebView::~WebView()
{
    endpoint->alive = false; // posted natives and provider calls now do nothing
    webview_detail::WebViewServer::getInstance().removeEndpoint (endpoint->token);
    // The watcher first, so the program's ending here is not taken for a crash to restart from. Then the program,
    // which takes its window with it: destroyed first, the embedding window would destroy the program's window
    // under it while it still runs, and the program would end on an X error.
    watcher.reset();
    // Snapshots still waiting are dropped without calling their callbacks, which may refer to
    // objects that are already going away.
    pendingSnapshots.clear();
    viewProcess.reset();
    withXErrorsIgnored ([this] { embedded.reset(); });
}

// Also used for a restart, so an earlier window is destroyed first, with X errors ignored. The new
// one takes keyboard focus, may not be resized by the foreign window, and follows this component's
// own visibility.
void WebView::createEmbeddingWindow()
{
    withXErrorsIgnored ([this] { embedded.reset(); });
    embedded = std::make_unique<juce::XEmbedComponent> (true, false);
    embedded->setBounds (getLocalBounds());
    addChildComponent (*embedded);
    embedded->setVisible (isVisible());
}

// Needs the embedding window, whose X id is handed to the child. The program is looked up again on
// each start, so one that has vanished since construction shows up as a child that isn't running.
void WebView::startViewProcess()
{
    viewProcess = std::make_unique<webview_detail::ViewProcess> (findViewProgram(), embedded->getHostWindowID());
    if (watcher == nullptr)
        watcher = std::make_unique<Watcher> (*this);
    else
        watcher->startTimer (watchIntervalMs);
}

void WebView::goToURL (const juce::String& url)
{
    // Stored before anything is sent, because a restart navigates to this value. A command lost to
    // a dying child is thus made good when the watcher starts the next one.
    pageUrl = url;
    if (unavailable != nullptr)
    {
        unavailable->show (unavailable->getMessage().upToFirstOccurrenceOf ("\n", false, false), url);
        printAddress (url);
        return;
    }
    if (embedded != nullptr)
    {
        if (viewProcess == nullptr)
            startViewProcess();
        if (!viewProcess->isRunning() || !viewProcess->send ("navigate " + url))
            checkViewProcess();
        return;
    }
    printAddress (url);
}

void WebView::printAddress (const juce::String& url)
{
    // The same address can come from both goToURL and showUnavailable, and this keeps it from
    // being printed twice in a row.
    if (url != lastPrintedUrl)
    {
        lastPrintedUrl = url;
        std::cout << "Kavel page: " << url << std::endl;
    }
}

void WebView::showUnavailable (const juce::String& why)
{
    // The window can go before the child here, unlike in the destructor, because both callers
    // arrive without a running child.
    withXErrorsIgnored ([this] { embedded.reset(); });
    viewProcess.reset();
    if (watcher != nullptr)
        watcher->stopTimer(); // this may run inside its callback
    // The map is emptied before the callbacks run, so a callback may ask for another snapshot
    // without disturbing this loop. With viewProcess already reset, such a request fails at once.
    for (auto& [id, pending] : std::exchange (pendingSnapshots, {}))
        pending.done (false, 0, 0);
    if (unavailable == nullptr)
    {
        unavailable = std::make_unique<UnavailablePanel> (*this);
        addAndMakeVisible (*unavailable);
    }
    unavailable->setBounds (getLocalBounds());
    unavailable->show (why, pageUrl);
    if (pageUrl.isNotEmpty())
        printAddress (pageUrl);
}

void WebView::checkViewProcess()
{
    if (viewProcess == nullptr)
        return;
    // Replies are read before the check for a dead child, so an answer written just before it
    // ended still counts.
    for (const auto& line : viewProcess->readReplies())
    {
        // "snapshot <id> ok <width> <height>" or "snapshot <id> failed"
        const auto words = juce::StringArray::fromTokens (line, " ", "");
        if (words.size() < 3 || words[0] != "snapshot")
            continue;
        const auto found = pendingSnapshots.find (words[1].getIntValue());
        // An id that is not waiting belongs to a snapshot that has already timed out. Ids come
        // from a rising counter, so a late answer can't be taken for a newer request's.
        if (found == pendingSnapshots.end())
            continue;
        // Moved out and erased before the call, so the entry is gone if the callback asks for a
        // new snapshot.
        auto done = std::move (found->second.done);
        pendingSnapshots.erase (found);
        // "snapshot 7 ok 800 600" has five words and reports true, 800, 600 for id 7. "snapshot 7
        // failed", or an ok without both sizes, reports false, 0, 0.
        const bool ok = words[2] == "ok" && words.size() >= 5;
        done (ok, ok ? words[3].getIntValue() : 0, ok ? words[4].getIntValue() : 0);
    }
    const auto now = juce::Time::getMillisecondCounterHiRes();
    for (auto it = pendingSnapshots.begin(); it != pendingSnapshots.end();)
    {
        if (now < it->second.deadlineMs)
        {
            ++it;
            continue;
        }
        auto done = std::move (it->second.done);
        it = pendingSnapshots.erase (it);
        done (false, 0, 0);
    }

    if (viewProcess->isRunning())
        return;
    // The count is never refilled, so it covers the view's whole life. If the child can't start at
    // all, goToURL lands here and uses up the one restart, and the next timer tick shows the
    // panel.
    if (restartsLeft > 0)
    {
        --restartsLeft;
        createEmbeddingWindow(); // a fresh one: the old one still names the dead program's window
        startViewProcess();
        if (pageUrl.isNotEmpty() && viewProcess->isRunning())
            viewProcess->send ("navigate " + pageUrl);
        return;
    }
    showUnavailable ("The page view program (kavel-webview-host) has stopped. Open the page in a browser:");
}

void WebView::snapshotPageToPng (const juce::File& file, SnapshotDone done)
{
    const auto path = file.getFullPathName();
    // Commands are separated by newlines, so a path holding a line break would be read as two
    // commands and is refused. This refusal calls done before the function returns.
    if (viewProcess == nullptr || !viewProcess->isRunning() || path.containsAnyOf ("\r\n"))
    {
        done (false, 0, 0);
        return;
    }
    const int id = nextSnapshotId++;
    if (!viewProcess->send ("snapshot " + juce::String (id) + " " + path))
    {
        done (false, 0, 0);
        return;
    }
    // Registering after the send loses no answer, because replies are read only in
    // checkViewProcess, on this same thread.
    pendingSnapshots[id] = {std::move (done), juce::Time::getMillisecondCounterHiRes() + snapshotTimeoutMs};
}

bool WebView::isShowingUnavailableMessage() const
{
    return unavailable != nullptr;
}

juce::String WebView::getUnavailableMessage() const
{
    return unavailable != nullptr ? unavailable->getMessage() : juce::String();
}

void WebView::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& payload)
{
    // Tested before the message is built, so a hidden view spends nothing on events, and they are
    // dropped rather than kept for later.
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
    if (unavailable != nullptr)
        unavailable->setBounds (getLocalBounds());
}

void WebView::visibilityChanged()
{
    // The embedded X window is not a JUCE child for visibility: hide it along with us.
    if (embedded != nullptr)
        embedded->setVisible (isVisible());
}

} // namespace tolva::kavel
