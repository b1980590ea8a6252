// marker_texture.h: the C interface, a thin layer over the C++ one. The
// enums and the occurrence are converted field by field; the checks below
// hold the C values and layout to what the interface promises.
#include "marker_texture/marker_texture.h"

#include "marker_texture/marker_texture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace mt = marker_texture;

static_assert(MARKER_TEXTURE_SIZE == mt::template_size);
static_assert(MARKER_TEXTURE_SIGNATURE_OFFSET == mt::signature_offset);
static_assert(MARKER_TEXTURE_RECORD_SIZE == mt::signature_record_size);
static_assert(MARKER_TEXTURE_MAX_IDENTIFIER == mt::max_identifier_length);
static_assert(MARKER_TEXTURE_IDENTIFIER_FIELD == mt::identifier_field_size);

static_assert(MARKER_TEXTURE_MARKER == static_cast<int>(mt::OccurrenceKind::marker));
static_assert(MARKER_TEXTURE_RECORD == static_cast<int>(mt::OccurrenceKind::record));
static_assert(MARKER_TEXTURE_DAMAGED == static_cast<int>(mt::OccurrenceKind::damaged));
static_assert(MARKER_TEXTURE_INTACT == static_cast<int>(mt::Damage::none));
static_assert(MARKER_TEXTURE_TRUNCATED == static_cast<int>(mt::Damage::truncated));
static_assert(MARKER_TEXTURE_UNTERMINATED == static_cast<int>(mt::Damage::unterminated));
static_assert(MARKER_TEXTURE_PADDING == static_cast<int>(mt::Damage::padding));

// The occurrence's layout, the same on every 32- and 64-bit target.
static_assert(sizeof(marker_texture_kind) == 4 && sizeof(marker_texture_damage) == 4);
static_assert(offsetof(marker_texture_occurrence, offset) == 0);
static_assert(offsetof(marker_texture_occurrence, kind) == 8);
static_assert(offsetof(marker_texture_occurrence, damage) == 12);
static_assert(offsetof(marker_texture_occurrence, identifier) == 16);
static_assert(offsetof(marker_texture_occurrence, identifier_length) == 16 + sizeof(void*));
static_assert(sizeof(marker_texture_occurrence) == 16 + 2 * sizeof(void*));

namespace {

const std::uint8_t* as_bytes(const void* bytes)
{
    return static_cast<const std::uint8_t*>(bytes);
}

marker_texture_occurrence to_c(const mt::Occurrence& occurrence)
{
    marker_texture_occurrence c;
    c.offset = occurrence.offset;
    c.kind = static_cast<marker_texture_kind>(occurrence.kind);
    c.damage = static_cast<marker_texture_damage>(occurrence.damage);
    c.identifier = occurrence.identifier;
    c.identifier_length = occurrence.identifier_length;
    return c;
}

}  // namespace

// The finder in the caller's memory: the C++ finder reporting through the
// caller's function, and whether the input has been finished.
struct marker_texture_finder {
    marker_texture_finder(marker_texture_report report, void* context)
        : finder(relay, this), report(report), context(context)
    {
    }

    static bool relay(void* self, const mt::Occurrence& occurrence)
    {
        const auto* finder = static_cast<const marker_texture_finder*>(self);
        const marker_texture_occurrence c = to_c(occurrence);
        return finder->report(finder->context, &c) != 0;
    }

    mt::SignatureFinder finder;
    marker_texture_report report;
    void* context;
    bool finished = false;
};

// Memory from any malloc is aligned enough, on every target.
static_assert(alignof(marker_texture_finder) <= 8);

extern "C" {

int marker_texture_build(std::uint8_t out[MARKER_TEXTURE_SIZE], const void* identifier, std::size_t length)
{
    mt::MarkerImage image;
    if (!mt::build_marker(image, static_cast<const char*>(identifier), length)) return -1;
    std::memcpy(out, image.data(), image.size());
    return 0;
}

int marker_texture_classify_record(const void* bytes, std::size_t size, marker_texture_occurrence* out)
{
    mt::Occurrence occurrence;
    if (!mt::classify_record(as_bytes(bytes), size, occurrence)) return 0;
    *out = to_c(occurrence);
    return 1;
}

int marker_texture_classify_at(const void* bytes, std::size_t size, std::size_t at, marker_texture_occurrence* out)
{
    mt::Occurrence occurrence;
    if (!mt::classify_occurrence(as_bytes(bytes), size, at, occurrence)) return 0;
    *out = to_c(occurrence);
    return 1;
}

std::size_t marker_texture_find_all(const void* bytes, std::size_t size, marker_texture_report report, void* context)
{
    // The input is whole: every magic is classified in place, nothing copied.
    const std::uint8_t* const begin = as_bytes(bytes);
    const std::uint8_t* const end = begin + size;
    std::size_t reports = 0;
    for (const std::uint8_t* at = mt::find_magic(begin, end); at != end; at = mt::find_magic(at + 1, end)) {
        mt::Occurrence occurrence;
        mt::classify_occurrence(begin, size, static_cast<std::size_t>(at - begin), occurrence);
        const marker_texture_occurrence c = to_c(occurrence);
        ++reports;
        if (report(context, &c) == 0) break;
    }
    return reports;
}

std::size_t marker_texture_finder_size(void)
{
    return sizeof(marker_texture_finder);
}

marker_texture_finder* marker_texture_finder_init(void* memory, std::size_t size, marker_texture_report report,
                                                  void* context)
{
    if (memory == nullptr || size < sizeof(marker_texture_finder) ||
        reinterpret_cast<std::uintptr_t>(memory) % alignof(marker_texture_finder) != 0)
        return nullptr;
    return new (memory) marker_texture_finder(report, context);
}

int marker_texture_finder_feed(marker_texture_finder* finder, const void* bytes, std::size_t size)
{
    if (finder->finished) return 0;
    return finder->finder.feed(as_bytes(bytes), size) ? 1 : 0;
}

int marker_texture_finder_finish(marker_texture_finder* finder)
{
    if (finder->finished) return 0;
    finder->finished = true;
    return finder->finder.finish() ? 1 : 0;
}

void marker_texture_finder_reset(marker_texture_finder* finder)
{
    finder->finder.reset();
    finder->finished = false;
}

const char* marker_texture_version(void)
{
    return MARKER_TEXTURE_VERSION;
}

}  // extern "C"
