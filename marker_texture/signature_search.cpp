#include "marker_texture/signature_search.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marker_texture {
namespace {

bool magic_at(const std::uint8_t* at)
{
    return std::memcmp(at, signature_magic, magic_size) == 0;
}

// Two bytes of the magic that are rare in binary data and text alike: the
// 'Q' that starts it and the '_' seven bytes on. Candidates must have both.
constexpr std::size_t rare_second_offset = 7;
static_assert(signature_magic[0] == 'Q' && signature_magic[rare_second_offset] == '_');

// Record or damaged, from the record's own bytes: bytes[0, size) holds the
// magic and whatever of the record the input still has.
void classify_record_bytes(const std::uint8_t* bytes, std::size_t size, Occurrence& occurrence)
{
    const std::uint8_t* const field = bytes + identifier_field_offset;
    const std::size_t field_available = std::min(size - identifier_field_offset, identifier_field_size);
    const void* const zero = std::memchr(field, 0, field_available);
    const std::size_t length =
        zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field) : field_available;
    occurrence.identifier = field;
    occurrence.identifier_length = length;
    occurrence.kind = OccurrenceKind::damaged;
    if (size < signature_record_size) {
        occurrence.damage = Damage::truncated;
    } else if (zero == nullptr) {
        occurrence.damage = Damage::unterminated;
    } else if (std::any_of(field + length + 1, bytes + signature_record_size, [](std::uint8_t b) { return b != 0; })) {
        occurrence.damage = Damage::padding;
    } else {
        occurrence.kind = OccurrenceKind::record;
        occurrence.damage = Damage::none;
    }
}

}  // namespace

bool classify_record(const std::uint8_t* bytes, std::size_t size, Occurrence& occurrence)
{
    if (size < magic_size || !magic_at(bytes)) return false;
    classify_record_bytes(bytes, size, occurrence);
    occurrence.offset = 0;
    return true;
}

bool classify_occurrence(const std::uint8_t* bytes, std::size_t size, std::size_t at, Occurrence& occurrence)
{
    if (at > size || size - at < magic_size || !magic_at(bytes + at)) return false;
    classify_record_bytes(bytes + at, size - at, occurrence);
    occurrence.offset = at;
    // A marker: the template's bytes before the record and after it.
    if (occurrence.kind == OccurrenceKind::record && at >= lookbehind_size && size - at >= lookahead_size &&
        std::memcmp(bytes + at - lookbehind_size, texture_template.data(), lookbehind_size) == 0 &&
        std::memcmp(bytes + at + signature_record_size, texture_template.data() + lookbehind_size + signature_record_size,
                    end_marker_size) == 0)
        occurrence.kind = OccurrenceKind::marker;
    return true;
}

const std::uint8_t* find_magic(const std::uint8_t* begin, const std::uint8_t* end)
{
    if (end - begin < static_cast<std::ptrdiff_t>(magic_size)) return end;
    const std::uint8_t* const last = end - magic_size;  // the last position the magic fits at
    const std::uint8_t* at = begin;
#if defined(__SSE2__)
    // 64 positions per round: compare the first byte at each position and
    // the rare second byte seven on, and look closer only where both match.
    // Every load stays below last + 7 + 16 <= end.
    const __m128i first = _mm_set1_epi8(static_cast<char>(signature_magic[0]));
    const __m128i second = _mm_set1_epi8(static_cast<char>(signature_magic[rare_second_offset]));
    auto candidates = [&](const std::uint8_t* p) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + rare_second_offset));
        return _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second));
    };
    while (last - at >= 63) {
        const __m128i c0 = candidates(at), c1 = candidates(at + 16), c2 = candidates(at + 32),
                      c3 = candidates(at + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3))) != 0) {
            std::uint64_t mask = static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(c0))) |
                                 static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(c1))) << 16 |
                                 static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(c2))) << 32 |
                                 static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(c3))) << 48;
            for (; mask != 0; mask &= mask - 1) {
                const std::uint8_t* const candidate = at + __builtin_ctzll(mask);
                if (magic_at(candidate)) return candidate;
            }
        }
        at += 64;
    }
    while (last - at >= 15) {
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(candidates(at))); mask != 0; mask &= mask - 1) {
            const std::uint8_t* const candidate = at + __builtin_ctz(mask);
            if (magic_at(candidate)) return candidate;
        }
        at += 16;
    }
#endif
    // The rest, or everything without SSE2: the C library's byte search for
    // the first byte, then the whole magic.
    while (at <= last) {
        const void* const found = std::memchr(at, signature_magic[0], static_cast<std::size_t>(last - at) + 1);
        if (found == nullptr) break;
        at = static_cast<const std::uint8_t*>(found);
        if (magic_at(at)) return at;
        ++at;
    }
    return end;
}

namespace {

// An offset known to lie in a buffer that starts at offset `base`, as an
// index into it.
std::size_t index_in(std::uint64_t offset, std::uint64_t base)
{
    const std::uint64_t index = offset - base;
    return index;  // fits: the buffer is in memory
}

// Where every occurrence before this offset has all the bytes it spans,
// once `consumed` bytes have arrived.
std::uint64_t ready_before(std::uint64_t consumed)
{
    return consumed >= lookahead_size - 1 ? consumed - (lookahead_size - 1) : 0;
}

}  // namespace

// Classifies the occurrence at `offset`, in bytes[0, size) which start at
// offset `base`, and reports it.
bool SignatureFinder::report_at(const std::uint8_t* bytes, std::size_t size, std::uint64_t base,
                                std::uint64_t offset)
{
    Occurrence occurrence;
    classify_occurrence(bytes, size, index_in(offset, base), occurrence);
    occurrence.offset = offset;
    if (report_(context_, occurrence)) return true;
    stopped_ = true;
    look_at_ = 0;
    return false;
}

