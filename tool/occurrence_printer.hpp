// sealfind's output formats: one line per occurrence, as text or as a JSON
// object. Knows nothing of files or streams: finished bytes go to a sink.
#pragma once

#include "marker_texture/marker_texture.hpp"

#include <cstddef>

namespace sealfind {

enum class Format { text, json };

// Where printed bytes go; false when they could not be written.
using Sink = bool (*)(void* context, const char* bytes, std::size_t size);

class OccurrencePrinter {
public:
    OccurrencePrinter(Format format, Sink sink, void* context) : format_(format), sink_(sink), context_(context) {}

    // One line for `occurrence` found in the input named `path` (its bytes as
    // given). Text:  PATH:OFFSET:KIND:IDENTIFIER
    // JSON:  {"path":…,"offset":N,"kind":…,"identifier":…[,"reason":…]}
    // False once the sink has failed; nothing more is written after that.
    bool print(const char* path, std::size_t path_length, const marker_texture::Occurrence& occurrence);
    // Hands everything printed so far to the sink.
    bool flush();

private:
    void put(const char* bytes, std::size_t size);
    void put(const char* text);
    void put(char c);
    void put_decimal(unsigned long long value);
    void put_text_escaped(const unsigned char* bytes, std::size_t size);
    void put_json_bytes(const unsigned char* bytes, std::size_t size);

    Format format_;
    Sink sink_;
    void* context_;
    bool failed_ = false;
    std::size_t used_ = 0;
    char buffer_[64 * 1024];
};

// True when bytes[0, size) is well-formed UTF-8: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool is_utf8(const unsigned char* bytes, std::size_t size);

}  // namespace sealfind
