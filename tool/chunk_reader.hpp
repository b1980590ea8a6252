// Reads an input in large chunks and hands each chunk, in order, to a
// consumer. A regular file is read by two lanes, the caller's thread and a
// second one: chunk k belongs to lane k % 2, which reads it at its offset
// while the other lane reads or consumes its own, and then consumes it once
// every chunk before it is consumed. So both cores copy from the file, and
// each chunk is searched by the core that just wrote it, while it is still
// in that core's cache. Other inputs (pipes, devices) are read on the
// caller's thread alone, in the order they come. The buffers are fixed.
#pragma once

#include "platform/platform.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sealfind {

class ChunkReader {
public:
    // Small enough that a chunk stays in the cache of the core that read it.
    static constexpr std::size_t chunk_size = 512 * 1024;

    // Takes the chunks in order; false stops reading.
    using Consume = bool (*)(void* context, const std::uint8_t* bytes, std::size_t size);

    enum class Outcome { ended, stopped, failed };

    ChunkReader() = default;
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Reads `input` to its end, `positional` when it is a regular file that
    // can be read at any offset. `failed` comes with `error` set, once every
    // chunk before the failed read was consumed. No read of the input runs
    // once this returns.
    Outcome read(platform::Input input, bool positional, Consume consume, void* context, platform::Error& error);
    // Ends the second thread, if one was started. Call once, at the end.
    void shut_down();

private:
    // Reads chunk `number` into the lane's buffer, whole unless the input ends.
    std::ptrdiff_t read_chunk(unsigned lane, std::uint32_t number, platform::Error& error);
    // Waits for the turn of chunk `number`, consumes it, and passes the turn
    // on. False once the input is done: ended, stopped or failed.
    bool take_turn(std::uint32_t number, std::ptrdiff_t size, const platform::Error& error, unsigned lane);
    // Lane 1 for one input, from chunk 1 on.
    void second_lane();
    void second_thread();

    platform::Input input_ = 0;
    Consume consume_ = nullptr;
    void* context_ = nullptr;

    // The lanes meet under one mutex, and sleep on one condition variable
    // only when what they wait for has not happened yet. (The C++20 atomic
    // waits were tried first: the mingw-w64 run-time's can miss a wake-up.)
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<std::uint32_t> turn_{0};  // the chunk to be consumed next; set under mutex_
    std::uint32_t jobs_ = 0;              // bumped for a new input, or to shut down
    bool lane_busy_ = false;              // the second lane works on the input
    bool shut_down_ = false;
    bool done_ = false;                   // ended, stopped or failed; read on one's turn
    Outcome outcome_ = Outcome::ended;
    platform::Error error_;
    std::thread second_;

    alignas(4096) std::uint8_t buffers_[2][chunk_size];
};

}  // namespace sealfind
