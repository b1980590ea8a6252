// What the parts of the layer reader share: a layer's content, pulled in
// order, and the fault that waits to be told.
#ifndef SEALFORGE_TOOL_LAYER_CONTENT_HPP
#define SEALFORGE_TOOL_LAYER_CONTENT_HPP

#include "layer_reader.hpp"

#include <cstddef>
#include <cstdint>

namespace layers {

// The input buffer of each layer: what a decoder or an archive reads from
// the layer around it.
constexpr std::size_t input_size = std::size_t(256) << 10;

class Content {
public:
    // Fills `into` as far as the content goes: the count (less than
    // `capacity` only at its end), 0 at the end, -1 on a fault (recorded).
    virtual std::int64_t pull(unsigned char* into, std::size_t capacity) = 0;
    // Starts again from the first byte; false where it cannot.
    virtual bool restart() = 0;
    // The content's size where known before reading it, else -1.
    virtual std::int64_t size() = 0;

protected:
    ~Content() = default;
};

// The first fault of a reading, kept until it is told; `depth` is the
// length of the chain that names where it is.
struct Fault {
    bool pending = false;
    std::size_t depth = 0;
    Problem problem = Problem::corrupt;
    char detail[200] = {};

    void record(std::size_t at, Problem what, const char* words);
};

} // namespace layers

#endif
