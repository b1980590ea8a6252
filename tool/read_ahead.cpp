#include "tool/read_ahead.hpp"

namespace sealfind {

void ReadAhead::start(platform::Input input)
{
    input_ = input;
    threaded_ = false;
    taken_ = 0;
}

void ReadAhead::read_into(std::uint64_t number)
{
    Chunk& chunk = chunks_[number % chunk_count];
    chunk.error = platform::Error{};
    chunk.size = platform::read_input(input_, buffers_[number % chunk_count], chunk_size, chunk.error);
}

std::ptrdiff_t ReadAhead::next(const std::uint8_t*& bytes, platform::Error& error)
{
    std::uint64_t number;
    if (!threaded_) {
        number = taken_++;
        read_into(number);
        if (chunks_[number % chunk_count].size == static_cast<std::ptrdiff_t>(chunk_size)) {
            // A long input: from here on the second thread reads ahead,
            // while the caller holds this chunk.
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = number;
            produced_ = taken_;
            reading_ = true;
            ended_ = false;
            stop_wanted_ = false;
            threaded_ = true;
            if (!reader_.joinable()) reader_ = std::thread(&ReadAhead::reader_loop, this);
            freed_.notify_one();
        }
    } else {
        std::unique_lock<std::mutex> lock(mutex_);
        released_ = taken_;  // the chunk handed out last time is free again
        freed_.notify_one();
        filled_.wait(lock, [this] { return produced_ > taken_; });
        number = taken_++;
    }
    const Chunk& chunk = chunks_[number % chunk_count];
    bytes = buffers_[number % chunk_count];
    if (chunk.size < 0) error = chunk.error;
    return chunk.size;
}

void ReadAhead::reader_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        freed_.wait(lock, [this] {
            return shut_down_ || (reading_ && (stop_wanted_ || produced_ < released_ + chunk_count));
        });
        if (shut_down_) return;
        if (stop_wanted_) {
            reading_ = false;
            filled_.notify_all();
            continue;
        }
        const std::uint64_t number = produced_;
        lock.unlock();
        read_into(number);
        lock.lock();
        ++produced_;
        if (chunks_[number % chunk_count].size <= 0) {  // the end, or an error: nothing more to read
            reading_ = false;
            ended_ = true;
        }
        filled_.notify_all();
    }
}

void ReadAhead::stop()
{
    if (!threaded_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    stop_wanted_ = true;
    freed_.notify_one();
    filled_.wait(lock, [this] { return !reading_; });
    threaded_ = false;
}

void ReadAhead::shut_down()
{
    if (!reader_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_down_ = true;
    }
    freed_.notify_one();
    reader_.join();
}

}  // namespace sealfind
