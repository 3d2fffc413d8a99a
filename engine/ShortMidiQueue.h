#pragma once
// Fixed size, no allocation, no lock: many producers, one consumer. Holds short MIDI messages (up to
// three bytes); a message that does not fit (queue full, or a longer message such as SysEx) is dropped
// and counted. A bounded ring of sequenced cells: a producer claims a cell with one compare-and-swap on
// the enqueue position, fills it, then publishes it by storing the cell's sequence (release); the
// consumer reads a cell only once its sequence says it is full (acquire), then frees it for the lap after.

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace tolva::kavel
{

template <size_t Capacity> class ShortMidiQueue
{
    static_assert (Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    ShortMidiQueue()
    {
        for (size_t i = 0; i < Capacity; ++i)
            cells[i].sequence.store (i, std::memory_order_relaxed);
    }

    /** Any thread: false (and counted) when the message was dropped. */
    bool push (const juce::MidiMessage& message) noexcept
    {
        const int size = message.getRawDataSize();
        if (size < 1 || size > 3)
            return drop();

        size_t position = enqueuePosition.load (std::memory_order_relaxed);
        for (;;)
        {
            Cell& cell = cells[position & (Capacity - 1)];
            const size_t sequence = cell.sequence.load (std::memory_order_acquire);
            const auto lag = (std::intptr_t) sequence - (std::intptr_t) position;
            if (lag == 0)
            {
                if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    const auto* raw = message.getRawData();
                    cell.size = (uint8_t) size;
                    for (int i = 0; i < 3; ++i)
                        cell.bytes[(size_t) i] = i < size ? raw[i] : 0;
                    cell.sequence.store (position + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (lag < 0)
            {
                return drop(); // full: the consumer has not freed this cell yet
            }
            else
            {
                position = enqueuePosition.load (std::memory_order_relaxed);
            }
        }
    }

    /** Consumer thread only: calls fn (const juce::MidiMessage&) for every waiting message, oldest first. */
    template <typename Fn> void drain (Fn&& fn)
    {
        for (;;)
        {
            Cell& cell = cells[dequeuePosition & (Capacity - 1)];
            if (cell.sequence.load (std::memory_order_acquire) != dequeuePosition + 1)
                return;
            const juce::MidiMessage message (cell.bytes.data(), (int) cell.size, 0.0);
            cell.sequence.store (dequeuePosition + Capacity, std::memory_order_release);
            ++dequeuePosition;
            fn (message);
        }
    }

    /** Any thread: how many messages were dropped so far. */
    uint64_t droppedCount() const noexcept { return dropped.load (std::memory_order_relaxed); }

private:
    bool drop() noexcept
    {
        dropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    struct Cell
    {
        std::atomic<size_t> sequence{0};
        uint8_t size = 0;
        std::array<uint8_t, 3> bytes{};
    };

    std::array<Cell, Capacity> cells;
    alignas (64) std::atomic<size_t> enqueuePosition{0};
    alignas (64) size_t dequeuePosition = 0;
    std::atomic<uint64_t> dropped{0};
};

} // namespace tolva::kavel
