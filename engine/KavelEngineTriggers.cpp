// Note and module triggers, custom DSP compiles, drum-pad samples and deck tracks. Message thread.
#include "engine/KavelEngine.h"

#include "dsp_script/CustomDspNode.h"
#include "modules/AnalogDrumsNode.h"
#include "modules/AudioDeckNode.h"
#include "modules/AudioIoNodes.h"
#include "modules/Envelopes.h"
#include "modules/LiveMidiInjectorNode.h"

namespace tolva::kavel
{

void KavelEngine::triggerMidiNote (const juce::String& moduleId, int note, float velocity, bool on)
{
    LiveMidiInjectorNode* target = nullptr;
    if (moduleId.isNotEmpty())
        if (const auto* module = findModule (moduleId); module != nullptr && module->type == "midiin")
        {
            const float transpose = module->params.count ("transpose") != 0 ? module->params.at ("transpose") : 0.5f;
            note = juce::jlimit (0, 127, note + juce::roundToInt ((transpose - 0.5f) * 24.0f));
            if (const auto it = midiInjectors.find (moduleId); it != midiInjectors.end() && it->second != nullptr)
                target = dynamic_cast<LiveMidiInjectorNode*> (it->second->getProcessor());
        }

    if (target == nullptr && liveInjectorNode != nullptr)
        target = dynamic_cast<LiveMidiInjectorNode*> (liveInjectorNode->getProcessor());
    if (target == nullptr)
        return;

    note = juce::jlimit (0, 127, note);
    target->queueMessage (on ? juce::MidiMessage::noteOn (1, note, juce::jlimit (0.01f, 1.0f, velocity))
                             : juce::MidiMessage::noteOff (1, note));
}

void KavelEngine::triggerTestGuitar (const juce::String& moduleId)
{
    if (auto* input = findNodeAs<AudioInputNode> (moduleId))
        input->triggerTestGuitar();
}

void KavelEngine::triggerDrumPad (const juce::String& moduleId, int pad)
{
    if (auto* drums = findNodeAs<AnalogDrumsNode> (moduleId))
        drums->requestPadTrigger (juce::jlimit (0, 9, pad), 0.92f);
}
void KavelEngine::triggerAdsr (const juce::String& moduleId, int mode)
{
    if (auto* adsr = findNodeAs<AdsrEnvelopeNode> (moduleId))
        adsr->triggerRequest.store (mode);
}

static juce::var compileAnswer (const CompileResult& r)
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", r.ok);
    answer->setProperty ("error", r.error);
    answer->setProperty ("errorLine", r.errorLine);
    answer->setProperty ("name", r.name);
    answer->setProperty ("subtitle", r.subtitle);
    answer->setProperty ("moduleType", r.moduleType);
    answer->setProperty ("writesCv", r.writesCv);
    answer->setProperty ("writesAudio", r.writesAudio);
    answer->setProperty ("writesMidi", r.writesMidi);
    answer->setProperty ("readsMidi", r.readsMidi);
    answer->setProperty ("instructionCount", r.instructionCount);
    answer->setProperty ("postInstructionCount", r.postInstructionCount);
    answer->setProperty ("maxVoices", r.maxVoices);
    answer->setProperty ("heavyWarning", r.heavyWarning);
    juce::Array<juce::var> params;
    for (const auto& p : r.params)
    {
        auto* param = new juce::DynamicObject();
        param->setProperty ("id", p.id);
        param->setProperty ("label", p.label);
        param->setProperty ("defaultVal", p.defaultVal);
        params.add (juce::var (param));
    }
    answer->setProperty ("params", params);
    return juce::var (answer);
}

juce::var KavelEngine::compileCustomDsp (const juce::String& moduleId, const juce::String& source)
{
    if (auto* dsp = findNodeAs<CustomDspNode> (moduleId))
        return compileAnswer (dsp->compileAndPublish (source));
    // No custom DSP module of that id (none at all, or another kind): a check on a node nobody plays.
    CustomDspNode scratch (&transport);
    return compileAnswer (scratch.compileAndPublish (source));
}

bool KavelEngine::loadDrumPadSampleFile (const juce::String& moduleId, int pad, const juce::File& file)
{
    auto* drums = findNodeAs<AnalogDrumsNode> (moduleId);
    if (drums == nullptr || !file.existsAsFile())
        return false;
    std::unique_ptr<juce::AudioFormatReader> reader (audioFormats.createReaderFor (file));
    if (reader == nullptr)
        return false;
    return drums->loadPadSample (pad, reader.release(), file.getFileNameWithoutExtension()); // it owns the reader now
}

bool KavelEngine::loadDrumPadSampleBase64 (const juce::String& moduleId, int pad, const juce::MemoryBlock& data,
                                           const juce::String& fileName)
{
    auto* drums = findNodeAs<AnalogDrumsNode> (moduleId);
    if (drums == nullptr || data.getSize() < 32)
        return false;
    // The stream keeps its own copy of the bytes, so the reader never points into the caller's block.
    auto stream = std::make_unique<juce::MemoryInputStream> (data, true);
    std::unique_ptr<juce::AudioFormatReader> reader (audioFormats.createReaderFor (std::move (stream)));
    if (reader == nullptr)
        return false;
    auto name = juce::File::createFileWithoutCheckingPath ("/" + fileName.replaceCharacter ('\\', '/'))
                    .getFileNameWithoutExtension();
    return drums->loadPadSample (pad, reader.release(), name.isNotEmpty() ? name : juce::String ("Sample"));
}

void KavelEngine::clearDrumPadSample (const juce::String& moduleId, int pad)
{
    if (auto* drums = findNodeAs<AnalogDrumsNode> (moduleId); drums != nullptr && pad >= 0 && pad <= 9)
        drums->clearPadSample (pad);
}

void KavelEngine::removeDrumPadSampleSlot (const juce::String& moduleId, int pad)
{
    if (auto* drums = findNodeAs<AnalogDrumsNode> (moduleId); drums != nullptr && pad >= 0 && pad <= 9)
        drums->removePadSampleSlot (pad);
}

bool KavelEngine::loadAudioPathIntoDeck (const juce::String& moduleId, const juce::String& trackId,
                                         const juce::File& file)
{
    auto* deck = findNodeAs<AudioDeckNode> (moduleId);
    return deck != nullptr && deck->loadTrackFromPath (trackId, file, audioFormats, {});
}

bool KavelEngine::loadAudioDataIntoDeck (const juce::String& moduleId, const juce::String& trackId,
                                         const juce::MemoryBlock& data, const juce::String& fileName)
{
    auto* deck = findNodeAs<AudioDeckNode> (moduleId);
    return deck != nullptr && deck->loadTrackFromMemory (trackId, data, fileName, audioFormats);
}

void KavelEngine::retriggerDeckTrack (const juce::String& moduleId, const juce::String& trackId)
{
    if (auto* deck = findNodeAs<AudioDeckNode> (moduleId))
        deck->retriggerTrack (trackId);
}

void KavelEngine::scrubDeckTrack (const juce::String& moduleId, const juce::String& trackId, float position)
{
    if (auto* deck = findNodeAs<AudioDeckNode> (moduleId))
        deck->scrubTrack (trackId, position);
}

} // namespace tolva::kavel
