// The read side of the format: finding signature records in any bytes (a
// memory dump, a pack file, a captured frame) and telling what each one is.
// Pure computation: no allocation, no I/O, no exceptions, so that any
// program can call it, down to a hook that checks one level's 256 bytes.
#pragma once

#include "marker_texture/marker_texture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace marker_texture {

// The magic with its zero byte: where these 14 bytes stand, there is an
// occurrence.
inline constexpr std::size_t magic_size = sizeof signature_magic;
// The identifier, its terminating zero and the padding after it.
inline constexpr std::size_t identifier_field_size = signature_record_size - identifier_field_offset;  // 242
// A marker is the template's first 1166 bytes, the record, then the end marker.
static_assert(signature_offset + signature_record_size + end_marker_size == template_size);
// The most any occurrence looks at: behind its magic, and from its magic on.
inline constexpr std::size_t lookbehind_size = signature_offset;                        // 1166
inline constexpr std::size_t lookahead_size = signature_record_size + end_marker_size;  // 262

enum class OccurrenceKind : std::uint8_t {
    marker,   // a well-formed record inside an intact marker texture
    record,   // a well-formed record
    damaged,  // the magic, but not a well-formed record; see Damage
};

enum class Damage : std::uint8_t {
    none,
    truncated,     // the input ends before the record's 256 bytes do
    unterminated,  // no zero byte in the 242-byte identifier field
    padding,       // a non-zero byte after the identifier's zero byte
};

struct Occurrence {
    std::uint64_t offset = 0;  // of the magic's first byte, from the input's start
    OccurrenceKind kind = OccurrenceKind::damaged;
    Damage damage = Damage::none;
    // The bytes from the field's start up to its first zero byte, the field's
    // end or the input's end. Points into the caller's bytes or the finder's
    // window: valid only until the call that reported it returns.
    const std::uint8_t* identifier = nullptr;
    std::size_t identifier_length = 0;
};

// Classifies the occurrence at `at` in an input held whole in
// bytes[0, size): the bytes before `at` are what precedes it, and the input
// ends at `size`. False, and `occurrence` untouched, where the magic does
// not stand at `at`. `occurrence.offset` is `at`.
bool classify_occurrence(const std::uint8_t* bytes, std::size_t size, std::size_t at, Occurrence& occurrence);

// The same for a record on its own (one texture level's pixel data, say):
// `size` bytes starting with the magic, nothing known before them, so the
// result is `record` or `damaged`, never `marker`.
bool classify_record(const std::uint8_t* bytes, std::size_t size, Occurrence& occurrence);

// The first position in [begin, end) where all 14 bytes of the magic stand,
// or `end`. Vectorised where the target has SSE2.
const std::uint8_t* find_magic(const std::uint8_t* begin, const std::uint8_t* end);

// Reports every occurrence in an input that arrives in chunks of any size,
// with its absolute 64-bit offset, in offset order, across chunk boundaries.
// A report is made once the 262 bytes an occurrence spans have arrived (or
// at finish()), and carries the bytes of the 1166 before it in a window of
// the finder's own; nothing is allocated.
//
// Small chunks are appended to the window, which moves its last bytes back
// to its start only when full, and are looked at in batches: a magic first
// needs reporting 262 bytes after it starts, so the bytes not looked at yet
// are searched only once that many have gathered, and the magics found that
// still wait for their bytes are kept. A chunk costs about its own size,
// whatever size it is: most small ones are just copied, inline. Big chunks
// are searched where they are.
class SignatureFinder {
public:
    // Called for each occurrence; returning false stops the search.
    using Report = bool (*)(void* context, const Occurrence& occurrence);

    SignatureFinder(Report report, void* context) : report_(report), context_(context) {}

    // The input's next `size` bytes. False once a report has stopped the search.
    bool feed(const std::uint8_t* bytes, std::size_t size)
    {
        // Most small chunks: appended to the window, with nothing to look at yet.
        if (size <= quick_size && window_length_ + size <= window_size && consumed_ + size < look_at_) {
            copy_quick(window_ + window_length_, bytes, size);
            window_length_ += size;
            consumed_ += size;
            return true;
        }
        return feed_slowly(bytes, size);
    }
    // The input has ended: reports what was waiting for more bytes.
    bool finish();
    // Forgets the input, for the next one.
    void reset();

    std::uint64_t consumed() const { return consumed_; }

private:
    // History kept between chunks: the lookbehind of every occurrence that
    // is still waiting for its lookahead.
    static constexpr std::size_t history_size = lookbehind_size + lookahead_size - 1;  // 1427
    // The history and room after it for a chunk of up to history_size
    // bytes, or for the first history_size bytes of a bigger one.
    static constexpr std::size_t window_size = 2 * history_size;
    // Magics found whose bytes have not all arrived: they lie in the last
    // 262 bytes, and two magics are at least 14 bytes apart.
    static constexpr std::size_t pending_capacity = (lookahead_size + magic_size - 1) / magic_size;  // 19
    // The chunks copied inline, without a call to the C library's memcpy.
    static constexpr std::size_t quick_size = 64;

    static void copy_quick(std::uint8_t* to, const std::uint8_t* from, std::size_t size)
    {
        if (size >= 16) {  // in 16-byte pieces, the last one ending with the chunk
            for (std::size_t at = 0; at + 16 < size; at += 16) std::memcpy(to + at, from + at, 16);
            std::memcpy(to + size - 16, from + size - 16, 16);
        } else if (size >= 8) {
            std::uint64_t head, tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + size - 8, 8);
            std::memcpy(to, &head, 8);
            std::memcpy(to + size - 8, &tail, 8);
        } else {
            for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
        }
    }

    bool feed_slowly(const std::uint8_t* bytes, std::size_t size);
    bool feed_small(const std::uint8_t* bytes, std::size_t size);
    bool feed_big(const std::uint8_t* bytes, std::size_t size);
    void make_room(std::size_t size);
    void plan_next_look();
    bool search_window(std::uint64_t ready);
    bool report_pending(std::uint64_t ready, std::uint64_t window_base);
    bool report_at(const std::uint8_t* bytes, std::size_t size, std::uint64_t base, std::uint64_t offset);
    bool report_range(const std::uint8_t* bytes, std::size_t size, std::uint64_t base, std::uint64_t from,
                      std::uint64_t to);

    Report report_;
    void* context_;
    std::uint64_t consumed_ = 0;  // bytes fed so far
    std::uint64_t searched_ = 0;  // every magic before this offset is reported or pending
    // Once consumed_ reaches it, the first magic not reported yet may have
    // all its bytes: pending_'s first, or one from searched_ on. 0 once
    // stopped, so that every feed goes the slow way.
    std::uint64_t look_at_ = lookahead_size;
    bool stopped_ = false;
    std::size_t window_length_ = 0;  // window_[0, window_length_) ends at consumed_
    std::size_t pending_begin_ = 0;  // pending_[pending_begin_, pending_end_), in offset order
    std::size_t pending_end_ = 0;
    std::uint64_t pending_[pending_capacity];
    std::uint8_t window_[window_size];
};

}  // namespace marker_texture
