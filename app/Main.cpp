// The standalone program: a JUCE application whose one window shows the page bridge, which owns the engine.
// One instance per user: a later launch hands its patch file to the running one and ends. Without a display
// there is no window; the engine and the page bridge run and the page address is printed.
#include "app/CommandLine.h"
#include "app/ConsoleModes.h"
#include "app/SingleInstance.h"
#include "app/TestMidiFeed.h"
#include "engine/EditorFront.h"
#include "engine/UserFolders.h"
#include "platform/Display.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <fcntl.h>
#include <unistd.h>

namespace tolva::kavel
{

namespace
{
constexpr int relaunchLockWaitMs = 10000; // how long a relaunched program waits for the old one to quit

/** The console modes write nothing to standard error: their callers read standard output only, and JACK's
    client library and plug-ins under test print there on their own. */
void silenceStandardError()
{
    const int devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0)
        return;
    ::dup2 (devNull, STDERR_FILENO);
    ::close (devNull);
}

/** What a later launch hands over: its patch file as a full path (it may have been named relative to that
    launch's own folder), or nothing. */
juce::String handOverMessage (const juce::String& commandLine)
{
    const auto file = patchFileFromCommandLine (commandLine);
    return file == juce::File() ? juce::String() : file.getFullPathName().quoted();
}
} // namespace

class KavelApplication : public juce::JUCEApplication
{
public:
    class MainWindow : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& name, juce::Colour background)
            : juce::DocumentWindow (name, background, juce::DocumentWindow::allButtons, true)
        {
        }

        void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

        EditorFront* mainComponent = nullptr;
    };

    ~KavelApplication() override
    {
        testMidiFeed.reset();
        mainWindow.reset();
    }

    const juce::String getApplicationName() override { return "Kavel"; }
    const juce::String getApplicationVersion() override { return "1.1.0"; }

    // JUCE's own single-instance check cannot hand a command line over on this system, so it is switched off
    // here and SingleInstance does the job in initialise, with the same rule for console tools.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        display::keepOffTheDefaultDisplay();
        const auto args = getCommandLineParameterArray();
        // Console modes, before anything of the instrument starts.
        if (args.size() >= 1 && args[0] == "--audio-diag")
        {
            silenceStandardError();
            runAudioDiagnostic();
            return;
        }
        if (args.size() >= 2 && args[0] == "--test-load")
        {
            silenceStandardError();
            runPluginLoadTest (args[1]);
        }
        if (args.size() >= 3 && args[0] == "--scan-plugin")
        {
            silenceStandardError();
            runScannerChild (args[1], args[2]);
        }

        if (!isConsoleLaunch (args))
        {
            const auto relaunchedFrom = juce::SystemStats::getEnvironmentVariable ("KAVEL_RELAUNCH_AFTER_PID", {});
            ::unsetenv ("KAVEL_RELAUNCH_AFTER_PID");
            // The lock lives in the user's runtime folder: the patch library's folder is shared by every edition
            // and may sit on a network home.
            auto lockFolder = SingleInstance::userRuntimeFolder();
            if (lockFolder == juce::File())
                lockFolder = userDataFolder (true);
            singleInstance = std::make_unique<SingleInstance> (lockFolder);
            const auto role = singleInstance->start (
                handOverMessage (commandLine),
                [this] (const juce::String& message) { anotherInstanceStarted (message); },
                relaunchedFrom.isNotEmpty() ? relaunchLockWaitMs : 0);
            if (role == SingleInstance::Role::handedOver)
            {
                std::cout << "Kavel: handed over to the running instance" << std::endl;
                quit();
                return;
            }
        }

        if (display::isAvailable())
            openMainWindow();
        else
            headlessComponent = EditorFront::create (nullptr, false, false);

        if (auto* component = getMainComponent())
            testMidiFeed = TestMidiFeed::fromEnvironment (component->getEngine());

        if (auto file = patchFileFromCommandLine (commandLine); file.existsAsFile())
            if (auto* component = getMainComponent())
                component->openExternalPatch (file);
    }

    void shutdown() override
    {
        testMidiFeed.reset();
        mainWindow.reset();
        headlessComponent.reset();
        singleInstance.reset();
    }

    void anotherInstanceStarted (const juce::String& commandLine) override
    {
        if (mainWindow != nullptr)
        {
            mainWindow->setMinimised (false);
            mainWindow->setVisible (true);
            mainWindow->toFront (true);
        }
        if (auto file = patchFileFromCommandLine (commandLine); file.existsAsFile())
            if (auto* component = getMainComponent())
                component->openExternalPatch (file);
    }

    void systemRequestedQuit() override { quit(); }

private:
    void openMainWindow()
    {
        const bool dark = display::isDarkModeActive();
        auto window =
            std::make_unique<MainWindow> (getApplicationName(), juce::Colour (dark ? 0xff111114u : 0xfff2f4f8u));
        window->setUsingNativeTitleBar (true);
        auto component = EditorFront::create (nullptr, false, false);
        window->mainComponent = component.get();
        window->setContentOwned (component.release(), true);
        window->setResizable (true, true);
        window->setResizeLimits (460, 540, 6144, 3456);
        if (const auto* screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            window->setBounds (screen->userArea);
        else
            window->centreWithSize (1440, 900);
        window->setVisible (true);
        mainWindow = std::move (window);
    }

    EditorFront* getMainComponent() const
    {
        if (mainWindow != nullptr)
            return mainWindow->mainComponent;
        return headlessComponent.get();
    }

    std::unique_ptr<SingleInstance> singleInstance;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<EditorFront> headlessComponent; // the page bridge without a display
    std::unique_ptr<TestMidiFeed> testMidiFeed;     // last, so it stops before the engine it feeds goes
};

juce::JUCEApplicationBase* createApplication()
{
    return new KavelApplication();
}

} // namespace tolva::kavel

// The entry point JUCE's application macro would write, with the factory inside our namespace.
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return tolva::kavel::createApplication();
}

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
