// libFuzzer target of the layer reader: any bytes as the outermost input,
// read whole into a consumer that checks what it is told (runs in order,
// offsets without gaps) and lends small blocks, so that every boundary moves.
#include "layer_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class BytesSource final : public layers::Source {
public:
    BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::int64_t read(unsigned char* into, std::size_t capacity) override
    {
        std::size_t n = size_ - position_ < capacity ? size_ - position_ : capacity;
        std::memcpy(into, data_ + position_, n);
        position_ += n;
        return static_cast<std::int64_t>(n);
    }
    bool restart() override
    {
        position_ = 0;
        return true;
    }
    std::int64_t size() override { return static_cast<std::int64_t>(size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

class CheckingConsumer final : public layers::Consumer {
public:
    layers::Block block() override { return layers::Block{memory_, sizeof memory_}; }
    bool take(const layers::Chain& chain, std::uint64_t offset, std::size_t size) override
    {
        if (size == 0 || size > sizeof memory_ || chain.depth > layers::max_depth)
            std::abort();
        if (open_ && offset != next_)
            std::abort();
        for (std::size_t i = 0; i < chain.depth; ++i)
            if (chain.layers[i].has_member && chain.layers[i].member_size && !chain.layers[i].member)
                std::abort();
        open_ = true;
        next_ = offset + size;
        // Touch every byte, so that the sanitizers see each one read.
        unsigned sum = 0;
        for (std::size_t i = 0; i < size; ++i)
            sum += memory_[i];
        checksum_ += sum;
        // Stop a bomb early: the fuzzer looks for faults, not for time.
        total_ += size;
        return total_ < (std::uint64_t(64) << 20);
    }
    bool finish(const layers::Chain&) override
    {
        if (!open_)
            std::abort();
        open_ = false;
        return true;
    }
    void failure(const layers::Chain& chain, layers::Problem, const char* detail) override
    {
        if (open_ || !detail || chain.depth > layers::max_depth)
            std::abort();
    }

private:
    unsigned char memory_[3001];
    bool open_ = false;
    std::uint64_t next_ = 0, total_ = 0;
    unsigned checksum_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static layers::Reader* reader = new layers::Reader;  // kept from input to input, as a search keeps it
    BytesSource source(data, size);
    CheckingConsumer consumer;
    reader->read(source, consumer);
    return 0;
}
