// A C++ program using marker_texture.h: markers for a list of identifiers
// in one buffer, found whole and through the finder in odd-sized chunks.
//   check_library_LIBRARY EXPECTED_VERSION
#include <marker_texture.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One occurrence as both searches report it; equality needs offset, kind and identifier all to
// match, so the vectors compared below must agree in order as well as content.
struct Found {
    std::uint64_t offset;
    marker_texture_kind kind;
    std::string identifier;
    bool operator==(const Found& other) const
    {
        return offset == other.offset && kind == other.kind && identifier == other.identifier;
    }
};

// Appends each reported occurrence to the vector passed as context, copying the identifier's bytes
// into an owned string.
extern "C" int MARKER_TEXTURE_CALL collect(void* context, const marker_texture_occurrence* o)
{
    static_cast<std::vector<Found>*>(context)->push_back(
        {o->offset, o->kind, std::string(reinterpret_cast<const char*>(o->identifier), o->identifier_length)});
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // The library must report exactly the version given as the single argument; a missing argument
    // or any mismatch exits with 1.
    if (argc != 2 || std::strcmp(marker_texture_version(), argv[1]) != 0) {
        std::fprintf(stderr, "check_library: version %s, expected %s\n", marker_texture_version(),
                     argc == 2 ? argv[1] : "(none given)");
        return 1;
    }
    // Covers both ends of the identifier length: empty and MARKER_TEXTURE_MAX_IDENTIFIER bytes.
    const std::vector<std::string> identifiers = {"", "level-7", std::string(MARKER_TEXTURE_MAX_IDENTIFIER, 'z')};
    // 333 filler bytes put the first marker at 333, then 333 + MARKER_TEXTURE_SIZE and so on, each
    // expected at its start plus MARKER_TEXTURE_SIGNATURE_OFFSET.
    std::vector<std::uint8_t> buffer(333, 0xAB);
    std::vector<Found> expected;
    for (const std::string& id : identifiers) {
        const std::size_t at = buffer.size();
        buffer.resize(at + MARKER_TEXTURE_SIZE);
        if (marker_texture_build(buffer.data() + at, id.data(), id.size()) != 0) return 1;
        expected.push_back({at + MARKER_TEXTURE_SIGNATURE_OFFSET, MARKER_TEXTURE_MARKER, id});
    }

    std::vector<Found> whole;
    marker_texture_find_all(buffer.data(), buffer.size(), collect, &whole);

    std::vector<Found> streamed;
    // Sized in max_align_t units plus one, so the memory is aligned and holds at least
    // marker_texture_finder_size() bytes.
    std::vector<std::max_align_t> memory(marker_texture_finder_size() / sizeof(std::max_align_t) + 1);
    marker_texture_finder* finder =
        marker_texture_finder_init(memory.data(), marker_texture_finder_size(), collect, &streamed);
    // Chunk sizes go 1, 3, 9, 27, 81, 243, 729, 187, 561, 683…, never zero since 3 shares no
    // factor with 1000; the last chunk is clipped to what remains.
    for (std::size_t at = 0, chunk = 1; finder != nullptr && at < buffer.size(); at += chunk, chunk = chunk * 3 % 1000)
        marker_texture_finder_feed(finder, buffer.data() + at, std::min(chunk, buffer.size() - at));
    if (finder != nullptr) marker_texture_finder_finish(finder);

    if (whole != expected || streamed != expected) {
        std::fprintf(stderr, "check_library: found %zu whole and %zu streamed, not the %zu markers\n", whole.size(),
                     streamed.size(), expected.size());
        return 1;
    }
    std::printf("marker_texture %s from C++: ok\n", marker_texture_version());
    return 0;
}
