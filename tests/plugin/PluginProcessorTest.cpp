// The plug-in processor as a host drives it: state blobs in and out, restores from other threads,
// the timer's forwarding of host parameters, and the bus layouts each edition takes.
#include "plugin/KavelPluginEditor.h"
#include "plugin/KavelPluginProcessor.h"
#include "tests/support/CpuTime.h"
#include "tests/support/OfflineEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace tolva::kavel::test
{
namespace
{

juce::MemoryBlock saveState (KavelPluginProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// Puts the value together byte by byte, lowest first, so neither the machine's byte order nor the
// alignment of the offset matters: 05 00 00 00 reads as 5. It checks no bounds, so offset + 4 must
// lie within the block.
uint32_t readLe32 (const juce::MemoryBlock& b, size_t offset)
{
    const auto* d = static_cast<const uint8_t*> (b.getData()) + offset;
    return (uint32_t) d[0] | ((uint32_t) d[1] << 8) | ((uint32_t) d[2] << 16) | ((uint32_t) d[3] << 24);
}

/** A blob as the processor writes it, with any root tag, attributes and text. */
juce::MemoryBlock blobWith (const juce::String& tag, const juce::StringPairArray& attributes,
                            const juce::String& text = {})
{
    juce::XmlElement xml (tag);
    for (const auto& key : attributes.getAllKeys())
        xml.setAttribute (key, attributes[key]);
    // Without text the element gets no child, the same form a processor without a patch writes.
    if (text.isNotEmpty())
        xml.addTextElement (text);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return block;
}

void restore (KavelPluginProcessor& p, const juce::MemoryBlock& b)
{
    p.setStateInformation (b.getData(), (int) b.getSize());
}

// The values in host index order: 0 is morphX, 1 morphY, 2 spatialIntensity and 3 masterVolume.
std::array<float, 4> paramValues (const KavelPluginProcessor& p)
{
    std::array<float, 4> v{};
    for (int i = 0; i < 4; ++i)
        v[(size_t) i] = p.getHostParam (i)->get();
    return v;
}

// Both numbers lie beyond what the engine takes: a bpm of 300 has to reach it as 165, and an
// intensity of 1.7 as 1.
const char* const polyPatch = R"({"bpm":300,"modules":[{"id":"p1","type":"poly"}],"cables":[],)"
                              R"("spatial":{"enabled":false,"intensity":1.7}})";

} // namespace

TEST (PluginState, AFreshInstanceWritesTheEmptyElementWithTheDefaultsBetweenMagicLengthAndZero)
{
    KavelPluginProcessor p (false);
    const auto blob = saveState (p);
    // Nine bytes are the frame itself: 4 of magic, 4 of length and the closing zero. The test has
    // to stop here on a shorter blob, or the unsigned size - 9 below would wrap round to a huge
    // length.
    ASSERT_GT (blob.getSize(), 9u);
    const auto* bytes = static_cast<const char*> (blob.getData());
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    EXPECT_EQ (readLe32 (blob, 4), blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], '\0');

    const juce::String xml (juce::CharPointer_UTF8 (bytes + 8), (size_t) (blob.getSize() - 9));
    // The expected prefix stops at the opening quote of spatialIntensity, because 0.72 has no
    // exact float and may be written with more digits, while 0.5 is exact. The inexact values are
    // compared as numbers further down.
    EXPECT_TRUE (xml.startsWith (
        R"(<?xml version="1.0" encoding="UTF-8"?> <KAVEL_PLUGIN_STATE version="1" morphX="0.5" morphY="0.5" spatialIntensity=")"))
        << xml;
    EXPECT_TRUE (xml.endsWith ("/>")) << "no patch text, so the element is empty: " << xml;
    EXPECT_FALSE (xml.containsChar ('\n'));

    const auto parsed = juce::parseXML (xml);
    ASSERT_NE (parsed, nullptr);
    EXPECT_NEAR (parsed->getDoubleAttribute ("spatialIntensity"), 0.72, 1e-6);
    EXPECT_NEAR (parsed->getDoubleAttribute ("masterVolume"), 0.8, 1e-6);
}

TEST (PluginState, RestoringAFreshBlobSetsTheParametersAndLeavesThePatchAlone)
{
    KavelPluginProcessor source (false), target (false);
    target.getHostParam (0)->setValueNotifyingHost (0.9f);
    target.getHostParam (2)->setValueNotifyingHost (0.1f);
    restore (target, saveState (source));
    EXPECT_EQ (paramValues (target), paramValues (source));
    EXPECT_TRUE (target.engine.getHostPatchState().isEmpty());
    EXPECT_NEAR (target.engine.getTransport().spatialIntensity.load(), 0.72f, 1e-6f);
    EXPECT_EQ (saveState (target), saveState (source)) << "save, restore, save gives the same bytes";
}

TEST (PluginState, ARestoredPatchIsKeptAppliedAndClampedAndSavedAgain)
{
    KavelPluginProcessor p (false);
    juce::StringPairArray attributes;
    attributes.set ("morphX", "0.25");
    attributes.set ("masterVolume", "7");             // clamped to 1
    attributes.set ("morphY", "nan");                 // not a usable number: 0
    p.getHostParam (2)->setValueNotifyingHost (0.4f); // no attribute: left as it is
    // The tag is compared without regard to case.
    restore (p, blobWith ("kavel_plugin_state", attributes, polyPatch));

    EXPECT_FLOAT_EQ (p.getHostParam (0)->get(), 0.25f);
    EXPECT_FLOAT_EQ (p.getHostParam (1)->get(), 0.0f);
    EXPECT_NEAR (p.getHostParam (2)->get(), 0.4f, 1e-6f);
    EXPECT_FLOAT_EQ (p.getHostParam (3)->get(), 1.0f);

    // The text is kept as it came, still with its bpm of 300; only the values handed to the engine
    // are clamped.
    EXPECT_EQ (p.engine.getHostPatchState(), polyPatch);
    EXPECT_DOUBLE_EQ (p.engine.getTransport().bpm.load(), 165.0);
    ASSERT_EQ (p.engine.getGraphBuilder().getModules().size(), 1u);
    EXPECT_EQ (p.engine.getGraphBuilder().getModules()[0].type, "poly");
    EXPECT_FALSE (p.engine.getTransport().spatialEnabled.load());
    // The patch's intensity goes to the engine alone: 1.7 becomes 1 there, while host parameter 2
    // stayed at 0.4.
    EXPECT_FLOAT_EQ (p.engine.getTransport().spatialIntensity.load(), 1.0f);

    // Two separate saves supply the pointer and the size. Both temporaries live until the end of
    // the full expression, so the pointer stays valid, and the pair fits because saving twice
    // without a change gives the same size.
    const auto again = juce::AudioProcessor::getXmlFromBinary (saveState (p).getData(), (int) saveState (p).getSize());
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (again->getAllSubText(), polyPatch);
}

TEST (PluginState, ModulesWithoutCablesOrJsonThatIsNoObjectLeaveTheGraphAsItIs)
{
    KavelPluginProcessor p (false);
    // One module to begin with, so that a graph left alone can be told from one that was emptied.
    restore (p, blobWith ("KAVEL_PLUGIN_STATE", {}, R"({"modules":[{"id":"p1","type":"poly"}],"cables":[]})"));
    ASSERT_EQ (p.engine.getGraphBuilder().getModules().size(), 1u);
    for (const char* text : {R"({"modules":[]})", "[1,2]", "not json {"})
    {
        restore (p, blobWith ("KAVEL_PLUGIN_STATE", {}, text));
        EXPECT_EQ (p.engine.getGraphBuilder().getModules().size(), 1u) << text;
        EXPECT_EQ (p.engine.getHostPatchState(), text) << "the page can still read what was stored";
    }
}

TEST (PluginState, DamagedOrForeignBlobsRestoreNothingAndBreakNothing)
{
    KavelPluginProcessor p (false);
    restore (p, blobWith ("KAVEL_PLUGIN_STATE", {}, R"({"modules":[{"id":"p1","type":"poly"}],"cables":[]})"));
    // 0.3 differs from both the default 0.5 and the 0.9 in the blobs below, so a reset as well as
    // a partial restore would change the saved bytes.
    p.getHostParam (0)->setValueNotifyingHost (0.3f);
    const auto before = saveState (p);

    juce::StringPairArray attributes;
    attributes.set ("morphX", "0.9");
    // Well formed throughout, with a morphX that would show if it got through. Each copy made from
    // it below is damaged in one place, so that one defect has to be enough for a refusal.
    const auto good = blobWith ("KAVEL_PLUGIN_STATE", attributes, R"({"bpm":120,"modules":[],"cables":[]})");
    auto truncated = good;
    // The header still claims the full length, but the XML breaks off in the middle.
    truncated.setSize (good.getSize() / 2);
    auto wrongMagic = good;
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    auto zeroLength = good;
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);
    juce::MemoryBlock notXml;
    notXml.append ("VC2!", 4);
    // The 11 characters of the JSON and its zero. The length fits the data, so the refusal has to
    // come from the content.
    const uint32_t len = 12;
    notXml.append (&len, 4);
    notXml.append ("{\"bpm\":120}\0", 12);

    // The 8-byte case is a header alone that promises 5 bytes of text; its size is given outright
    // because the literal contains zeros.
    const std::vector<std::pair<const char*, juce::MemoryBlock>> cases{
        {"empty", {}},
        {"eight bytes", juce::MemoryBlock ("VC2!\x05\0\0\0", 8)},
        {"truncated", truncated},
        {"wrong magic", wrongMagic},
        {"zero length", zeroLength},
        {"not XML", notXml},
        {"another root", blobWith ("OTHER_PLUGIN_STATE", attributes, R"({"modules":[],"cables":[]})")},
    };
    for (const auto& [name, blob] : cases)
    {
        restore (p, blob);
        EXPECT_EQ (saveState (p), before) << name;
        EXPECT_EQ (p.engine.getGraphBuilder().getModules().size(), 1u) << name;
    }
    // A null pointer with a positive size: the size alone must not lead to a read.
    p.setStateInformation (nullptr, 100);
    EXPECT_EQ (saveState (p), before);
}

TEST (PluginState, HostileBlobsAreRefusedWholeAtOnceAndThePatchPlaysOn)
{
    KavelPluginProcessor p (false);
    restore (p, blobWith ("KAVEL_PLUGIN_STATE", {}, R"({"modules":[{"id":"p1","type":"poly"}],"cables":[]})"));
    p.getHostParam (0)->setValueNotifyingHost (0.3f);
    const auto before = saveState (p);

    juce::StringPairArray attributes;
    attributes.set ("morphX", "0.9");
    // The brackets sit in the element's text, so the XML around them is shallow and well formed;
    // it is the JSON that nests too deep.
    const auto deepArrays = juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000);
    juce::StringArray modules;
    // These modules nest no deeper than an ordinary patch, so only their number can get the blob
    // refused.
    for (int i = 0; i < 600; ++i)
        modules.add ("{\"id\":\"m" + juce::String (i) + "\",\"type\":\"poly\"}");
    // Frames XML text as it stands. blobWith starts from an XmlElement, so with it the 100000
    // levels would first have to be built as a tree.
    const auto rawBlob = [] (const juce::String& xml)
    {
        juce::MemoryBlock block;
        // Stored lowest byte first, 0x21324356 is 56 43 32 21, the characters VC2!.
        // getNumBytesAsUTF8 leaves the terminator out, so 1 is added, and the last append copies
        // that zero along with the text.
        const juce::uint32 magic = 0x21324356, length = (juce::uint32) xml.getNumBytesAsUTF8() + 1;
        block.append (&magic, 4);
        block.append (&length, 4);
        block.append (xml.toRawUTF8(), length);
        return block;
    };
    const std::vector<std::pair<const char*, juce::MemoryBlock>> cases{
        {"host patch nesting 100000 arrays",
         blobWith ("KAVEL_PLUGIN_STATE", attributes, "{\"modules\":" + deepArrays + ",\"cables\":[]}")},
        {"100000 nested elements",
         rawBlob ("<KAVEL_PLUGIN_STATE morphX=\"0.9\">" + juce::String::repeatedString ("<a>", 100000)
                  + juce::String::repeatedString ("</a>", 100000) + "</KAVEL_PLUGIN_STATE>")},
        {"an entity that expands itself",
         rawBlob ("<!DOCTYPE KAVEL_PLUGIN_STATE [<!ENTITY a \"&a;\">]><KAVEL_PLUGIN_STATE morphX=\"0.9\">&a;"
                  "</KAVEL_PLUGIN_STATE>")},
        {"600 modules", blobWith ("KAVEL_PLUGIN_STATE", attributes,
                                  "{\"modules\":[" + modules.joinIntoString (",") + "],\"cables\":[]}")},
    };
    for (const auto& [name, blob] : cases)
    {
        // Processor time rather than elapsed time, so the 20 ms of waiting in the message loop
        // does not use up the limit.
        const auto cpu = test::processCpuSeconds();
        restore (p, blob);
        // Lets anything the restore has posted to the message thread run before the state is
        // compared.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        EXPECT_LT (test::processCpuSeconds() - cpu, 1.0) << name;
        EXPECT_EQ (saveState (p), before) << name;
        EXPECT_EQ (p.engine.getGraphBuilder().getModules().size(), 1u) << name;
    }
}

