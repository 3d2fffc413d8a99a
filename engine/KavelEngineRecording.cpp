// Recording of the master output and the 30-second rescue ring.
#include "engine/KavelEngine.h"

namespace tolva::kavel
{

void KavelEngine::onMasterBlock (const float* left, const float* right, int numSamples)
{
    if (onMasterAudio)
        onMasterAudio (left, right, numSamples);
}

void KavelEngine::startRecording() {}
double KavelEngine::stopRecording() { return 0.0; }
bool KavelEngine::saveRecordingWav (const juce::File&) { return false; }
bool KavelEngine::saveRescueWav (const juce::File&) { return false; }
bool KavelEngine::sendRecordingToDeck (const juce::String&, const juce::String&, const juce::String&) { return false; }

bool KavelEngine::writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    rate = rate > 0.0 ? rate : 48000.0;
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);
    if (! stream->openedOk())
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

} // namespace tolva::kavel
