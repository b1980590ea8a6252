/*
 * Turns an archive member's path from the archive library into bytes that MemberName points at. On
 * Windows, take() keeps the stored bytes where the format gives no charset or they already read as
 * UTF-8, and otherwise converts the wide name to UTF-8 in a buffer it grows and keeps. Elsewhere
 * it takes the library's multibyte name, which comes out as UTF-8 while NameLocale has switched
 * the thread to a C.UTF-8 locale, between enter() and leave().
 */
#include "layer_names.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#ifndef _WIN32
#include <locale.h>
#endif

namespace layers {

#ifdef _WIN32

MemberName::~MemberName()
{
    std::free(made_);
}

NameLocale::~NameLocale() = default;
// On Windows, names come from the wide form rather than the locale, so entering and leaving do
// nothing.
void NameLocale::enter() {}
void NameLocale::leave() {}

namespace {

// Whether the bytes are UTF-8: no stray or overlong sequences, no
// surrogates, nothing beyond U+10FFFF.
bool is_utf8(const unsigned char* text, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        unsigned char lead = text[i];
        // A continuation byte, an overlong lead (0xc0, 0xc1) or a lead of 0xf5 and above falls to
        // 4, which marks it invalid.
        std::size_t more = lead < 0x80 ? 0 : lead >= 0xc2 && lead < 0xe0 ? 1 : lead >= 0xe0 && lead < 0xf0 ? 2
                                                : lead >= 0xf0 && lead < 0xf5 ? 3 : 4;
        // An invalid lead, or a sequence cut off by the end of the text, rejects it.
        if (more == 4 || size - i <= more)
            return more == 0;
        // Keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
        unsigned long code = lead & (0x3f >> more);
        for (std::size_t k = 1; k <= more; ++k) {
            if ((text[i + k] & 0xc0) != 0x80)
                return false;
            code = code << 6 | (text[i + k] & 0x3f);
        }
        // The least value for each length catches overlong forms: E0 80 80 decodes to 0, which is
        // below 0x800.
        static const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[more] || (code >= 0xd800 && code < 0xe000) || code > 0x10ffff)
            return false;
        i += more + 1;
    }
    return true;
}

} // namespace

void MemberName::take(archive* reading, archive_entry* entry, Format format)
{
    data_ = reinterpret_cast<const unsigned char*>("");
    size_ = 0;
    const char* bytes = nullptr;
    // cpio names and tar names outside pax carry no charset, so the wide form is skipped and the
    // raw bytes are kept.
    bool stored_as_bytes =
        format == Format::cpio || (format == Format::tar && archive_format(reading) != ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
    const wchar_t* wide = stored_as_bytes ? nullptr : archive_entry_pathname_w(entry);
    if (!wide) {
        bytes = archive_entry_pathname(entry);
    } else if (format != Format::sevenzip) {
        bool latin1 = true;
        for (const wchar_t* c = wide; *c && latin1; ++c)
            latin1 = static_cast<unsigned>(*c) <= 0xff;
        // Every unit at or below 0xff suggests the bytes were read as Latin-1, so the raw bytes
        // win where they are valid UTF-8.
        if (latin1) {
            // Bytes that are valid UTF-8 are taken as stored.
            const char* as_bytes = archive_entry_pathname(entry);
            if (as_bytes && is_utf8(reinterpret_cast<const unsigned char*>(as_bytes), std::strlen(as_bytes)))
                bytes = as_bytes;
        }
    }
    if (bytes || !wide) {
        if (bytes) {
            data_ = reinterpret_cast<const unsigned char*>(bytes);
            size_ = std::strlen(bytes);
        }
        return;
    }
    // UTF-16 into UTF-8: at most three bytes a unit (four a pair).
    std::size_t units = std::wcslen(wide);
    // A lone unit needs at most 3 bytes and a pair needs 4 from 2 units, so units * 3 plus the
    // terminator always fits.
    if (units * 3 + 1 > capacity_) {
        unsigned char* grown = static_cast<unsigned char*>(std::realloc(made_, units * 3 + 1));
        // On failure, data_ and size_ stay as the empty name set above.
        if (!grown)
            return;  // no memory: no name
        made_ = grown;
        capacity_ = units * 3 + 1;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < units; ++i) {
        // Takes the low 16 bits, reading wchar_t as a UTF-16 unit.
        unsigned long code = static_cast<unsigned short>(wide[i]);
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < units && wide[i + 1] >= 0xdc00 && wide[i + 1] < 0xe000) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
            // written as four bytes.
            code = 0x10000 + ((code - 0xd800) << 10) + (static_cast<unsigned long>(wide[i + 1]) - 0xdc00);
            ++i;
        } else if (code >= 0xd800 && code < 0xe000) {
            code = 0xfffd;  // half a pair
        }
        if (code < 0x80) {
            made_[n++] = static_cast<unsigned char>(code);
        } else if (code < 0x800) {
            made_[n++] = static_cast<unsigned char>(0xc0 | code >> 6);
            made_[n++] = static_cast<unsigned char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            made_[n++] = static_cast<unsigned char>(0xe0 | code >> 12);
            made_[n++] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3f));
            made_[n++] = static_cast<unsigned char>(0x80 | (code & 0x3f));
        } else {
            made_[n++] = static_cast<unsigned char>(0xf0 | code >> 18);
            made_[n++] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3f));
            made_[n++] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3f));
            made_[n++] = static_cast<unsigned char>(0x80 | (code & 0x3f));
        }
    }
    made_[n] = 0;
    data_ = made_;
    size_ = n;
}

#else

MemberName::~MemberName() = default;

NameLocale::~NameLocale()
{
    if (utf8_)
        freelocale(static_cast<locale_t>(utf8_));
}

void NameLocale::enter()
{
    // The locale is made once and kept until the destructor frees it.
    if (!utf8_)
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without that locale (not installed), names outside ASCII come empty.
    previous_ = utf8_ ? uselocale(static_cast<locale_t>(utf8_)) : nullptr;
}

void NameLocale::leave()
{
    // Restores only what enter() replaced, so a leave() without a matching enter() changes
    // nothing.
    if (previous_)
        uselocale(static_cast<locale_t>(previous_));
    previous_ = nullptr;
}

// As the library gives it, in the thread's UTF-8 locale.
void MemberName::take(archive*, archive_entry* entry, Format)
{
    // A missing pathname becomes an empty name.
    const char* name = archive_entry_pathname(entry);
    data_ = reinterpret_cast<const unsigned char*>(name ? name : "");
    size_ = std::strlen(name ? name : "");
}

#endif

} // namespace layers
