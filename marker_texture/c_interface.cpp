// marker_texture.h: the C interface, a thin layer over the C++ one. The
// kinds and the occurrence are converted field by field; the checks below
// hold the C values to the C++ ones.
#include "marker_texture.h"

#include "marker_texture/marker_texture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace mt = marker_texture;

// Each assert ties a C constant to its C++ counterpart, so a change on either side fails the build
// instead of shifting the offsets or buffer sizes that C callers see.
static_assert(MARKER_TEXTURE_SIZE == mt::template_size);
static_assert(MARKER_TEXTURE_SIGNATURE_OFFSET == mt::signature_offset);
static_assert(MARKER_TEXTURE_RECORD_SIZE == mt::signature_record_size);
static_assert(MARKER_TEXTURE_MAX_IDENTIFIER == mt::max_identifier_length);
static_assert(MARKER_TEXTURE_IDENTIFIER_FIELD == mt::identifier_field_size);

// The C++ enums are std::uint8_t-based, so they are compared through int; to_c relies on these
// equalities when it casts kind and damage across.
static_assert(MARKER_TEXTURE_MARKER == static_cast<int>(mt::OccurrenceKind::marker));
static_assert(MARKER_TEXTURE_RECORD == static_cast<int>(mt::OccurrenceKind::record));
static_assert(MARKER_TEXTURE_DAMAGED == static_cast<int>(mt::OccurrenceKind::damaged));
static_assert(MARKER_TEXTURE_INTACT == static_cast<int>(mt::Damage::none));
static_assert(MARKER_TEXTURE_TRUNCATED == static_cast<int>(mt::Damage::truncated));
static_assert(MARKER_TEXTURE_UNTERMINATED == static_cast<int>(mt::Damage::unterminated));
static_assert(MARKER_TEXTURE_PADDING == static_cast<int>(mt::Damage::padding));
// (The occurrence's layout is checked in the header itself.)

namespace {

const std::uint8_t* as_bytes(const void* bytes)
{
    return static_cast<const std::uint8_t*>(bytes);
}

// The fields are copied one by one rather than as a whole struct, because the C++ enums are one
// byte each; the identifier pointer still points into the caller's bytes or the finder's window.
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

// "MAJOR.MINOR.PATCH", from the header's numbers.
#define MARKER_TEXTURE_TEXT(x) #x
#define MARKER_TEXTURE_NUMBER(x) MARKER_TEXTURE_TEXT(x)
// Two macro levels make the numbers expand before they are stringised: major 1, minor 2, patch 3
// give "1.2.3".
constexpr char version_text[] = MARKER_TEXTURE_NUMBER(MARKER_TEXTURE_VERSION_MAJOR) "." MARKER_TEXTURE_NUMBER(
    MARKER_TEXTURE_VERSION_MINOR) "." MARKER_TEXTURE_NUMBER(MARKER_TEXTURE_VERSION_PATCH);

}  // namespace

// The finder in the caller's memory: the C++ finder reporting through the
// caller's function, whether the input has been finished, and whether one
// of its reports is running (when the finder's own calls are refused).
struct marker_texture_finder {
    // The C++ finder gets relay with this object's address as its context, so the object must stay
    // where it was built.
    marker_texture_finder(marker_texture_report report_function, void* report_context)
        : finder(relay, this), report(report_function), context(report_context)
    {
    }

    // reporting is set around the caller's function, so feed, finish and reset called from inside
    // a report get -1 instead of re-entering the search; any non-zero return lets it go on.
    static bool relay(void* self, const mt::Occurrence& occurrence)
    {
        auto* const finder = static_cast<marker_texture_finder*>(self);
        const marker_texture_occurrence c = to_c(occurrence);
        finder->reporting = true;
        const int go_on = finder->report(finder->context, &c);
        finder->reporting = false;
        return go_on != 0;
    }

    mt::SignatureFinder finder;
    marker_texture_report report;
    void* context;
    // With finished set, further feeds and finishes return 0 without touching the C++ finder until
    // reset.
    bool finished = false;
    bool reporting = false;
};

// What the header promises for static buffers, on every target.
static_assert(sizeof(marker_texture_finder) <= MARKER_TEXTURE_FINDER_MAX_SIZE);
// init checks the address against alignof, and the header promises malloc-like alignment, so the
// struct may need no more than uint64_t alignment.
static_assert(alignof(marker_texture_finder) <= MARKER_TEXTURE_FINDER_ALIGNMENT);
static_assert(alignof(marker_texture_finder) <= alignof(std::uint64_t));

