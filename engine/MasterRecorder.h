#pragma once
// The recorder of the master output: the take being recorded and the 30-second rescue ring that
// always runs. The tap on the audio thread only tries the capture lock and never allocates: the
// message thread links fixed chunks ahead of it (a timer tops the chain up ten times a second), and
// a block that finds the lock busy or the chain used up is lost to the recording, and counted.
//
// Threads: tap on the audio thread; everything else on the message thread, under the capture lock.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace tolva::kavel
{

class MasterRecorder
{
public:
    /** currentRate: the engine's sample rate, asked on the message thread. */
    explicit MasterRecorder (std::function<double()> currentRate);
    ~MasterRecorder();

    /** A fixed piece of a take. The message thread allocates chunks ahead of need and links each one
        behind the last (release); the tap follows the links (acquire) and never allocates. */
    struct TakeChunk
    {
        static constexpr int length = 65536;
        std::array<float, length> left{}, right{};
        std::atomic<TakeChunk*> next{nullptr};
    };

    /** Audio thread: one master block into the rescue ring and, while recording, the take. */
    void tap (const float* left, const float* right, int numSamples);
    /** Sizes the rescue ring for 30 s at the rate (at least 48 kHz); a new size starts it empty. */
    void setRate (double rate);

    void start();
    /** The take's length in seconds; 0 for a take too short to keep. */
    double stop();
    double elapsedSeconds() const;
    bool isRecording() const noexcept { return recording.load(); }
    /** Links new chunks ahead of the tap while recording. */
    void service();

    bool saveTake (const juce::File& file);
    bool saveRescue (const juce::File& file);
    /** Hands the last take and its rate to use, under the capture lock; false when there is no take. */
    bool useTake (const std::function<bool (const juce::AudioBuffer<float>&, double)>& use);

    /** A stereo buffer as a 24-bit WAV file; the rate falls back to 48 kHz. */
    static bool writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate);

    //== What tests and diagnostics read =======================================
    const juce::AudioBuffer<float>& lastTake() const noexcept { return take; }
    size_t droppedSamples() const noexcept { return takeDroppedSamples.load(); }
    size_t linkedSamples() const noexcept { return takeChunks.size() * (size_t) TakeChunk::length; }
    size_t rescueLength() const noexcept { return rescueLeft.size(); }
    size_t rescueFilled() const noexcept { return rescueFill; }
    /** The newest sample of the rescue ring's channel (0 left, 1 right). */
    float newestRescueSample (int channel) const;

private:
    /** Links chunks behind the chain until it holds at least wanted samples. */
    void growTakeChain (size_t wantedSamples);

    std::function<double()> currentRate;
    juce::CriticalSection captureLock;
    std::atomic<bool> recording{false};
    double recordStartMs = 0.0;
    std::vector<std::unique_ptr<TakeChunk>> takeChunks; // message thread: owns the chain, in order
    TakeChunk* takeWriteChunk = nullptr;                // tap, under captureLock
    int takeWritePos = 0;                               // tap, under captureLock
    std::atomic<size_t> takeSamples{0};                 // samples per channel in the take so far
    std::atomic<size_t> takeDroppedSamples{0};          // samples the tap found no chunk for
    juce::AudioBuffer<float> take;
    double takeSampleRate = 48000.0;
    std::vector<float> rescueLeft, rescueRight;
    size_t rescueWritePos = 0;
    size_t rescueFill = 0;

    struct ServiceTimer : juce::Timer
    {
        explicit ServiceTimer (MasterRecorder& r) : recorder (r) {}
        void timerCallback() override { recorder.service(); }
        MasterRecorder& recorder;
    };
    ServiceTimer timer{*this};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterRecorder)
};

} // namespace tolva::kavel
