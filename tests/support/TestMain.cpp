// Test entry point: every run gets its own HOME, so no test reads or writes a user's files,
// and JUCE's message manager exists on the main thread for posted calls.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main (int argc, char** argv)
{
    char pattern[] = "/tmp/kavel-test-home-XXXXXX";
    const char* home = ::mkdtemp (pattern);
    if (home == nullptr)
        return 2;
    ::setenv ("HOME", home, 1);

    ::testing::InitGoogleTest (&argc, argv);
    int rc = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
        // Leaks are looked for while every thread is steady: at exit, threads that the shutdown ends are still
        // going away, and the leak checker now and then crashes on one of them.
        __lsan_do_leak_check();
#endif
        // The initialiser's end stops the timer thread before it deletes the message manager; deleting the
        // manager first raced with a timer still posting to it.
    }
    std::error_code ec;
    std::filesystem::remove_all (home, ec);
    return rc;
}
