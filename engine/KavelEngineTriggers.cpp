// Note and module triggers, custom DSP compiles, drum-pad samples and deck tracks. Message thread.
#include "engine/KavelEngine.h"

#include "engine/ModuleCatalogue.h"
#include "engine/PlainProcessor.h"
#include "modules/AudioIoNodes.h"
#include "modules/LiveMidiInjectorNode.h"

namespace tolva::kavel
{

// The id matters only when it names a MIDI-input module; an empty id, an unknown one or another
// kind of module sends the note, unshifted, to the live injector.
void KavelEngine::triggerMidiNote (const juce::String& moduleId, int note, float velocity, bool on)
{
    LiveMidiInjectorNode* target = nullptr;
    if (moduleId.isNotEmpty())
        if (const auto* module = findModule (moduleId);
            module != nullptr && engineRoleOf (module->type) == EngineRole::midiInput)
        {
            // A module with no stored transpose counts as 0.5, the knob's centre, which shifts
            // nothing.
            const float transpose = module->params.count ("transpose") != 0 ? module->params.at ("transpose") : 0.5f;
            // The 0..1 knob spans 12 semitones down to 12 up: 0.75 gives 0.25 * 24 = 6, so note 60
            // becomes 66.
            note = juce::jlimit (0, 127, note + juce::roundToInt ((transpose - 0.5f) * 24.0f));
            target = graphBuilder.findInjector (moduleId);
        }

    // This also catches a MIDI-input module whose own injector was not found; the note then keeps
    // that module's transposition.
    if (target == nullptr)
        target = graphBuilder.getLiveInjector();
    if (target == nullptr)
        return;

    // The path without transposition has not been clamped yet. The velocity floor of 0.01 still
    // rounds to MIDI velocity 1, since a note-on with velocity 0 means note-off.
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
    // A pad number out of range hits the nearest pad, so 12 plays pad 9; clearing and removing
    // ignore such a number instead.
    if (auto* node = findNodeAs<PlainProcessor> (moduleId))
        node->requestPadTrigger (juce::jlimit (0, 9, pad), 0.92f);
}

void KavelEngine::triggerAdsr (const juce::String& moduleId, int mode)
{
    if (auto* node = findNodeAs<PlainProcessor> (moduleId))
        node->triggerEnvelope (mode);
}

juce::var KavelEngine::compileCustomDsp (const juce::String& moduleId, const juce::String& source)
{
    // A void answer means this node does not compile scripts, so the search goes on to a temporary
    // node. Any other answer, a compile error included, goes straight back.
    if (auto* node = findNodeAs<PlainProcessor> (moduleId))
        if (auto answer = node->compileAnswer (source); !answer.isVoid())
            return answer;
    // No script module of that id (none at all, or another kind): a check on a node nobody plays.
    for (const auto& row : moduleTypeRows())
        if (row.role == EngineRole::script && row.create != nullptr)
            if (auto scratch = row.create (ModuleDesc{}, &transport))
                if (auto* node = dynamic_cast<PlainProcessor*> (scratch.get()))
                    return node->compileAnswer (source);
    // Reached only when no script row could create a PlainProcessor; the caller then gets a void
    // var.
    return {};
}

bool KavelEngine::loadDrumPadSampleFile (const juce::String& moduleId, int pad, const juce::File& file)
{
    auto* drums = findNodeAs<PlainProcessor> (moduleId);
    // The node must accept pad samples before the file is opened at all.
    if (drums == nullptr || !drums->takesPadSamples() || !file.existsAsFile())
        return false;
    // The reader is null when none of the registered formats recognises the file.
    std::unique_ptr<juce::AudioFormatReader> reader (audioFormats.createReaderFor (file));
    if (reader == nullptr)
        return false;
    return drums->loadPadSample (pad, reader.release(), file.getFileNameWithoutExtension()); // it owns the reader now
}

// The block holds the bytes of a whole audio file, already decoded from any text form.
bool KavelEngine::loadDrumPadSampleBase64 (const juce::String& moduleId, int pad, const juce::MemoryBlock& data,
                                           const juce::String& fileName)
{
    auto* drums = findNodeAs<PlainProcessor> (moduleId);
    if (drums == nullptr || !drums->takesPadSamples() || data.getSize() < 32)
        return false;
    // The stream keeps its own copy of the bytes, so the reader never points into the caller's block.
    auto stream = std::make_unique<juce::MemoryInputStream> (data, true);
    // The stream moves into the call, so nothing has to be freed here when no format matches.
    std::unique_ptr<juce::AudioFormatReader> reader (audioFormats.createReaderFor (std::move (stream)));
    if (reader == nullptr)
        return false;
    // Only the bare name is kept. Where '/' is the path separator, "kits\Kick.wav" becomes
    // "/kits/Kick.wav" and gives "Kick".
    auto name = juce::File::createFileWithoutCheckingPath ("/" + fileName.replaceCharacter ('\\', '/'))
                    .getFileNameWithoutExtension();
    return drums->loadPadSample (pad, reader.release(), name.isNotEmpty() ? name : juce::String ("Sample"));
}

void KavelEngine::clearDrumPadSample (const juce::String& moduleId, int pad)
{
    // Pads outside 0 to 9 are ignored, not clamped: clamping would clear the sample of a pad
    // nobody asked for.
    if (auto* drums = findNodeAs<PlainProcessor> (moduleId); drums != nullptr && pad >= 0 && pad <= 9)
        drums->clearPadSample (pad);
}

void KavelEngine::removeDrumPadSampleSlot (const juce::String& moduleId, int pad)
{
    if (auto* drums = findNodeAs<PlainProcessor> (moduleId); drums != nullptr && pad >= 0 && pad <= 9)
        drums->removePadSampleSlot (pad);
}

bool KavelEngine::loadAudioPathIntoDeck (const juce::String& moduleId, const juce::String& trackId,
                                         const juce::File& file)
{
    auto* deck = findNodeAs<PlainProcessor> (moduleId);
    // The node decodes with the engine's own format list; a missing node and a failed load both
    // come back as false.
    return deck != nullptr && deck->loadTrackFromPath (trackId, file, audioFormats, {});
}

bool KavelEngine::loadAudioDataIntoDeck (const juce::String& moduleId, const juce::String& trackId,
                                         const juce::MemoryBlock& data, const juce::String& fileName)
{
    auto* deck = findNodeAs<PlainProcessor> (moduleId);
    // The file name goes on as given, unlike the pad loader, which cuts it down to the bare name.
    return deck != nullptr && deck->loadTrackFromMemory (trackId, data, fileName, audioFormats);
}

void KavelEngine::retriggerDeckTrack (const juce::String& moduleId, const juce::String& trackId)
{
    if (auto* deck = findNodeAs<PlainProcessor> (moduleId))
        deck->retriggerTrack (trackId);
}

void KavelEngine::scrubDeckTrack (const juce::String& moduleId, const juce::String& trackId, float position)
{
    // The position is passed on unclamped, so its range is the node's to enforce.
    if (auto* deck = findNodeAs<PlainProcessor> (moduleId))
        deck->scrubTrack (trackId, position);
}

} // namespace tolva::kavel
