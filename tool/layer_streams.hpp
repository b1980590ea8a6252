// The decoders of compressed streams, one format at a time, over the codec
// libraries: gzip (isa-l's inflater where it is built in, else zlib), zstd,
// xz and lzma (liblzma), bzip2 and lz4 frames. Each decodes one stream (a
// gzip member, a zstd or lz4 frame, an xz, lzma or bzip2 stream) from input
// the caller hands it into output the caller lends, and says where it ends;
// concatenation is the caller's.
#ifndef SEALFORGE_TOOL_LAYER_STREAMS_HPP
#define SEALFORGE_TOOL_LAYER_STREAMS_HPP

#include "layer_reader.hpp"

#include <cstddef>

namespace layers {

// The most memory one decoder may take for its window: zstd frames with a
// larger window and xz or lzma streams that need more are refused.
constexpr unsigned window_log_max = 27;
constexpr std::size_t decoder_memory_max = std::size_t(1) << window_log_max;

enum class Step : unsigned char {
    more,       // everything given was used or the output is full: call again
    stream_end, // the stream ended; `consumed` counts up to its last byte
    failed,     // see problem() and detail()
};

struct DecoderState;

class StreamDecoder {
public:
    StreamDecoder() = default;
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Prepares to decode a new stream of `format` (a stream format).
    // false: the library could not start (see problem()).
    bool start(Format format);
    // Decodes from `in` into `out`; `consumed` and `produced` say how much.
    Step step(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
              std::size_t& consumed, std::size_t& produced);

    Problem problem() const { return problem_; }
    const char* detail() const { return detail_; }

private:
    Step fail(Problem problem, const char* detail);

    DecoderState* state_ = nullptr;
    Format format_ = Format::gzip;
    Problem problem_ = Problem::corrupt;
    const char* detail_ = "";
};

} // namespace layers

#endif
