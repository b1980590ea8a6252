// What the tests of sealfind's engine parts share: streams that record what
// the writer writes and fail on purpose, and the run's one lock under the
// names the thread-safety analysis knows it by.
#pragma once

#include "tool/ordered_writer.hpp"
#include "tool/scheduler.hpp"
#include "tool/thread_safety.hpp"

#include <cerrno>
#include <cstddef>
#include <string>

namespace engine_test {

// Standard output and error as one record, each message in brackets, so
// that a test sees where between the lines it went. Writes fail from the
// `fail_at`th on (counting from 1; 0: never), with `failure`.
class RecordingStreams final : public sealfind::Streams {
public:
    bool write_output(const char* bytes, std::size_t size, platform::Error& error) override
    {
        ++writes;
        if (fail_at != 0 && writes >= fail_at) {
            error = platform::Error{};
            error.number = failure;
            return false;
        }
        record.append(bytes, size);
        return true;
    }
    void write_message(const char* bytes, std::size_t size) override
    {
        record += '[';
        record.append(bytes, size);
        record += ']';
    }
    std::string describe(const platform::Error& error) override
    {
        return error.number == EPIPE ? "reader gone" : "failing on purpose";
    }

    std::string record;
    unsigned writes = 0;
    unsigned fail_at = 0;
    int failure = EIO;
};

// The run's one mutex, held under its names in the scheduler and the writer.
class SCOPED_CAPABILITY Held {
public:
    Held(sealfind::Mutex& mutex, [[maybe_unused]] const sealfind::Scheduler& scheduler,
         [[maybe_unused]] const sealfind::OrderedWriter& writer)
        NO_THREAD_SAFETY_ANALYSIS ACQUIRE(mutex, scheduler.mutex(), writer.mutex())
        : mutex_(mutex)
    {
        mutex_.lock();
    }
    Held(sealfind::Mutex& mutex, [[maybe_unused]] const sealfind::OrderedWriter& writer) NO_THREAD_SAFETY_ANALYSIS
        ACQUIRE(mutex, writer.mutex())
        : mutex_(mutex)
    {
        mutex_.lock();
    }
    ~Held() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    sealfind::Mutex& mutex_;
};

}  // namespace engine_test
