// The test MIDI input's line reader: what it hands to the engine and what it drops.
#include "app/TestMidiFeed.h"

#include <gtest/gtest.h>

using namespace tolva::kavel;

TEST (TestMidiFeed, ALineOfTwoOrThreeHexBytesIsOneCompleteMessageAndAnythingElseIsDropped)
{
    struct Case
    {
        const char* line;
        std::vector<uint8_t> bytes; // empty: dropped
    };
    const Case cases[] = {
        {"b0 4a 7f", {0xb0, 0x4a, 0x7f}},
        {"  90 3c 64  ", {0x90, 0x3c, 0x64}},
        {"C1 05", {0xc1, 0x05}}, // a program change is two bytes
        {"b0 4a", {}},           // a controller needs its value
        {"c1 05 06", {}},        // and a program change has none
        {"4a 7f 00", {}},        // data where the status byte belongs
        {"b0 80 10", {}},        // a status byte where data belongs
        {"b0 4a 7f 00", {}},     // too many
        {"b0 4a 1ff", {}},       // not a byte
        {"b0 4a zz", {}},        // not hexadecimal
        {"f0 01 f7", {}},        // system exclusive is not a short message
        {"", {}},
    };
    for (const auto& c : cases)
    {
        const auto message = TestMidiFeed::parseLine (c.line);
        if (c.bytes.empty())
        {
            EXPECT_FALSE (message.has_value()) << c.line;
            continue;
        }
        ASSERT_TRUE (message.has_value()) << c.line;
        EXPECT_EQ (std::vector<uint8_t> (message->getRawData(), message->getRawData() + message->getRawDataSize()),
                   c.bytes)
            << c.line;
    }
}