TEST (PluginState, ARestoreFromAnotherThreadAppliesThePatchLaterOnTheMessageThreadOnlyWhileTheInstanceLives)
{
    const auto blob =
        blobWith ("KAVEL_PLUGIN_STATE", {}, R"({"bpm":120,"modules":[{"id":"p1","type":"poly"}],"cables":[]})");
    {
        KavelPluginProcessor p (false);
        std::thread host ([&] { restore (p, blob); });
        // After the join the restore has returned, so the checks do not race with it and whatever
        // it posts is already in the queue.
        host.join();
        EXPECT_TRUE (p.engine.getHostPatchState().isNotEmpty()) << "the text is kept at once";
        EXPECT_TRUE (p.engine.getGraphBuilder().getModules().empty()) << "the graph waits for the message thread";
        pumpMessages (50);
        EXPECT_EQ (p.engine.getGraphBuilder().getModules().size(), 1u);
        EXPECT_DOUBLE_EQ (p.engine.getTransport().bpm.load(), 120.0);
    }
    {
        // Held by pointer so that it can be destroyed between the restore and the message loop.
        auto p = std::make_unique<KavelPluginProcessor> (false);
        std::thread host ([&] { restore (*p, blob); });
        host.join();
        p.reset();
        pumpMessages (50); // the posted step finds the instance gone and does nothing
    }
}