bool SignatureFinder::report_range(const std::uint8_t* bytes, std::size_t size, std::uint64_t base,
                                   std::uint64_t from, std::uint64_t to)
{
    if (from >= to) return true;
    // Positions [from, to) of bytes[0, size), which starts at offset `base`;
    // the magic may run past `to`, up to 13 bytes, where the bytes allow.
    const std::size_t end = std::min(index_in(to, base) + (magic_size - 1), size);
    for (const std::uint8_t* at = bytes + index_in(from, base);; ++at) {
        at = find_magic(at, bytes + end);
        if (at == bytes + end) return true;
        if (!report_at(bytes, size, base, base + static_cast<std::size_t>(at - bytes))) return false;
    }
}

// Reports the pending magics before `ready`, in order, from the window,
// which starts at offset `window_base`.
bool SignatureFinder::report_pending(std::uint64_t ready, std::uint64_t window_base)
{
    while (pending_begin_ != pending_end_ && pending_[pending_begin_] < ready) {
        const std::uint64_t offset = pending_[pending_begin_++];
        if (!report_at(window_, window_length_, window_base, offset)) return false;
    }
    return true;
}

// Looks for the magics in the window from searched_ on: reports those before
// `ready` (nothing before them waits, as report_pending has run), keeps the
// others.
bool SignatureFinder::search_window(std::uint64_t ready)
{
    const std::uint64_t window_base = consumed_ - window_length_;
    const std::uint8_t* const end = window_ + window_length_;
    if (pending_begin_ == pending_end_) pending_begin_ = pending_end_ = 0;
    for (const std::uint8_t* at = window_ + index_in(searched_, window_base);; ++at) {
        at = find_magic(at, end);
        if (at == end) break;
        const std::uint64_t offset = window_base + static_cast<std::size_t>(at - window_);
        if (offset < ready) {
            if (!report_at(window_, window_length_, window_base, offset)) return false;
            continue;
        }
        // (At most 18 wait at once, all in the 248 positions before the
        // last 13; the array is moved to its start when its end is reached.)
        if (pending_end_ == pending_capacity) {
            std::memmove(pending_, pending_ + pending_begin_, (pending_end_ - pending_begin_) * sizeof pending_[0]);
            pending_end_ -= pending_begin_;
            pending_begin_ = 0;
        }
        pending_[pending_end_++] = offset;
    }
    // Every position whose magic would have all its bytes is looked at.
    searched_ = std::max(searched_, consumed_ >= magic_size - 1 ? consumed_ - (magic_size - 1) : 0);
    return true;
}

// Makes room for `size` more bytes (at most history_size) at the window's
// end: when they would not fit, its last history_size bytes, all that any
// occurrence still waiting or not looked for yet needs, move to its start.
void SignatureFinder::make_room(std::size_t size)
{
    if (window_length_ + size <= window_size) return;
    std::memmove(window_, window_ + window_length_ - history_size, history_size);
    window_length_ = history_size;
}

void SignatureFinder::plan_next_look()
{
    look_at_ = (pending_begin_ != pending_end_ ? pending_[pending_begin_] : searched_) + lookahead_size;
}

bool SignatureFinder::feed_small(const std::uint8_t* bytes, std::size_t size)
{
    make_room(size);
    std::memcpy(window_ + window_length_, bytes, size);
    window_length_ += size;
    consumed_ += size;
    if (consumed_ < look_at_) return true;
    const std::uint64_t ready = ready_before(consumed_);
    if (!report_pending(ready, consumed_ - window_length_)) return false;
    // A magic not looked for yet, at searched_ or after, can need reporting
    // only once the 262 bytes from searched_ on have arrived.
    if (consumed_ >= searched_ + lookahead_size && !search_window(ready)) return false;
    plan_next_look();
    return true;
}

bool SignatureFinder::feed_big(const std::uint8_t* bytes, std::size_t size)
{
    // The occurrences that start in the window or in the chunk's first
    // lookbehind bytes, pending ones included, are looked at in the window
    // with the chunk's first bytes joined to it...
    const std::uint64_t base = consumed_;
    const std::uint64_t ready = ready_before(base + size);
    make_room(history_size);
    std::memcpy(window_ + window_length_, bytes, history_size);
    window_length_ += history_size;
    const std::uint64_t window_base = base + history_size - window_length_;
    if (!report_pending(ready, window_base)) return false;
    if (!report_range(window_, window_length_, window_base, searched_, base + lookbehind_size)) return false;

    // ...and the rest in the chunk itself, with no copying; its last bytes
    // are the next chunk's history.
    if (!report_range(bytes, size, base, base + lookbehind_size, ready)) return false;
    searched_ = ready;
    std::memcpy(window_, bytes + size - history_size, history_size);
    window_length_ = history_size;
    consumed_ = base + size;
    plan_next_look();
    return true;
}

bool SignatureFinder::feed_slowly(const std::uint8_t* bytes, std::size_t size)
{
    if (stopped_) return false;
    if (size == 0) return true;
    return size <= history_size ? feed_small(bytes, size) : feed_big(bytes, size);
}

bool SignatureFinder::finish()
{
    if (stopped_) return false;
    // Every magic left is reported now, with the bytes there are.
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    if (!report_pending(all, consumed_ - window_length_) || !search_window(all)) return false;
    plan_next_look();
    return true;
}

void SignatureFinder::reset()
{
    consumed_ = 0;
    searched_ = 0;
    stopped_ = false;
    window_length_ = 0;
    pending_begin_ = pending_end_ = 0;
    plan_next_look();
}

}  // namespace marker_texture
