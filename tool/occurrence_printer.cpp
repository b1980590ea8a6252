#include "tool/occurrence_printer.hpp"

#include <cstring>

namespace sealfind {
namespace {

namespace mt = marker_texture;

const char hex_digits[] = "0123456789abcdef";

const char* kind_name(mt::OccurrenceKind kind)
{
    switch (kind) {
    case mt::OccurrenceKind::marker: return "marker";
    case mt::OccurrenceKind::record: return "record";
    case mt::OccurrenceKind::damaged: break;
    }
    return "damaged";
}

const char* damage_name(mt::Damage damage)
{
    switch (damage) {
    case mt::Damage::truncated: return "truncated";
    case mt::Damage::unterminated: return "unterminated";
    case mt::Damage::padding: return "padding";
    case mt::Damage::none: break;
    }
    return "";
}

}  // namespace

bool is_utf8(const unsigned char* bytes, std::size_t size)
{
    std::size_t at = 0;
    while (at < size) {
        const unsigned char lead = bytes[at];
        if (lead < 0x80) {
            ++at;
            continue;
        }
        // The sequence's length and the range its second byte must fall in,
        // which rules out overlong forms, surrogates and values past U+10FFFF.
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (size - at < length || bytes[at + 1] < low || bytes[at + 1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (bytes[at + i] < 0x80 || bytes[at + i] > 0xBF) return false;
        at += length;
    }
    return true;
}

void OccurrencePrinter::put(const char* bytes, std::size_t size)
{
    while (size > 0 && !failed_) {
        if (used_ == sizeof buffer_) flush();
        const std::size_t room = sizeof buffer_ - used_;
        const std::size_t part = size < room ? size : room;
        std::memcpy(buffer_ + used_, bytes, part);
        used_ += part;
        bytes += part;
        size -= part;
    }
}

void OccurrencePrinter::put(const char* text)
{
    put(text, std::strlen(text));
}

void OccurrencePrinter::put(char c)
{
    put(&c, 1);
}

void OccurrencePrinter::put_decimal(unsigned long long value)
{
    char digits[20];
    std::size_t count = 0;
    do {
        digits[sizeof digits - ++count] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(digits + sizeof digits - count, count);
}

// Printable ASCII stands as it is, but for the backslash, which is doubled;
// every other byte is \xNN. So no byte reaches a terminal raw, and one
// occurrence is one line.
void OccurrencePrinter::put_text_escaped(const unsigned char* bytes, std::size_t size)
{
    for (std::size_t at = 0; at < size; ++at) {
        const unsigned char b = bytes[at];
        if (b == '\\') {
            put("\\\\", 2);
        } else if (b >= 0x20 && b <= 0x7E) {
            put(static_cast<char>(b));
        } else {
            const char escaped[4] = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xF]};
            put(escaped, 4);
        }
    }
}

// {"text":"…"} for valid UTF-8, escaped as JSON requires (and DEL too, so
// that no control character arrives raw); else {"bytes":"BASE64"}.
void OccurrencePrinter::put_json_bytes(const unsigned char* bytes, std::size_t size)
{
    if (is_utf8(bytes, size)) {
        put("{\"text\":\"");
        for (std::size_t at = 0; at < size; ++at) {
            const unsigned char b = bytes[at];
            if (b == '"' || b == '\\') {
                const char escaped[2] = {'\\', static_cast<char>(b)};
                put(escaped, 2);
            } else if (b == '\n') {
                put("\\n", 2);
            } else if (b == '\r') {
                put("\\r", 2);
            } else if (b == '\t') {
                put("\\t", 2);
            } else if (b < 0x20 || b == 0x7F) {
                const char escaped[6] = {'\\', 'u', '0', '0', hex_digits[b >> 4], hex_digits[b & 0xF]};
                put(escaped, 6);
            } else {
                put(static_cast<char>(b));
            }
        }
        put("\"}");
        return;
    }
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    put("{\"bytes\":\"");
    for (std::size_t at = 0; at < size; at += 3) {
        const std::size_t left = size - at;
        const unsigned long group = static_cast<unsigned long>(bytes[at]) << 16 |
                                    (left > 1 ? static_cast<unsigned long>(bytes[at + 1]) << 8 : 0) |
                                    (left > 2 ? bytes[at + 2] : 0);
        const char quad[4] = {alphabet[group >> 18], alphabet[(group >> 12) & 63],
                              left > 1 ? alphabet[(group >> 6) & 63] : '=', left > 2 ? alphabet[group & 63] : '='};
        put(quad, 4);
    }
    put("\"}");
}

bool OccurrencePrinter::print(const char* path, std::size_t path_length, const mt::Occurrence& occurrence)
{
    const auto* const path_bytes = reinterpret_cast<const unsigned char*>(path);
    if (format_ == Format::text) {
        put(path, path_length);
        put(':');
        put_decimal(occurrence.offset);
        put(':');
        put(kind_name(occurrence.kind));
        put(':');
        put_text_escaped(occurrence.identifier, occurrence.identifier_length);
        put('\n');
    } else {
        put("{\"path\":");
        put_json_bytes(path_bytes, path_length);
        put(",\"offset\":");
        put_decimal(occurrence.offset);
        put(",\"kind\":\"");
        put(kind_name(occurrence.kind));
        put("\",\"identifier\":");
        put_json_bytes(occurrence.identifier, occurrence.identifier_length);
        if (occurrence.kind == mt::OccurrenceKind::damaged) {
            put(",\"reason\":\"");
            put(damage_name(occurrence.damage));
            put('"');
        }
        put("}\n");
    }
    return !failed_;
}

bool OccurrencePrinter::flush()
{
    if (!failed_ && used_ > 0) failed_ = !sink_(context_, buffer_, used_);
    used_ = 0;
    return !failed_;
}

}  // namespace sealfind
