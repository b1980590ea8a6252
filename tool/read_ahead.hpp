// Reads one input at a time in large chunks. Once an input proves long (a
// read fills a whole chunk), a second thread reads the next chunks while the
// caller searches the current one, so reading and searching overlap on two
// cores. Short inputs and pipes are read on the caller's thread, which
// costs no hand-over. The chunks are fixed buffers of the reader's own.
#pragma once

#include "tool/platform.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace sealfind {

class ReadAhead {
public:
    static constexpr std::size_t chunk_size = 1024 * 1024;
    static constexpr std::uint32_t chunk_count = 4;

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

    void read_into(std::uint32_t number);
    void reader_loop();

    platform::Input input_ = 0;
    bool threaded_ = false;   // the second thread reads this input
    std::uint32_t taken_ = 0;  // chunks handed to the caller, who holds the last one

    // Chunk n lives in slot n % chunk_count. Counters wrap; only their
    // differences count. The reader fills chunk `produced_` once it is
    // below released_ + chunk_count.
    std::atomic<std::uint32_t> produced_{0};  // written by the reader
    std::atomic<std::uint32_t> released_{0};  // written by the caller
    std::atomic<std::uint32_t> jobs_{0};      // bumped by the caller: a new input, or shut down
    std::atomic<bool> stop_wanted_{false};
    std::atomic<bool> idle_{true};            // the reader is between inputs
    bool shut_down_ = false;                  // read after jobs_ changes
    std::thread reader_;

    Chunk chunks_[chunk_count];
    alignas(4096) std::uint8_t buffers_[chunk_count][chunk_size];
};

}  // namespace sealfind
