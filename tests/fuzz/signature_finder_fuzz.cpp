// libFuzzer target: the streaming finder against the plain every-offset
// scan on whatever bytes arrive, fed in chunks the input also chooses; and
// the C interface's find_all and finder, whose report also calls its own
// finder, which must be refused and change nothing.
//
// Input layout: one byte N (taken modulo 8, plus 1), then N bytes that each
// choose a chunk size, then the bytes to search. The sizes are used in
// turn, over and over, so small and large chunks meet every boundary. The
// same bytes are then fed again, cut just around the first occurrences.
#include "marker_texture.h"
#include "marker_texture/marker_texture.hpp"
#include "signature_reference.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace {

namespace mt = marker_texture;
using reference::Bytes;
using reference::Found;

// 0..199: that many bytes plus one; 200..255: around the finder's history
// (1427 bytes) and well past it.
std::size_t chunk_size(std::uint8_t choice)
{
    if (choice < 200) return std::size_t{choice} + 1;
    return 1300 + static_cast<std::size_t>(choice - 200) * 60;
}

void fail(const char* what, std::size_t index)
{
    std::fprintf(stderr, "finder and plain scan differ: %s (occurrence %zu)\n", what, index);
    std::abort();
}

std::vector<Found> find_all(const Bytes& input, const std::vector<std::size_t>& sizes)
{
    bool accepted = false;
    std::vector<Found> found = reference::find_all(input, sizes, accepted);
    if (!accepted) fail("feed or finish refused", found.size());
    return found;
}

// What the C interface's reports collect; `finder`, when set, is called
// from each report, and must refuse.
struct Collected {
    std::vector<Found> found;
    marker_texture_finder* finder = nullptr;
};

int MARKER_TEXTURE_CALL collect(void* context, const marker_texture_occurrence* o)
{
    auto* collected = static_cast<Collected*>(context);
    collected->found.push_back({o->offset, static_cast<mt::OccurrenceKind>(o->kind), static_cast<mt::Damage>(o->damage),
                                Bytes(o->identifier, o->identifier + o->identifier_length)});
    if (collected->finder != nullptr && (marker_texture_finder_feed(collected->finder, o->identifier, 1) != -1 ||
                                         marker_texture_finder_finish(collected->finder) != -1 ||
                                         marker_texture_finder_reset(collected->finder) != -1))
        fail("a finder's own call from its report was not refused", collected->found.size());
    return 1;
}

std::vector<Found> find_all_c(const Bytes& input, const std::vector<std::size_t>& sizes)
{
    static std::uint64_t memory[MARKER_TEXTURE_FINDER_MAX_SIZE / sizeof(std::uint64_t)];
    Collected collected;
    marker_texture_finder* finder = marker_texture_finder_init(memory, sizeof memory, collect, &collected);
    collected.finder = finder;
    std::size_t at = 0;
    for (std::size_t turn = 0; at < input.size(); ++turn) {
        const std::size_t chunk = std::min(sizes[turn % sizes.size()], input.size() - at);
        const Bytes copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        if (marker_texture_finder_feed(finder, copy.data(), copy.size()) != 1) fail("C feed refused", 0);
        at += chunk;
    }
    if (marker_texture_finder_finish(finder) != 1) fail("C finish refused", 0);
    return collected.found;
}

void compare(const std::vector<Found>& found, const std::vector<Found>& expected)
{
    if (found.size() != expected.size()) fail("count", found.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        if (!(found[i] == expected[i])) fail("occurrence", i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t size_count = std::size_t{data[0]} % 8 + 1;
    if (size < 1 + size_count) return 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < size_count; ++i) sizes.push_back(chunk_size(data[1 + i]));
    const Bytes input(data + 1 + size_count, data + size);

    const std::vector<Found> expected = reference::scan(input);
    compare(find_all(input, sizes), expected);
    compare(find_all_c(input, sizes), expected);
    Collected whole;
    if (marker_texture_find_all(input.data(), input.size(), collect, &whole) != expected.size())
        fail("C find_all's count", 0);
    compare(whole.found, expected);
    // Chunks ending exactly around the first occurrences' lookbehind and
    // lookahead, where the finder switches between its window and the chunk.
    for (std::size_t i = 0; i < expected.size() && i < 3; ++i) {
        for (const long offset : {-1167L, -1166L, -1165L, 0L, 13L, 261L, 262L}) {
            const long cut = static_cast<long>(expected[i].offset) + offset;
            if (cut > 0 && cut < static_cast<long>(input.size()))
                compare(find_all(input, {static_cast<std::size_t>(cut), input.size()}), expected);
        }
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Classifying in place, with the input held whole, agrees too.
        mt::Occurrence o;
        if (!mt::classify_occurrence(input.data(), input.size(), static_cast<std::size_t>(expected[i].offset), o) ||
            !(Found{o.offset, o.kind, o.damage, Bytes(o.identifier, o.identifier + o.identifier_length)} == expected[i]))
            fail("classify_occurrence", i);
    }
    return 0;
}
