// Recording of the master output and the 30-second rescue ring. The tap runs on the audio thread
// and only tries the capture lock; everything else runs on the message thread and takes it.
#include "engine/KavelEngine.h"

#include "modules/AudioDeckNode.h"

namespace tolva::kavel
{

static constexpr size_t takeReserve = 2880000;
static constexpr int minimumTake = 256;
static constexpr size_t minimumRescue = 512;

void KavelEngine::onMasterBlock (const float* left, const float* right, int numSamples)
{
    if (onMasterAudio)
        onMasterAudio (left, right, numSamples);

    const juce::ScopedTryLock sl (captureLock);
    if (!sl.isLocked())
        return;

    const size_t ringLength = rescueLeft.size();
    if (ringLength >= 1)
        for (int i = 0; i < numSamples; ++i)
        {
            rescueLeft[rescueWritePos] = left[i];
            rescueRight[rescueWritePos] = right[i];
            rescueWritePos = (rescueWritePos + 1) % ringLength;
            rescueFill = std::min (rescueFill + 1, ringLength);
        }

    if (recording.load())
    {
        takeLeft.insert (takeLeft.end(), left, left + numSamples);
        takeRight.insert (takeRight.end(), right, right + numSamples);
    }
}

void KavelEngine::startRecording()
{
    const juce::ScopedLock sl (captureLock);
    takeLeft.clear();
    takeRight.clear();
    takeLeft.reserve (takeReserve);
    takeRight.reserve (takeReserve);
    recordStartMs = juce::Time::getMillisecondCounterHiRes();
    recording.store (true);
}

double KavelEngine::stopRecording()
{
    recording.store (false);
    const juce::ScopedLock sl (captureLock);
    const double rate = getSampleRate();
    const int n = (int) std::min (takeLeft.size(), takeRight.size());
    if (n < minimumTake)
        return 0.0;
    takeSampleRate = rate;
    if (take.getNumChannels() != 2 || take.getNumSamples() != n)
        take.setSize (2, n);
    take.copyFrom (0, 0, takeLeft.data(), n);
    take.copyFrom (1, 0, takeRight.data(), n);
    return n / rate;
}

double KavelEngine::getRecordingElapsed() const
{
    return recording.load() ? (juce::Time::getMillisecondCounterHiRes() - recordStartMs) * 0.001 : 0.0;
}

bool KavelEngine::saveRecordingWav (const juce::File& file)
{
    const juce::ScopedLock sl (captureLock);
    if (take.getNumSamples() < minimumTake)
        return false;
    return writeWavFile (file, take, takeSampleRate);
}

bool KavelEngine::saveRescueWav (const juce::File& file)
{
    const juce::ScopedLock sl (captureLock);
    const size_t fill = rescueFill;
    const size_t length = rescueLeft.size();
    if (fill < minimumRescue || length == 0)
        return false;
    juce::AudioBuffer<float> ordered (2, (int) fill);
    const size_t oldest = (length + rescueWritePos - fill) % length;
    for (size_t i = 0; i < fill; ++i)
    {
        const size_t index = (oldest + i) % length;
        ordered.setSample (0, (int) i, rescueLeft[index]);
        ordered.setSample (1, (int) i, rescueRight[index]);
    }
    return writeWavFile (file, ordered, getSampleRate());
}

bool KavelEngine::sendRecordingToDeck (const juce::String& moduleId, const juce::String& trackId,
                                       const juce::String& name)
{
    const juce::ScopedLock sl (captureLock);
    auto* deck = findNodeAs<AudioDeckNode> (moduleId);
    if (deck == nullptr || take.getNumSamples() < minimumTake)
        return false;
    return deck->loadTrackFromBuffer (trackId, take, takeSampleRate, name);
}

bool KavelEngine::writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    rate = rate > 0.0 ? rate : 48000.0;
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);
    if (!stream->openedOk())
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns the stream now and closes it with the header complete
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

} // namespace tolva::kavel
