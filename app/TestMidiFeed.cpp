/*
 * Plays MIDI typed or piped into standard input, one message per line as hexadecimal bytes. A
 * background thread collects characters into lines, parseLine checks them, and valid messages
 * enter the engine on that thread. The engine must therefore outlive this object.
 */
#include "app/TestMidiFeed.h"

#include <poll.h>
#include <unistd.h>

namespace tolva::kavel
{

namespace
{
constexpr int pollMs = 100;    // how soon the reader notices it should stop
constexpr size_t maxLine = 64; // a longer line is dropped, not buffered
} // namespace

std::unique_ptr<TestMidiFeed> TestMidiFeed::fromEnvironment (KavelEngine& engine)
{
    // Without exactly "1" no object is made, so standard input is left unread.
    if (juce::SystemStats::getEnvironmentVariable ("KAVEL_TEST_MIDI_STDIN", {}) != "1")
        return nullptr;
    return std::unique_ptr<TestMidiFeed> (new TestMidiFeed (engine));
}

TestMidiFeed::TestMidiFeed (KavelEngine& e) : juce::Thread ("Test MIDI feed"), engine (e)
{
    startThread();
}

TestMidiFeed::~TestMidiFeed()
{
    // The reader wakes at least every 100 ms; 1200 ms leaves ample time for it to finish.
    stopThread (2 * pollMs + 1000);
}

// "90 3c 64" gives a three-byte note-on; "90 3c" is refused because that status byte calls for
// three.
std::optional<juce::MidiMessage> TestMidiFeed::parseLine (const juce::String& line)
{
    auto words = juce::StringArray::fromTokens (line.trim(), " ", "");
    words.removeEmptyStrings();
    if (words.size() < 2 || words.size() > 3)
        return std::nullopt;
    uint8_t bytes[3]{};
    for (int i = 0; i < words.size(); ++i)
    {
        if (words[i].length() > 2 || !words[i].containsOnly ("0123456789abcdefABCDEF"))
            return std::nullopt;
        bytes[i] = (uint8_t) words[i].getHexValue32();
        if ((i == 0) != ((bytes[i] & 0x80) != 0))
            return std::nullopt; // a status byte first, data bytes after it
    }
    const int expected = juce::MidiMessage::getMessageLengthFromFirstByte (bytes[0]);
    if (expected != words.size())
        return std::nullopt;
    return juce::MidiMessage (bytes, expected, juce::Time::getMillisecondCounterHiRes() * 0.001);
}

void TestMidiFeed::run()
{
    std::string line;
    bool overlong = false;
    while (!threadShouldExit())
    {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll (&fd, 1, pollMs);
        if (ready <= 0)
            continue;
        char buffer[256];
        // A read may end mid-line; the rest is joined on in the next round.
        const auto got = ::read (STDIN_FILENO, buffer, sizeof (buffer));
        if (got <= 0)
            return; // standard input closed
        for (ssize_t i = 0; i < got; ++i)
        {
            if (buffer[i] != '\n')
            {
                // The 65th character sets the flag, which lasts until the newline, so no part of
                // the line is parsed.
                overlong = overlong || line.size() >= maxLine;
                if (!overlong)
                    line.push_back (buffer[i]);
                continue;
            }
            if (!overlong)
                if (const auto message = parseLine (juce::String (line)))
                    engine.handleIncomingMidiMessage (nullptr, *message);
            line.clear();
            overlong = false;
        }
    }
}

} // namespace tolva::kavel
