// Console build of the engine: opens the audio device, plays the fixed graph and says which
// device it opened. Runs until interrupted, or for the seconds given with --seconds.
#include "engine/KavelEngine.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdio>

namespace
{
volatile std::sig_atomic_t stopRequested = 0;
void requestStop (int) { stopRequested = 1; }
} // namespace

int main (int argc, char** argv)
{
    double seconds = -1.0;
    for (int i = 1; i + 1 < argc; ++i)
        if (juce::String (argv[i]) == "--seconds")
            seconds = juce::String (argv[i + 1]).getDoubleValue();

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    juce::ScopedJuceInitialiser_GUI juceInit;
    {
        tolva::kavel::KavelEngine engine (false, false);
        if (auto* device = engine.deviceManager.getCurrentAudioDevice())
            std::printf ("Kavel: playing on \"%s\" (%s), %.0f Hz, %d samples\n", device->getName().toRawUTF8(),
                         device->getTypeName().toRawUTF8(), device->getCurrentSampleRate(),
                         device->getCurrentBufferSizeSamples());
        else
            std::printf ("Kavel: no audio device could be opened; the engine runs at %.0f Hz\n", engine.getSampleRate());
        std::fflush (stdout);

        const auto started = juce::Time::getMillisecondCounterHiRes();
        while (stopRequested == 0 && (seconds < 0.0 || juce::Time::getMillisecondCounterHiRes() - started < seconds * 1000.0))
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    }
    juce::MessageManager::deleteInstance();
    return 0;
}
