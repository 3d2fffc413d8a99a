#pragma once
// A stand-in MIDI input for machines without MIDI hardware: when the environment sets KAVEL_TEST_MIDI_STDIN
// to 1, each line of standard input ("b0 4a 7f": two to three bytes in hexadecimal) is handed to the engine's
// MIDI input callback, on a thread of its own as a device's messages would be. Off unless asked for.

#include "engine/KavelEngine.h"

#include <juce_core/juce_core.h>

namespace tolva::kavel
{

class TestMidiFeed : private juce::Thread
{
public:
    /** A feed when the environment asks for one, else null. */
    static std::unique_ptr<TestMidiFeed> fromEnvironment (KavelEngine& engine);
    /** Message thread: stops the reader before the engine goes. */
    ~TestMidiFeed() override;

    /** The message of one input line; nullopt for anything else. Any thread. */
    static std::optional<juce::MidiMessage> parseLine (const juce::String& line);

private:
    explicit TestMidiFeed (KavelEngine& engine);
    void run() override;

    KavelEngine& engine;
};

} // namespace tolva::kavel