extern "C" {

int MARKER_TEXTURE_CALL marker_texture_build(std::uint8_t out[MARKER_TEXTURE_SIZE], const void* identifier,
                                             std::size_t length)
{
    mt::MarkerImage image;
    // The image is built in a local, so a refused identifier returns -1 before out is written.
    if (!mt::build_marker(image, static_cast<const char*>(identifier), length)) return -1;
    std::memcpy(out, image.data(), image.size());
    return 0;
}

int MARKER_TEXTURE_CALL marker_texture_classify_record(const void* bytes, std::size_t size,
                                                       marker_texture_occurrence* out)
{
    mt::Occurrence occurrence;
    // On 0 *out stays untouched; a filled result always has offset 0.
    if (!mt::classify_record(as_bytes(bytes), size, occurrence)) return 0;
    *out = to_c(occurrence);
    return 1;
}

int MARKER_TEXTURE_CALL marker_texture_classify_at(const void* bytes, std::size_t size, std::size_t at,
                                                   marker_texture_occurrence* out)
{
    mt::Occurrence occurrence;
    if (!mt::classify_occurrence(as_bytes(bytes), size, at, occurrence)) return 0;
    *out = to_c(occurrence);
    return 1;
}

std::size_t MARKER_TEXTURE_CALL marker_texture_find_all(const void* bytes, std::size_t size,
                                                        marker_texture_report report, void* context)
{
    // A null report makes no scan and returns 0.
    if (report == nullptr) return 0;
    // The input is whole: every magic is classified in place, nothing copied.
    const std::uint8_t* const begin = as_bytes(bytes);
    const std::uint8_t* const end = begin + size;
    std::size_t reports = 0;
    // Each search resumes one byte past the last hit, so overlapping magics are all found;
    // find_magic returns end once fewer than 14 bytes remain.
    for (const std::uint8_t* at = mt::find_magic(begin, end); at != end; at = mt::find_magic(at + 1, end)) {
        mt::Occurrence occurrence;
        // The result is not checked because find_magic has already found the magic at this
        // position.
        mt::classify_occurrence(begin, size, static_cast<std::size_t>(at - begin), occurrence);
        const marker_texture_occurrence c = to_c(occurrence);
        // The count is taken before the call, so the report that returns 0 is included.
        ++reports;
        if (report(context, &c) == 0) break;
    }
    return reports;
}

std::size_t MARKER_TEXTURE_CALL marker_texture_finder_size(void)
{
    return sizeof(marker_texture_finder);
}

marker_texture_finder* MARKER_TEXTURE_CALL marker_texture_finder_init(void* memory, std::size_t size,
                                                                      marker_texture_report report, void* context)
{
    // Alignment is tested on the address as an integer; any failed check returns NULL and leaves
    // the memory as it was.
    if (memory == nullptr || report == nullptr || size < sizeof(marker_texture_finder) ||
        reinterpret_cast<std::uintptr_t>(memory) % alignof(marker_texture_finder) != 0)
        return nullptr;
    // Placement new allocates nothing and no destructor is ever run, so the caller frees or reuses
    // the memory directly.
    return new (memory) marker_texture_finder(report, context);
}

int MARKER_TEXTURE_CALL marker_texture_finder_feed(marker_texture_finder* finder, const void* bytes,
                                                   std::size_t size)
{
    // -1 means the call came from inside a report; this is distinct from 0, which means stopped or
    // finished.
    if (finder->reporting) return -1;
    if (finder->finished) return 0;
    // Returns 0 once any report has returned 0, and keeps doing so until reset.
    return finder->finder.feed(as_bytes(bytes), size) ? 1 : 0;
}

int MARKER_TEXTURE_CALL marker_texture_finder_finish(marker_texture_finder* finder)
{
    if (finder->reporting) return -1;
    if (finder->finished) return 0;
    // finished is set before the search runs, so a repeated finish returns 0 even if a report
    // stopped this one.
    finder->finished = true;
    return finder->finder.finish() ? 1 : 0;
}

int MARKER_TEXTURE_CALL marker_texture_finder_reset(marker_texture_finder* finder)
{
    if (finder->reporting) return -1;
    // reset also clears the stop, so a finder stopped by a report can take a new input.
    finder->finder.reset();
    finder->finished = false;
    return 0;
}

const char* MARKER_TEXTURE_CALL marker_texture_version(void)
{
    // version_text has static storage, so the pointer stays valid for the whole program.
    return version_text;
}

}  // extern "C"
