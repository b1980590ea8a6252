// The only code of sealfind that writes to standard output and standard
// error. Inputs are numbered in the order of a search of one after the
// other; what each prints goes out once every input before it is out (the
// input is the head), and until then waits in the input's place, a bounded
// amount. A failure to report for an input goes to standard error after
// what the input printed. A failed write ends the output for good: a reader
// that has gone quietly, any other failure with a message.
#pragma once

#include "platform/platform.hpp"
#include "tool/thread_safety.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sealfind {

// Where a run's bytes go: its standard output and error (standard_streams),
// or in a test anything that records them or fails on purpose.
class Streams {
public:
    // All `size` bytes to standard output; false with `error` where that failed.
    virtual bool write_output(const char* bytes, std::size_t size, platform::Error& error) = 0;
    // A message to standard error; where that fails, there is nowhere to say so.
    virtual void write_message(const char* bytes, std::size_t size) = 0;
    // The reason `error` gives, in words.
    virtual std::string describe(const platform::Error& error) = 0;

protected:
    ~Streams() = default;
};

class OrderedWriter {
public:
    // How many inputs, from the head on, may print before their turn.
    static constexpr std::size_t window = 64;
    // The most output an input keeps waiting for its turn.
    static constexpr std::size_t waiting_limit = 64 * 1024;

    OrderedWriter(Mutex& mutex, Streams& streams) : mutex_(mutex), streams_(streams) {}
    // Inputs may share a group (the inputs of one process), numbered from
    // 1, whose failure is reported once, by the first of them in order.
    void set_groups(std::size_t count) REQUIRES(mutex_);

    // Output of input `number`: written now if it is the head, else kept in
    // its place; where that is full, waits for its turn. False once output
    // has failed; true, and nothing kept, for an input after the run's end.
    bool write(std::uint64_t number, const char* bytes, std::size_t size) REQUIRES(mutex_);
    // A message for standard error in the midst of input `number`'s output
    // (a member of packed content that could not be read): after what the
    // input wrote before it, before what it writes after; the run's status
    // is trouble once it is said. Kept in the input's place until its turn,
    // as its output is; nothing for an input after the run's end.
    void message(std::uint64_t number, const std::string& text) REQUIRES(mutex_);
    // Input `number` is over: whether it found what was looked for, and a
    // message for standard error (none: empty) in `group` (0: none).
    void finish(std::uint64_t number, bool found, const std::string& message, std::size_t group) REQUIRES(mutex_);
    // Waits until input `number` is the head: true then, false where the
    // run ends before.
    bool wait_turn(std::uint64_t number) REQUIRES(mutex_);
    // -q: no input after `number` is printed or counts.
    void stop_after(std::uint64_t number) REQUIRES(mutex_);
    // The reader of standard output has gone: nothing more is written.
    void output_gone() REQUIRES(mutex_);

    // Whether input `number` still may print: output has not failed and the
    // run does not end before it. Read without the lock, as a hint that
    // ends work early; every decision that counts is taken under it.
    bool going(std::uint64_t number) const
    {
        return !failed_.load(std::memory_order_relaxed) && number <= stop_after_.load(std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    std::uint64_t last() const { return stop_after_.load(std::memory_order_relaxed); }
    // The first input not yet out whole.
    std::uint64_t head() const { return head_.load(std::memory_order_relaxed); }
    // The mutex, as the analysis names it from outside.
    Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Once every input is over: the run's status.
    bool found() const REQUIRES(mutex_);
    bool trouble() const REQUIRES(mutex_) { return trouble_; }

private:
    // An input between the head and the end of the window.
    static constexpr std::size_t note_limit = 4;
    struct Place {
        std::string waiting;  // printed before its turn, and messages among it
        // The messages in `waiting`, in order (the first `note_count`):
        // where each starts there, and its length.
        std::size_t note_at[note_limit];
        std::size_t note_size[note_limit];
        std::size_t note_count = 0;
        bool finished = false;
        bool found = false;
        std::string message;
        std::size_t group = 0;
    };

    Place& place(std::uint64_t number) REQUIRES(mutex_);
    void advance() REQUIRES(mutex_);
    bool emit_waiting(Place& head) REQUIRES(mutex_);
    bool emit(const char* bytes, std::size_t size) REQUIRES(mutex_);
    void say(const std::string& message) REQUIRES(mutex_);

    Mutex& mutex_;
    Streams& streams_;
    Place places_[window] GUARDED_BY(mutex_);
    std::unique_ptr<bool[]> group_said_ GUARDED_BY(mutex_);  // by group, from 1; none without groups
    bool found_ GUARDED_BY(mutex_) = false;
    bool trouble_ GUARDED_BY(mutex_) = false;
    // Changed under the lock only; read without it too, by going(), head()
    // and the scheduler, which share the lock: under it they see the last
    // change.
    std::atomic<std::uint64_t> head_{0};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> stop_after_{~std::uint64_t{0}};
};

}  // namespace sealfind
