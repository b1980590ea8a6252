/*
 * Reads an input in numbered chunks, each in slot number modulo chunk_count. The caller reads on
 * its own thread until a chunk comes back full; then one second thread, kept across inputs, reads
 * ahead while the caller takes chunks in order. They share produced_ (chunks read so far),
 * released_ (the chunk the caller holds) and jobs_ (wakes the reader). stop() returns once the
 * reader is idle, and shut_down() ends and joins it.
 */
#include "tool/read_ahead.hpp"

namespace sealfind {
namespace {

// Waits until `counter` no longer holds `value`, and returns what it holds.
std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t value)
{
    // The wait returns only once the value differs; the load may then see a later change.
    counter.wait(value, std::memory_order_acquire);
    return counter.load(std::memory_order_acquire);
}

}  // namespace

void ReadAhead::start(platform::Input input)
{
    input_ = input;
    threaded_ = false;
    taken_ = 0;
}

void ReadAhead::read_into(std::uint32_t number)
{
    Chunk& chunk = chunks_[number % chunk_count];
    chunk.error = platform::Error{};
    // The size is the count of bytes read: 0 at the end, negative on failure with the error kept.
    chunk.size = platform::read_input(input_, buffers_[number % chunk_count], chunk_size, chunk.error);
}

std::ptrdiff_t ReadAhead::next(const std::uint8_t*& bytes, platform::Error& error)
{
    std::uint32_t number;
    if (!threaded_) {
        number = taken_++;
        read_into(number);
        // A short first chunk (end, error or small input) never starts the thread.
        if (chunks_[number % chunk_count].size == static_cast<std::ptrdiff_t>(chunk_size)) {
            // A long input: from here on the second thread reads ahead,
            // while the caller holds this chunk.
            released_.store(number, std::memory_order_relaxed);
            produced_.store(taken_, std::memory_order_relaxed);
            stop_wanted_.store(false, std::memory_order_relaxed);
            idle_.store(false, std::memory_order_relaxed);
            threaded_ = true;
            if (!reader_.joinable()) reader_ = std::thread(&ReadAhead::reader_loop, this);
            jobs_.fetch_add(1, std::memory_order_release);
            jobs_.notify_one();
        }
    } else {
        released_.store(taken_, std::memory_order_release);  // the chunk handed out last time is free again
        released_.notify_one();
        // Nothing read beyond what was taken: wait for the reader.
        if (produced_.load(std::memory_order_acquire) == taken_) wait_for_change(produced_, taken_);
        number = taken_++;
    }
    const Chunk& chunk = chunks_[number % chunk_count];
    bytes = buffers_[number % chunk_count];
    if (chunk.size < 0) error = chunk.error;
    return chunk.size;
}

void ReadAhead::reader_loop()
{
    std::uint32_t jobs_seen = 0;
    for (;;) {
        jobs_.wait(jobs_seen, std::memory_order_acquire);
        jobs_seen = jobs_.load(std::memory_order_acquire);
        if (shut_down_) return;
        for (std::uint32_t number = produced_.load(std::memory_order_relaxed);; ++number) {
            std::uint32_t released = released_.load(std::memory_order_acquire);
            // With released 5, the reader fills up to 5 + chunk_count - 1; the next number would
            // reuse the held chunk's slot. Unsigned subtraction keeps this right across
            // wraparound.
            while (number - released >= chunk_count && !stop_wanted_.load(std::memory_order_acquire))
                released = wait_for_change(released_, released);
            if (stop_wanted_.load(std::memory_order_acquire)) break;
            read_into(number);
            produced_.store(number + 1, std::memory_order_release);
            produced_.notify_one();
            if (chunks_[number % chunk_count].size <= 0) break;  // the end, or an error: nothing more to read
        }
        // stop() waits on this, whether the reader left for a stop or at the input's end.
        idle_.store(true, std::memory_order_release);
        idle_.notify_one();
    }
}

void ReadAhead::stop()
{
    if (!threaded_) return;
    stop_wanted_.store(true, std::memory_order_release);
    released_.fetch_add(1, std::memory_order_release);  // wakes a reader waiting for room
    released_.notify_one();
    idle_.wait(false, std::memory_order_acquire);
    threaded_ = false;
}

void ReadAhead::shut_down()
{
    if (!reader_.joinable()) return;
    // The reader sees this after its acquire of jobs_.
    shut_down_ = true;
    jobs_.fetch_add(1, std::memory_order_release);
    jobs_.notify_one();
    reader_.join();
}

}  // namespace sealfind
