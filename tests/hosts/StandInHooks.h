#pragma once

// Test hooks of the stand-in processor's .clap, found by the test host with dlsym. They look at the most
// recently created stand-in instance. Plain C so the host needs nothing of JUCE.

#include <cstddef>
#include <cstdint>

extern "C"
{
    struct KavelStandInHooks
    {
        // Main thread: the processor's own getStateInformation bytes; returns the full size.
        size_t (*copyOwnState) (uint8_t* dest, size_t capacity);
        // Main thread: the bytes the last setStateInformation received; returns the full size.
        size_t (*copyLastLoadedState) (uint8_t* dest, size_t capacity);
        int (*stateLoads)();
        // The processor's 60 Hz juce::Timer: callbacks so far and the thread of the last one (pthread_self).
        int (*timerTicks)();
        uintptr_t (*timerThread)();
        // Posts one call with juce::MessageManager::callAsync; counts and records where it ran.
        void (*postAsync)();
        int (*asyncRuns)();
        uintptr_t (*asyncThread)();
        // Calling thread: a whole edit of one parameter as an editor makes it (gesture, value, gesture end).
        void (*touchParam) (int index, float normalised);
        // Main thread: the open editor resizes itself, as the page's resize hook would. False when none is open.
        bool (*resizeEditor) (int width, int height);
        // Main thread: whether the open editor has a native window (set_parent embedded it).
        bool (*editorOnDesktop)();
        int (*prepareCalls)();
        int (*releaseCalls)();
        double (*lastSampleRate)();
        int (*lastBlockSize)();
    };

    typedef const KavelStandInHooks* (*KavelStandInHooksFn)();
}
