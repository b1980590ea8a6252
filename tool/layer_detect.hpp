// What a content is, told by its first bytes alone.
#ifndef SEALFORGE_TOOL_LAYER_DETECT_HPP
#define SEALFORGE_TOOL_LAYER_DETECT_HPP

#include "layer_reader.hpp"

#include <cstddef>

namespace layers {

// How many first bytes detect() wants to see (fewer where the content is shorter).
constexpr std::size_t detect_size = 512;

// The format whose signature `head` (the first `size` bytes of a content,
// all of them where it is shorter than detect_size) starts with; false for
// plain bytes.
bool detect(const unsigned char* head, std::size_t size, Format& format);

// Whether `head` starts another stream or frame of `format`, the way
// concatenated streams do; `size` of at least 6 bytes where there are so many.
bool starts_stream(Format format, const unsigned char* head, std::size_t size);

} // namespace layers

#endif
