// Recording of the master output, through the engine's recorder. Message thread, but for the tap.
#include "engine/KavelEngine.h"

#include "engine/PlainProcessor.h"

namespace tolva::kavel
{

// Each master block goes first to the owner's audio hook and then to the recorder, which holds the
// take. Starting, stopping, servicing and saving are passed straight to that recorder. A finished
// take can also be lent to a deck node, which loads it as a track.
void KavelEngine::onMasterBlock (const float* left, const float* right, int numSamples)
{
    if (onMasterAudio)
        onMasterAudio (left, right, numSamples);
    recorder.tap (left, right, numSamples);
}

void KavelEngine::serviceRecording()
{
    recorder.service();
}

void KavelEngine::startRecording()
{
    recorder.start();
}

double KavelEngine::stopRecording()
{
    return recorder.stop();
}

double KavelEngine::getRecordingElapsed() const
{
    return recorder.elapsedSeconds();
}

bool KavelEngine::saveRecordingWav (const juce::File& file)
{
    return recorder.saveTake (file);
}

bool KavelEngine::saveRescueWav (const juce::File& file)
{
    return recorder.saveRescue (file);
}

bool KavelEngine::sendRecordingToDeck (const juce::String& moduleId, const juce::String& trackId,
                                       const juce::String& name)
{
    // The callback captures by reference, so it is valid only while this call lasts and must not
    // be kept.
    return recorder.useTake (
        [&] (const juce::AudioBuffer<float>& take, double rate)
        {
            auto* deck = findNodeAs<PlainProcessor> (moduleId);
            // Gives false when the id has no node of this type, otherwise the deck's own result.
            return deck != nullptr && deck->loadTrackFromBuffer (trackId, take, rate, name);
        });
}

bool KavelEngine::writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    return MasterRecorder::writeWavFile (file, buffer, rate);
}

} // namespace tolva::kavel