TEST (PluginTimer, AHostParameterIsForwardedOnlyOnceItMovesMoreThanTheDeadBand)
{
    KavelPluginProcessor p (false);
    // The caller owns what createEditor returns. Declared after the processor, the editor is
    // destroyed before the processor it was made for.
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (p.createEditor());
    auto* spatial = p.getHostParam (KavelPluginProcessor::spatialIntensityIndex);

    spatial->setValueNotifyingHost (0.721f);
    p.timerCallback();
    EXPECT_FLOAT_EQ (p.engine.getTransport().spatialIntensity.load(), 0.72f) << "0.001 is inside the dead band";

    // The change is measured from the value last forwarded, not the last one seen: 0.722 - 0.72 is
    // 0.002 and goes out, though the step from 0.721 is again only 0.001.
    spatial->setValueNotifyingHost (0.722f);
    p.timerCallback();
    EXPECT_NEAR (p.engine.getTransport().spatialIntensity.load(), 0.722f, 1e-6f);
    EXPECT_NEAR (p.lastForwardedValues[2].load(), 0.722f, 1e-6f);

    // A restored value is not sent again as a change.
    juce::StringPairArray attributes;
    attributes.set ("morphX", "0.9");
    restore (p, blobWith ("KAVEL_PLUGIN_STATE", attributes));
    p.timerCallback();
    EXPECT_NEAR (p.lastForwardedValues[2].load(), 0.722f, 1e-6f);
}

