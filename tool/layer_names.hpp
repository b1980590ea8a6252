// Member names taken from the archive library as they are stored: bytes
// where the format stores bytes (GNU, ustar and v7 tar, cpio, a zip name
// without its UTF-8 flag), UTF-8 where it stores Unicode (a pax header, a
// zip name flagged UTF-8 or in its Unicode field, 7z's UTF-16).
//
// The library converts names into the current locale's encoding.
// - On POSIX, in the C locale that a program starts in, a Unicode name
//   outside ASCII would be lost: while the reader runs, its thread uses a
//   UTF-8 locale instead (NameLocale), and a name is what the library gives.
// - On Windows no C run-time locale is UTF-8, and the library's UTF-8 form
//   of a name is made through the locale's: the program stays in the C
//   locale it starts in (nothing here changes it), where the library keeps
//   a name stored as bytes as those bytes, and a Unicode name as wide
//   characters, which are turned into UTF-8 here. A 7z name is Unicode and
//   a cpio or GNU, ustar or v7 tar name is bytes; of a pax tar's or a zip's,
//   the library does not tell which: a wide name with a character beyond
//   U+00FF is Unicode, one whose bytes are valid UTF-8 is taken as those
//   bytes, and any other as Unicode. So there, and only there, a name
//   stored as bytes that are not UTF-8 (an old code page's) comes as the
//   UTF-8 of those bytes read as Latin-1.
#ifndef SEALFORGE_TOOL_LAYER_NAMES_HPP
#define SEALFORGE_TOOL_LAYER_NAMES_HPP

#include "layer_reader.hpp"

#include <cstddef>

struct archive;
struct archive_entry;

namespace layers {

class NameLocale {
public:
    NameLocale() = default;
    ~NameLocale();
    NameLocale(const NameLocale&) = delete;
    NameLocale& operator=(const NameLocale&) = delete;

    void enter();  // this thread now converts as names need
    void leave();  // and as before

private:
    void* utf8_ = nullptr;
    void* previous_ = nullptr;
};

// The name of the member the archive library read last, valid until the
// next is taken.
class MemberName {
public:
    MemberName() = default;
    ~MemberName();
    MemberName(const MemberName&) = delete;
    MemberName& operator=(const MemberName&) = delete;

    // Takes the name of `entry`, a member of an archive of `format` that
    // `reading` reads; a member without one has an empty name.
    void take(archive* reading, archive_entry* entry, Format format);
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const unsigned char* data_ = reinterpret_cast<const unsigned char*>("");
    std::size_t size_ = 0;
#ifdef _WIN32
    // Where a name made here is kept: grown as names need.
    unsigned char* made_ = nullptr;
    std::size_t capacity_ = 0;
#endif
};

} // namespace layers

#endif
