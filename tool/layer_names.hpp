// The locale the archive library converts member names in. It turns names
// into the current locale's encoding, and in the C locale that a program
// starts in, a name in UTF-8 or UTF-16 outside ASCII would be lost: while
// the reader runs, its thread uses a UTF-8 locale instead (on POSIX; on
// Windows the library gives UTF-8 itself). Nothing else of the program's
// locale changes.
#ifndef SEALFORGE_TOOL_LAYER_NAMES_HPP
#define SEALFORGE_TOOL_LAYER_NAMES_HPP

namespace layers {

class NameLocale {
public:
    NameLocale() = default;
    ~NameLocale();
    NameLocale(const NameLocale&) = delete;
    NameLocale& operator=(const NameLocale&) = delete;

    void enter();  // this thread now converts to UTF-8
    void leave();  // and as before

private:
    void* utf8_ = nullptr;
    void* previous_ = nullptr;
};

} // namespace layers

#endif
