// The master recorder's take and rescue ring. The tap runs on the audio thread and only tries the
// capture lock; everything else runs on the message thread and takes it.
#include "engine/MasterRecorder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <iterator>
#include <limits>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tolva::kavel
{

constexpr size_t takeReserve = 2880000;
// Chunks are linked this far ahead of the tap; the timer tops the chain up ten times a second.
constexpr double takeSecondsAhead = 20.0;
constexpr int minimumTake = 256;
constexpr size_t minimumRescue = 512;

namespace
{
/** count samples from source to target, for a ring nothing on this thread reads again: the aligned
    middle goes around the caches, so a block neither waits for the old ring lines to be fetched nor
    pushes the effects' own lines out (many instances in one host each have a ring of 11 MB). */
void copyPastCaches (const float* source, float* target, size_t count) noexcept
{
#if defined(__SSE__)
    size_t i = 0;
    for (; i < count && (reinterpret_cast<uintptr_t> (target + i) & 15u) != 0; ++i)
        target[i] = source[i];
    for (; i + 4 <= count; i += 4)
        _mm_stream_ps (target + i, _mm_loadu_ps (source + i));
    for (; i < count; ++i)
        target[i] = source[i];
#else
    std::copy (source, source + count, target);
#endif
}
} // namespace

void MasterRecorder::tap (const float* left, const float* right, int numSamples)
{
    const juce::ScopedTryLock sl (captureLock);
    if (!sl.isLocked())
        return;

    const size_t ringLength = rescueLeft.size();
    if (ringLength >= 1 && numSamples > 0)
    {
        // In stretches up to the ring's end: a division per sample was most of this hook's cost.
        if (rescueWritePos >= ringLength)
            rescueWritePos = 0;
        for (size_t done = 0; done < (size_t) numSamples;)
        {
            const size_t count = std::min ((size_t) numSamples - done, ringLength - rescueWritePos);
            copyPastCaches (left + done, rescueLeft.data() + rescueWritePos, count);
            copyPastCaches (right + done, rescueRight.data() + rescueWritePos, count);
            rescueWritePos += count;
            if (rescueWritePos == ringLength)
                rescueWritePos = 0;
            done += count;
        }
        rescueFill = std::min (rescueFill + (size_t) numSamples, ringLength);
#if defined(__SSE__)
        _mm_sfence(); // the streamed stores are seen before the lock is released
#endif
    }

    if (recording.load())
    {
        int done = 0;
        while (done < numSamples && takeWriteChunk != nullptr)
        {
            if (takeWritePos == TakeChunk::length)
            {
                auto* next = takeWriteChunk->next.load (std::memory_order_acquire);
                if (next == nullptr)
                    break; // the message thread fell behind: these samples are lost to the take
                takeWriteChunk = next;
                takeWritePos = 0;
            }
            const int count = std::min (numSamples - done, TakeChunk::length - takeWritePos);
            std::copy (left + done, left + done + count, takeWriteChunk->left.data() + takeWritePos);
            std::copy (right + done, right + done + count, takeWriteChunk->right.data() + takeWritePos);
            takeWritePos += count;
            done += count;
        }
        takeSamples.store (takeSamples.load (std::memory_order_relaxed) + (size_t) done, std::memory_order_release);
        if (done < numSamples)
            takeDroppedSamples.fetch_add ((size_t) (numSamples - done), std::memory_order_relaxed);
    }
}

void MasterRecorder::growTakeChain (size_t wantedSamples)
{
    while (takeChunks.size() * (size_t) TakeChunk::length < wantedSamples)
    {
        auto chunk = std::make_unique<TakeChunk>(); // zeroed here, so the tap never touches a fresh page
        if (!takeChunks.empty())
            takeChunks.back()->next.store (chunk.get(), std::memory_order_release);
        takeChunks.push_back (std::move (chunk));
    }
}

void MasterRecorder::service()
{
    if (!recording.load())
        return;
    const auto ahead = (size_t) (takeSecondsAhead * std::max (currentRate(), 48000.0));
    growTakeChain (takeSamples.load (std::memory_order_acquire) + ahead);
}

void MasterRecorder::start()
{
    growTakeChain (takeReserve); // linking more chunks is safe while the tap runs
    std::vector<std::unique_ptr<TakeChunk>> beyondReserve;
    {
        const juce::ScopedLock sl (captureLock);
        // A long earlier take's chunks past the reserve are unlinked here and freed after the lock.
        const size_t keep = (takeReserve + TakeChunk::length - 1) / TakeChunk::length;
        if (takeChunks.size() > keep)
        {
            takeChunks[keep - 1]->next.store (nullptr, std::memory_order_release);
            std::move (takeChunks.begin() + (std::ptrdiff_t) keep, takeChunks.end(),
                       std::back_inserter (beyondReserve));
            takeChunks.resize (keep);
        }
        takeWriteChunk = takeChunks.front().get();
        takeWritePos = 0;
        takeSamples.store (0);
        takeDroppedSamples.store (0);
        recordStartMs = juce::Time::getMillisecondCounterHiRes();
        recording.store (true);
    }
    timer.startTimerHz (10);
}

double MasterRecorder::stop()
{
    recording.store (false);
    timer.stopTimer();
    const juce::ScopedLock sl (captureLock);
    const double rate = currentRate();
    const size_t total = takeSamples.load();
    if (total < (size_t) minimumTake)
        return 0.0;
    const int n = (int) std::min (total, (size_t) std::numeric_limits<int>::max()); // a buffer's limit

    takeSampleRate = rate;
    if (take.getNumChannels() != 2 || take.getNumSamples() != n)
        take.setSize (2, n);
    int copied = 0;
    for (size_t c = 0; c < takeChunks.size() && copied < n; ++c)
    {
        const int count = std::min (n - copied, TakeChunk::length);
        take.copyFrom (0, copied, takeChunks[c]->left.data(), count);
        take.copyFrom (1, copied, takeChunks[c]->right.data(), count);
        copied += count;
    }
    return n / rate;
}

double MasterRecorder::elapsedSeconds() const
{
    return recording.load() ? (juce::Time::getMillisecondCounterHiRes() - recordStartMs) * 0.001 : 0.0;
}

bool MasterRecorder::saveTake (const juce::File& file)
{
    const juce::ScopedLock sl (captureLock);
    if (take.getNumSamples() < minimumTake)
        return false;
    return writeWavFile (file, take, takeSampleRate);
}

bool MasterRecorder::saveRescue (const juce::File& file)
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
    return writeWavFile (file, ordered, currentRate());
}

MasterRecorder::MasterRecorder (std::function<double()> rate) : currentRate (std::move (rate)) {}

MasterRecorder::~MasterRecorder()
{
    timer.stopTimer();
}

void MasterRecorder::setRate (double rate)
{
    const juce::ScopedLock sl (captureLock);
    const auto wanted = (size_t) (30.0 * std::max (rate, 48000.0));
    if (rescueLeft.size() != wanted || rescueRight.size() != wanted)
    {
        rescueLeft.assign (wanted, 0.0f);
        rescueRight.assign (wanted, 0.0f);
        rescueWritePos = 0;
        rescueFill = 0;
    }
}

bool MasterRecorder::useTake (const std::function<bool (const juce::AudioBuffer<float>&, double)>& use)
{
    const juce::ScopedLock sl (captureLock);
    if (take.getNumSamples() < minimumTake)
        return false;
    return use (take, takeSampleRate);
}

float MasterRecorder::newestRescueSample (int channel) const
{
    const auto& ring = channel == 0 ? rescueLeft : rescueRight;
    if (ring.empty())
        return 0.0f;
    return ring[(rescueWritePos + ring.size() - 1) % ring.size()];
}

bool MasterRecorder::writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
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
