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

// The length of the well-formed UTF-8 sequence that starts bytes[0, size),
// or 0 where none does: no overlong forms, no surrogates, nothing past
// U+10FFFF.
std::size_t utf8_sequence(const unsigned char* bytes, std::size_t size)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return 1;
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
        return 0;
    }
    if (size < length || bytes[1] < low || bytes[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
    return length;
}

// Characters past ASCII that never stand as they are, given a well-formed
// sequence: the C1 controls (U+0080-U+009F, C2 80..C2 9F), which some
// terminals obey; the line and paragraph separators (U+2028, U+2029,
// E2 80 A8 and A9), which some readers take for line ends; and the
// bidirectional controls, which make a terminal show the rest of the line
// in another order (U+061C, D8 9C; U+200E, U+200F, E2 80 8E and 8F;
// U+202A-U+202E, E2 80 AA..AE; U+2066-U+2069, E2 81 A6..A9).
bool is_unshown_character(const unsigned char* sequence, std::size_t length)
{
    if (length == 2) return (sequence[0] == 0xC2 && sequence[1] <= 0x9F) || (sequence[0] == 0xD8 && sequence[1] == 0x9C);
    if (length != 3 || sequence[0] != 0xE2) return false;
    const unsigned char low = sequence[2];
    if (sequence[1] == 0x80) return low == 0x8E || low == 0x8F || low == 0xA8 || low == 0xA9 || (low >= 0xAA && low <= 0xAE);
    return sequence[1] == 0x81 && low >= 0xA6 && low <= 0xA9;
}

// The code point of a well-formed sequence of two or three bytes.
unsigned code_point(const unsigned char* sequence, std::size_t length)
{
    if (length == 2) return (sequence[0] & 0x1Fu) << 6 | (sequence[1] & 0x3Fu);
    return (sequence[0] & 0x0Fu) << 12 | (sequence[1] & 0x3Fu) << 6 | (sequence[2] & 0x3Fu);
}

}  // namespace

bool is_utf8(const unsigned char* bytes, std::size_t size)
{
    for (std::size_t at = 0, length; at < size; at += length)
        if ((length = utf8_sequence(bytes + at, size - at)) == 0) return false;
    return true;
}

void append_escaped(std::string& out, const char* text, std::size_t size, bool keep_utf8, bool backslash_separates)
{
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
    auto escape = [&out](unsigned char b) {
        const char escaped[4] = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xF]};
        out.append(escaped, 4);
    };
    auto is_hex = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (std::size_t at = 0; at < size;) {
        const unsigned char b = bytes[at];
        if (b == '\\') {
            if (!backslash_separates)
                out.append("\\\\", 2);
            else if (size - at >= 4 && bytes[at + 1] == 'x' && is_hex(bytes[at + 2]) && is_hex(bytes[at + 3]))
                escape(b);
            else
                out += '\\';
            ++at;
            continue;
        }
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++at;
            continue;
        }
        const std::size_t length = b < 0x80 || !keep_utf8 ? 0 : utf8_sequence(bytes + at, size - at);
        if (length == 0 || is_unshown_character(bytes + at, length)) {
            // One escape per byte: a control code whole, or a stray byte alone.
            const std::size_t count = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < count; ++i) escape(bytes[at + i]);
            at += count;
            continue;
        }
        out.append(text + at, length);
        at += length;
    }
}

void append_shown_path(std::string& out, const char* path, std::size_t size, bool backslash_separates)
{
    append_escaped(out, path, size, true, backslash_separates);
}

void append_displayed_path(std::string& out, std::string& scratch, const char* path, std::size_t size,
                           const PathDisplay& display)
{
    if (display.convert == nullptr) return append_shown_path(out, path, size, display.backslash_separates);
    scratch.clear();
    append_shown_path(scratch, path, size, display.backslash_separates);
    display.convert(out, scratch.data(), scratch.size());
}

void append_displayed_member(std::string& out, std::string& scratch, const unsigned char* name, std::size_t size,
                             const PathDisplay& display)
{
    PathDisplay member = display;
    member.backslash_separates = false;
    append_displayed_path(out, scratch, reinterpret_cast<const char*>(name), size, member);
}

