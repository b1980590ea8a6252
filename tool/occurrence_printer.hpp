// sealfind's output formats: one line per occurrence, as text or as a JSON
// object. Knows nothing of files or streams: finished bytes go to a sink.
#pragma once

#include "marker_texture/marker_texture.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sealfind {

enum class Format { text, json };

// What an input's offsets count from: the start of a file or stream, or,
// in the memory of process `pid`, the address `base`.
struct Origin {
    std::uint64_t pid = 0;  // 0: not a process
    std::uint64_t base = 0;
};

// Where printed bytes go; false when they could not be written.
using Sink = bool (*)(void* context, const char* bytes, std::size_t size);

class OccurrencePrinter {
public:
    OccurrencePrinter(Format format, Sink sink, void* context) : format_(format), sink_(sink), context_(context) {}

    // One line for `occurrence` found in the input named `path` (its bytes as
    // given). Text:  PATH:OFFSET:KIND:IDENTIFIER
    // JSON:  {"path":…,"offset":N,"kind":…,"identifier":…[,"reason":…]}
    // In a process's memory, OFFSET is the address: 0x and lower-case hex in
    // text, a number in JSON, whose object also carries "pid" after "path".
    // False once the sink has failed; nothing more is written after that.
    bool print(const char* path, std::size_t path_length, const marker_texture::Occurrence& occurrence,
               const Origin& origin = {});
    // One line naming an input that holds what was looked for. Text: PATH
    // JSON: {"path":…}, with "pid" after it for a process's memory.
    bool print_path(const char* path, std::size_t path_length, const Origin& origin = {});
    // Hands everything printed so far to the sink.
    bool flush();

private:
    void put(const char* bytes, std::size_t size);
    void put(const char* text);
    void put(char c);
    void put_decimal(unsigned long long value);
    void put_hex(unsigned long long value);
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

// Appends a path (or any name or argument) as text output and messages show
// it: one line, no control code, and unescaping gives back its exact bytes.
// Printable characters stand as they are, UTF-8 in any script included;
// each byte of a control code (0x00-0x1F, 0x7F, the C1 controls U+0080-U+009F),
// of a line or paragraph separator (U+2028, U+2029) and each byte that is not
// part of valid UTF-8 is written \xNN (lower-case hex), and a backslash \\.
// Where the backslash separates names (`backslash_separates`, Windows), no
// name holds one, so it stands as it is; only before an `x` and two hex
// digits is it written \x5c, so that \xNN is always an escape.
void append_shown_path(std::string& out, const char* path, std::size_t size, bool backslash_separates);

}  // namespace sealfind
