/*
 * Reads an input chunk by chunk and feeds each chunk, in order, to the consumer given to read().
 * For a positional input, the caller's thread takes the even chunks and a second thread, started
 * on the first long input, takes the odd ones. Each lane reads its next chunk while the other
 * consumes, and turn_ admits one lane at a time to consume. Between inputs the second thread
 * sleeps until jobs_ changes.
 */
#include "tool/chunk_reader.hpp"

namespace sealfind {

std::ptrdiff_t ChunkReader::read_chunk(unsigned lane, std::uint32_t number, platform::Error& error)
{
    std::uint8_t* const buffer = buffers_[lane];
    // Chunk 3, for example, starts at byte 3 * 524288 = 1572864.
    const std::uint64_t offset = std::uint64_t{number} * chunk_size;
    std::size_t filled = 0;
    // A read may bring fewer bytes than asked, so the loop goes on until the chunk is full or a
    // read returns 0; only a chunk that reaches the input's end comes back short.
    while (filled < chunk_size) {
        const std::ptrdiff_t count =
            platform::read_input_at(input_, offset + filled, buffer + filled, chunk_size - filled, error);
        if (count < 0) return -1;
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    return static_cast<std::ptrdiff_t>(filled);
}

bool ChunkReader::take_turn(std::uint32_t number, std::ptrdiff_t size, const platform::Error& error, unsigned lane)
{
    // The unlocked check skips the mutex when the turn is already here; otherwise the wait
    // rechecks turn_ under mutex_, and because turn_ is only stored under mutex_, the wake-up
    // cannot slip between check and sleep.
    if (turn_.load(std::memory_order_acquire) != number) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return turn_.load(std::memory_order_relaxed) == number; });
    }
    // Once done_ is set, a later turn consumes nothing: the other lane's chunk, already read
    // ahead, is dropped, and that lane stops too.
    bool more = !done_;
    if (more && size < 0) {
        outcome_ = Outcome::failed;
        error_ = error;
        more = false;
    } else if (more && size > 0 && !consume_(context_, buffers_[lane], static_cast<std::size_t>(size))) {
        outcome_ = Outcome::stopped;
        more = false;
    } else if (more && size < static_cast<std::ptrdiff_t>(chunk_size)) {
        more = false;  // the input's end: the last chunk is the short one
    }
    done_ = !more;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        turn_.store(number + 1, std::memory_order_release);
    }
    changed_.notify_all();
    return more;
}

void ChunkReader::second_lane()
{
    for (std::uint32_t number = 1;; number += 2) {
        platform::Error error;
        const std::ptrdiff_t size = read_chunk(1, number, error);
        if (!take_turn(number, size, error, 1)) break;
    }
}

void ChunkReader::second_thread()
{
    std::uint32_t jobs_seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return jobs_ != jobs_seen; });
            jobs_seen = jobs_;
            if (shut_down_) return;
        }
        second_lane();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Cleared under the lock so that read(), waiting at its end, returns only once no read
            // of this input is still running.
            lane_busy_ = false;
        }
        changed_.notify_all();
    }
}

ChunkReader::Outcome ChunkReader::read(platform::Input input, bool positional, Consume consume, void* context,
                                       platform::Error& error)
{
    input_ = input;
    consume_ = consume;
    context_ = context;
    outcome_ = Outcome::ended;

    if (!positional) {
        // Whatever each read brings, in the order it comes.
        for (;;) {
            const std::ptrdiff_t size = platform::read_input(input, buffers_[0], chunk_size, error);
            if (size < 0) return Outcome::failed;
            if (size == 0) return Outcome::ended;
            if (!consume(context, buffers_[0], static_cast<std::size_t>(size))) return Outcome::stopped;
        }
    }

    // Chunk 0 first, alone: an input that fits in one chunk needs no second lane.
    platform::Error first_error;
    const std::ptrdiff_t first = read_chunk(0, 0, first_error);
    turn_.store(0, std::memory_order_relaxed);  // the second lane is idle: no one waits
    done_ = false;
    // Only a full first chunk can have more after it; a short one ends the input in take_turn(0),
    // and the second lane is never woken.
    const bool long_input = first == static_cast<std::ptrdiff_t>(chunk_size);
    if (long_input) {
        if (!second_.joinable()) second_ = std::thread(&ChunkReader::second_thread, this);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lane_busy_ = true;
            ++jobs_;
        }
        changed_.notify_all();
    }
    if (take_turn(0, first, first_error, 0)) {
        for (std::uint32_t number = 2;; number += 2) {
            platform::Error lane_error;
            const std::ptrdiff_t size = read_chunk(0, number, lane_error);
            if (!take_turn(number, size, lane_error, 0)) break;
        }
    }
    if (long_input) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !lane_busy_; });
    }
    if (outcome_ == Outcome::failed) error = error_;
    return outcome_;
}

void ChunkReader::shut_down()
{
    if (!second_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_down_ = true;
        // Bumping jobs_ wakes second_thread's wait, which then sees shut_down_ and returns so
        // join() can finish.
        ++jobs_;
    }
    changed_.notify_all();
    second_.join();
}

}  // namespace sealfind
