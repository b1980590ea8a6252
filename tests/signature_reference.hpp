// A plain every-offset scan written straight from the format's rules, the
// yardstick for the streaming finder, and random inputs full of records,
// markers and near misses to compare the two on.
#pragma once

#include "marker_texture/marker_texture.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace reference {

using Bytes = std::vector<std::uint8_t>;

struct Found {
    std::uint64_t offset;
    marker_texture::OccurrenceKind kind;
    marker_texture::Damage damage;
    Bytes identifier;
    bool operator==(const Found&) const = default;
};

inline void PrintTo(const Found& f, std::ostream* os)
{
    static const char* const kinds[] = {"marker", "record", "damaged"};
    static const char* const damages[] = {"", "/truncated", "/unterminated", "/padding"};
    *os << f.offset << ':' << kinds[static_cast<int>(f.kind)] << damages[static_cast<int>(f.damage)] << ":\""
        << std::string(f.identifier.begin(), f.identifier.end()) << '"';
}

inline const Bytes& magic()
{
    static const Bytes bytes(marker_texture::signature_magic, marker_texture::signature_magic + 14);
    return bytes;
}

inline std::size_t first_magic(const Bytes& input)
{
    for (std::size_t at = 0; at + 14 <= input.size(); ++at)
        if (std::equal(magic().begin(), magic().end(), input.begin() + static_cast<std::ptrdiff_t>(at))) return at;
    return input.size();
}

// Every offset, one by one, every rule spelled out.
inline std::vector<Found> scan(const Bytes& input)
{
    using K = marker_texture::OccurrenceKind;
    using D = marker_texture::Damage;
    const auto& tpl = marker_texture::texture_template;
    std::vector<Found> found;
    for (std::size_t o = 0; o + 14 <= input.size(); ++o) {
        bool is_magic = true;
        for (std::size_t i = 0; i < 14; ++i) is_magic = is_magic && input[o + i] == magic()[i];
        if (!is_magic) continue;

        Found f{o, K::damaged, D::none, {}};
        std::size_t i = o + 14;
        while (i < input.size() && i < o + 256 && input[i] != 0) f.identifier.push_back(input[i++]);
        const bool terminated = i < input.size() && i < o + 256;  // input[i] is the zero byte
        if (input.size() < o + 256) {
            f.damage = D::truncated;
        } else if (!terminated) {
            f.damage = D::unterminated;
        } else {
            bool padded_with_zeros = true;
            for (std::size_t p = i + 1; p < o + 256; ++p) padded_with_zeros = padded_with_zeros && input[p] == 0;
            if (!padded_with_zeros) {
                f.damage = D::padding;
            } else {
                f.kind = K::record;
                bool in_texture = o >= 1166 && input.size() >= o + 262;
                for (std::size_t p = 0; in_texture && p < 1166; ++p) in_texture = input[o - 1166 + p] == tpl[p];
                for (std::size_t p = 0; in_texture && p < 6; ++p) in_texture = input[o + 256 + p] == tpl[1422 + p];
                if (in_texture) f.kind = K::marker;
            }
        }
        found.push_back(f);
    }
    return found;
}

// Random bytes with markers, records, damaged and overlapping records and
// pieces of the magic planted at random places, sometimes cut off at the end.
template <class Random>
Bytes random_input(Random& random, std::size_t max_size = 12000)
{
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto random_id = [&](std::size_t max_length) {
        std::string id(below(max_length + 1), '\0');
        for (char& c : id) c = static_cast<char>(1 + below(255));  // every byte value 1..255
        if (below(4) == 0 && id.size() >= 14) std::memcpy(id.data() + id.size() - 13, "QELMLIB_MAGIC", 13);
        return id;
    };
    Bytes input;
    const std::size_t target = below(max_size + 1);
    while (input.size() < target) {
        Bytes piece;
        switch (below(8)) {
        case 0: {  // a marker
            const std::string id = random_id(241);
            marker_texture::MarkerImage image;
            marker_texture::build_marker(image, id.data(), id.size());
            piece.assign(image.begin(), image.end());
            break;
        }
        case 1: {  // a record
            const std::string id = random_id(241);
            marker_texture::SignatureRecord record;
            marker_texture::build_signature_record(record, id.data(), id.size());
            piece.assign(record.begin(), record.end());
            break;
        }
        case 2: {  // a marker or record with one byte changed: damage, or a record out of its texture
            const std::string id = random_id(241);
            marker_texture::MarkerImage image;
            marker_texture::build_marker(image, id.data(), id.size());
            piece.assign(image.begin(), image.end());
            piece[below(2) == 0 ? 1166 + 14 + below(242) : below(piece.size())] = static_cast<std::uint8_t>(below(256));
            break;
        }
        case 3:  // the magic and an identifier field with no zero byte
            piece = magic();
            for (std::size_t n = below(300); n > 0; --n) piece.push_back(static_cast<std::uint8_t>(1 + below(255)));
            break;
        case 4:  // a piece of the magic
            piece.assign(magic().begin(), magic().begin() + static_cast<std::ptrdiff_t>(1 + below(14)));
            break;
        case 5:  // zeros
            piece.assign(below(600), 0);
            break;
        default:  // random bytes, often from the magic's letters
            for (std::size_t n = below(800); n > 0; --n)
                piece.push_back(below(2) == 0 ? magic()[below(14)] : static_cast<std::uint8_t>(below(256)));
            break;
        }
        input.insert(input.end(), piece.begin(), piece.end());
    }
    input.resize(target);  // often cuts the last piece short
    return input;
}

// What the streaming finder reports, fed `input` in chunks of the given
// sizes (cycled). Each chunk is copied into a buffer of exactly its size, so
// that AddressSanitizer catches any read past it. `accepted` turns false if
// the finder refused a chunk or the end, or did not count every byte.
inline std::vector<Found> find_all(const Bytes& input, const std::vector<std::size_t>& sizes, bool& accepted)
{
    std::vector<Found> found;
    marker_texture::SignatureFinder finder(
        [](void* context, const marker_texture::Occurrence& o) {
            static_cast<std::vector<Found>*>(context)->push_back(
                {o.offset, o.kind, o.damage, Bytes(o.identifier, o.identifier + o.identifier_length)});
            return true;
        },
        &found);
    accepted = true;
    std::size_t at = 0;
    for (std::size_t turn = 0; at < input.size(); ++turn) {
        const std::size_t chunk = std::min(sizes[turn % sizes.size()], input.size() - at);
        const Bytes copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        accepted = finder.feed(copy.data(), copy.size()) && accepted;
        at += chunk;
    }
    accepted = finder.finish() && finder.consumed() == input.size() && accepted;
    return found;
}

}  // namespace reference
