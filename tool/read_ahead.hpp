// Reads one input at a time in large chunks. Once an input proves long (a
// read fills a whole chunk), a second thread reads the next chunks while the
// caller searches the current one, so reading and searching overlap on two
// cores. Short inputs and pipes are read on the caller's thread, which
// costs no hand-over. The chunks are fixed buffers of the reader's own.
#pragma once

#include "tool/platform.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sealfind {

class ReadAhead {
public:
    static constexpr std::size_t chunk_size = 256 * 1024;
    static constexpr std::size_t chunk_count = 4;

    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts on `input`, which stays open until stop().
    void start(platform::Input input);
    // The next chunk, valid until the following call: its size, 0 at the
    // input's end, -1 with `error` set when a read failed.
    std::ptrdiff_t next(const std::uint8_t*& bytes, platform::Error& error);
    // Ends reading the input, whether or not its end was reached; when it
    // returns, no read of the input is running or will run.
    void stop();
    // Ends the second thread, if one was started. Call once, at the end.
    void shut_down();

private:
    struct Chunk {
        std::ptrdiff_t size;
        platform::Error error;
    };

    void read_into(std::uint64_t number);
    void reader_loop();

    platform::Input input_ = 0;
    bool threaded_ = false;  // the second thread reads this input

    // Chunk n lives in slot n % chunk_count. The caller holds chunk taken_ - 1;
    // the reader fills chunks below released_ + chunk_count.
    std::mutex mutex_;
    std::condition_variable filled_, freed_;
    std::uint64_t taken_ = 0, released_ = 0, produced_ = 0;
    bool reading_ = false;      // the reader has an input to read
    bool ended_ = false;        // the reader has read the input's end or an error
    bool stop_wanted_ = false;  // the caller wants no more chunks of this input
    bool shut_down_ = false;
    std::thread reader_;

    Chunk chunks_[chunk_count];
    alignas(4096) std::uint8_t buffers_[chunk_count][chunk_size];
};

}  // namespace sealfind