TEST (PluginBuses, EachEditionTakesOnlyItsLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        bool fx;
        Set in, out;
        bool accepted;
    };
    // In this table the effect needs an enabled input, while the instrument also runs with none.
    // Neither folds stereo down to mono.
    const Case cases[]{
        {true, Set::mono(), Set::mono(), true},         {true, Set::mono(), Set::stereo(), true},
        {true, Set::stereo(), Set::stereo(), true},     {true, Set::stereo(), Set::mono(), false},
        {true, Set::disabled(), Set::stereo(), false},  {true, Set::stereo(), Set::create5point1(), false},
        {false, Set::disabled(), Set::stereo(), true},  {false, Set::mono(), Set::stereo(), true},
        {false, Set::stereo(), Set::stereo(), true},    {false, Set::stereo(), Set::mono(), false},
        {false, Set::stereo(), Set::disabled(), false},
    };
    KavelPluginProcessor instrument (false), effect (true);
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        auto& p = c.fx ? effect : instrument;
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted)
            << (c.fx ? "effect " : "instrument ") << c.in.getDescription() << " to " << c.out.getDescription();
    }
}

TEST (PluginEditions, NamesAndTheEngineFollowTheEditionFlag)
{
    KavelPluginProcessor instrument (false), effect (true);
    EXPECT_EQ (instrument.getName(), "Kavel");
    EXPECT_EQ (effect.getName(), "Kavel FX");
    EXPECT_TRUE (instrument.engine.isHostedInPlugin() && effect.engine.isHostedInPlugin());
    EXPECT_FALSE (instrument.engine.isEffectEdition());
    EXPECT_TRUE (effect.engine.isEffectEdition());
    EXPECT_FALSE (instrument.engine.getHostManager().scanningAllowed) << "a plug-in never scans";
}

} // namespace tolva::kavel::test

namespace tolva::kavel::test
{
TEST (PluginAudio, ARestoredSynthesizerPlaysAHostNote)
{
    KavelPluginProcessor p (false);
    p.prepareToPlay (48000.0, 512);
    restore (p, blobWith ("KAVEL_PLUGIN_STATE", {}, R"({"modules":[{"id":"p1","type":"poly"}],"cables":[]})"));
    float peak = 0.0f;
    // 8 blocks of 512 samples are 4096, about 85 ms at 48 kHz, which leaves the sound time to
    // rise.
    for (int block = 0; block < 8; ++block)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        // A new AudioBuffer is not zeroed; leftovers in its memory could pass for sound in the
        // peak.
        buffer.clear();
        juce::MidiBuffer midi;
        // The note starts once, at sample 0 of the first block, and no note-off follows, so it
        // stays held.
        if (block == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 57, 0.9f), 0);
        p.processBlock (buffer, midi);
        peak = std::max (peak, buffer.getMagnitude (0, 512));
    }
    EXPECT_GT (peak, 0.01f);
}
} // namespace tolva::kavel::test