void append_message_members(std::string& out, std::string& scratch, const Layers& layers,
                            const PathDisplay& display)
{
    for (std::size_t at = 0; at < layers.depth; ++at) {
        const Layer& layer = layers.layers[at];
        if (!layer.has_member) continue;
        out += " (member ";
        append_displayed_member(out, scratch, layer.member, layer.member_size, display);
        out += ')';
    }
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

void OccurrencePrinter::put_hex(unsigned long long value)
{
    char digits[18];
    std::size_t count = 0;
    do {
        digits[sizeof digits - ++count] = hex_digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    digits[sizeof digits - ++count] = 'x';
    digits[sizeof digits - ++count] = '0';
    put(digits + sizeof digits - count, count);
}

// A path as text output shows it: escaped and displayed, or with -0 into
// no terminal its exact bytes.
void OccurrencePrinter::put_path(const char* path, std::size_t size)
{
    if (null_paths_.exact) return put(path, size);
    shown_.clear();
    append_displayed_path(shown_, escaped_, path, size, display_);
    put(shown_.data(), shown_.size());
}

// Text: each layer between \< and \>, which no escaped path or member
// holds (there a backslash is \\ or starts \xNN; on Windows, where it
// separates names, none is followed by < or >), so the path ends where the
// first layer begins and each member where its layer ends. With -0 each
// layer is \< and its format and member ended by a NUL, after the path's
// NUL: the member, into no terminal, as its exact bytes, which never hold a
// NUL (the archive library gives names as C strings); an offset never
// starts with a backslash.
// JSON: the "layers" array.
void OccurrencePrinter::put_layers(const Layers& layers)
{
    if (format_ == Format::text) {
        for (std::size_t at = 0; at < layers.depth; ++at) {
            const Layer& layer = layers.layers[at];
            put("\\<", 2);
            put(layer.format);
            if (layer.has_member) {
                put(':');
                if (null_paths_.exact) {
                    put(reinterpret_cast<const char*>(layer.member), layer.member_size);
                } else {
                    shown_.clear();
                    append_displayed_member(shown_, escaped_, layer.member, layer.member_size, display_);
                    put(shown_.data(), shown_.size());
                }
            }
            if (null_paths_.on)
                put('\0');
            else
                put("\\>", 2);
        }
        return;
    }
    put(",\"layers\":[");
    for (std::size_t at = 0; at < layers.depth; ++at) {
        const Layer& layer = layers.layers[at];
        put(at == 0 ? "{\"format\":\"" : ",{\"format\":\"");
        put(layer.format);
        put('"');
        if (layer.has_member) {
            put(",\"member\":");
            put_json_bytes(layer.member, layer.member_size);
        }
        put('}');
    }
    put(']');
}

// {"text":"…"} for valid UTF-8, escaped as JSON requires, and DEL, the C1
// controls, U+2028, U+2029 and the bidirectional controls too, so that no
// control character arrives raw and no line-oriented reader splits a line;
// else {"bytes":"BASE64"}.
void OccurrencePrinter::put_json_bytes(const unsigned char* bytes, std::size_t size)
{
    if (is_utf8(bytes, size)) {
        put("{\"text\":\"");
        for (std::size_t at = 0; at < size; ++at) {
            const unsigned char b = bytes[at];
            if (b >= 0x80) {
                const std::size_t length = utf8_sequence(bytes + at, size - at);
                if (is_unshown_character(bytes + at, length)) {
                    const unsigned point = code_point(bytes + at, length);
                    const char escaped[6] = {'\\', 'u', hex_digits[point >> 12], hex_digits[(point >> 8) & 0xF],
                                             hex_digits[(point >> 4) & 0xF], hex_digits[point & 0xF]};
                    put(escaped, 6);
                } else {
                    put(reinterpret_cast<const char*>(bytes + at), length);
                }
                at += length - 1;
                continue;
            }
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

bool OccurrencePrinter::print(const char* path, std::size_t path_length, const mt::Occurrence& occurrence,
                              const Origin& origin, const Layers& layers)
{
    const auto* const path_bytes = reinterpret_cast<const unsigned char*>(path);
    const std::uint64_t offset = origin.base + occurrence.offset;
    if (format_ == Format::text) {
        put_path(path, path_length);
        if (null_paths_.on) put('\0');
        put_layers(layers);
        if (!null_paths_.on) put(':');
        if (origin.pid != 0)
            put_hex(offset);
        else
            put_decimal(offset);
        put(':');
        put(kind_name(occurrence.kind));
        put(':');
        // Identifiers escape every byte past ASCII: they are bytes, of no
        // known encoding.
        escaped_.clear();
        append_escaped(escaped_, reinterpret_cast<const char*>(occurrence.identifier), occurrence.identifier_length,
                       false, false);
        put(escaped_.data(), escaped_.size());
        put('\n');
    } else {
        put("{\"path\":");
        put_json_bytes(path_bytes, path_length);
        if (origin.pid != 0) {
            put(",\"pid\":");
            put_decimal(origin.pid);
        }
        if (layers.depth != 0) put_layers(layers);
        put(",\"offset\":");
        put_decimal(offset);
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

bool OccurrencePrinter::print_path(const char* path, std::size_t path_length, const Origin& origin)
{
    if (format_ == Format::text) {
        put_path(path, path_length);
        put(null_paths_.on ? '\0' : '\n');
    } else {
        put("{\"path\":");
        put_json_bytes(reinterpret_cast<const unsigned char*>(path), path_length);
        if (origin.pid != 0) {
            put(",\"pid\":");
            put_decimal(origin.pid);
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
