// sealfind's output formats: one line per occurrence, as text or as a JSON
// object, and the escaping of names and identifiers for text output and
// messages. Knows nothing of files or streams: finished bytes go to a sink.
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

// One layer of packed content around an occurrence (-z): a compressed
// stream's format, or an archive's format and the member's name as stored
// (bytes, not terminated).
struct Layer {
    const char* format;  // "gzip", "zstd", "xz", "lzma", "bzip2", "lz4", "zip", "tar", "cpio", "7z"
    bool has_member;
    const unsigned char* member;
    std::size_t member_size;
};

// The layers around an occurrence, from the outermost inward; none (depth
// 0): the input's own bytes.
struct Layers {
    const Layer* layers = nullptr;
    std::size_t depth = 0;
};

// Where printed bytes go; false when they could not be written.
using Sink = bool (*)(void* context, const char* bytes, std::size_t size);

// How the system shows a path in text output and messages, once escaped:
// whether the backslash separates names (Windows), and the conversion to
// the characters its console takes (none: the bytes as they are).
struct PathDisplay {
    bool backslash_separates = false;
    void (*convert)(std::string& out, const char* text, std::size_t size) = nullptr;
};

// -0: in text output a NUL byte ends each path, in place of the ':' before
// the offset (or of the line feed after a path printed alone), and where
// `exact` (standard output is no terminal) the path is its exact bytes,
// unescaped. JSON output is the same either way.
struct NullPaths {
    bool on = false;
    bool exact = false;
};

class OccurrencePrinter {
public:
    OccurrencePrinter(Format format, Sink sink, void* context, const PathDisplay& display = {},
                      const NullPaths& null_paths = {})
        : format_(format), sink_(sink), context_(context), display_(display), null_paths_(null_paths)
    {
    }

    // One line for `occurrence` found in the input named `path` (its bytes as
    // given: text output escapes and displays it, JSON encodes it).
    // Text:  PATH:OFFSET:KIND:IDENTIFIER  (-0: PATH\0OFFSET:KIND:IDENTIFIER)
    // JSON:  {"path":…,"offset":N,"kind":…,"identifier":…[,"reason":…]}
    // In a process's memory, OFFSET is the address: 0x and lower-case hex in
    // text, a number in JSON, whose object also carries "pid" after "path".
    // Inside packed content (`layers`), OFFSET counts the innermost content's
    // bytes, and the layers come after the path: in text each as \<FORMAT\>
    // or \<FORMAT:MEMBER\>, the member escaped as a path is; in JSON as
    // "layers":[{"format":F},{"format":F,"member":NAME},…].
    // False once the sink has failed; nothing more is written after that.
    bool print(const char* path, std::size_t path_length, const marker_texture::Occurrence& occurrence,
               const Origin& origin = {}, const Layers& layers = {});
    // One line naming an input that holds what was looked for. Text: PATH
    // (-0: PATH\0), JSON: {"path":…}, with "pid" after it for a process's
    // memory.
    bool print_path(const char* path, std::size_t path_length, const Origin& origin = {});
    // Hands everything printed so far to the sink.
    bool flush();

private:
    void put(const char* bytes, std::size_t size);
    void put(const char* text);
    void put(char c);
    void put_decimal(unsigned long long value);
    void put_hex(unsigned long long value);
    void put_path(const char* path, std::size_t size);
    void put_layers(const Layers& layers);
    void put_json_bytes(const unsigned char* bytes, std::size_t size);

    Format format_;
    Sink sink_;
    void* context_;
    PathDisplay display_;
    NullPaths null_paths_;
    std::string escaped_;  // a path or identifier on its way, kept for its room
    std::string shown_;
    bool failed_ = false;
    std::size_t used_ = 0;
    char buffer_[64 * 1024];
};

// True when bytes[0, size) is well-formed UTF-8: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool is_utf8(const unsigned char* bytes, std::size_t size);

// The one escaping of text output and messages: appends `bytes` as one
// line with no control code, from which unescaping gives back the exact
// bytes. Printable ASCII stands as it is, and where `keep_utf8` printable
// characters in any script too; every other byte is written \xNN
// (lower-case hex): each byte of a control code (0x00-0x1F, 0x7F, the C1
// controls U+0080-U+009F), of a line or paragraph separator (U+2028,
// U+2029), of a bidirectional control (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), of anything that is not valid UTF-8, and
// without `keep_utf8` of anything past ASCII. A backslash is written \\; where it separates names
// (`backslash_separates`, Windows) no name holds one, so it stands as it
// is, and only before an `x` and two hex digits is it written \x5c, so that
// \xNN is always an escape.
void append_escaped(std::string& out, const char* bytes, std::size_t size, bool keep_utf8, bool backslash_separates);

// A path (or any name or argument) as text output and messages show it:
// escaped, keeping printable UTF-8.
void append_shown_path(std::string& out, const char* path, std::size_t size, bool backslash_separates);

// The same, then in the characters the system's console takes; `scratch`
// holds the escaped form on the way.
void append_displayed_path(std::string& out, std::string& scratch, const char* path, std::size_t size,
                           const PathDisplay& display);

// A member's name as text output and messages show it: escaped as a path
// where the backslash separates no names (a member's name is the archive's
// bytes, whatever the system), then displayed.
void append_displayed_member(std::string& out, std::string& scratch, const unsigned char* name, std::size_t size,
                             const PathDisplay& display);

// The members of `layers` as a message names them: " (member NAME)" for
// each archive layer, from the outermost inward.
void append_message_members(std::string& out, std::string& scratch, const Layers& layers,
                            const PathDisplay& display);

}  // namespace sealfind
