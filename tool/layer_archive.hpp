// One archive read with the archive library, member by member, from the
// content around it: tar (POSIX, pax, GNU, sparse members), cpio, zip (read
// as a stream, from its local headers) and 7z (which seeks).
#ifndef SEALFORGE_TOOL_LAYER_ARCHIVE_HPP
#define SEALFORGE_TOOL_LAYER_ARCHIVE_HPP

#include "layer_content.hpp"
#include "layer_names.hpp"

#include <cstddef>
#include <cstdint>

struct archive;
struct archive_entry;

namespace layers {

// The most an archive's reading may hold of its input, read but not yet
// used: far above any header's needs (names, pax headers and 7z headers),
// far below a bomb's content.
constexpr std::size_t read_ahead_limit = std::size_t(32) << 20;

enum class Next : unsigned char {
    member,    // a regular file's data comes next
    skipped,   // a directory, link, device or FIFO: nothing to read
    encrypted, // a member whose data needs a password
    end,       // the archive's end
    failed,    // the archive is damaged or its input failed
};

class ArchiveInput {
public:
    ArchiveInput() = default;
    ~ArchiveInput();
    ArchiveInput(const ArchiveInput&) = delete;
    ArchiveInput& operator=(const ArchiveInput&) = delete;

    // Starts reading an archive of `format` from `content`, whose first
    // `preloaded` bytes are already at the start of `buffer` (input_size
    // bytes, this layer's). `fault` and `depth` (the chain's length at this
    // archive) are where a fault of the archive itself is recorded.
    bool open(Format format, Content& content, unsigned char* buffer, std::size_t preloaded, Fault& fault,
              std::size_t depth);
    // The next member; for member and encrypted its name is in name()/name_size().
    Next next();
    const unsigned char* name() const { return name_.data(); }
    std::size_t name_size() const { return name_.size(); }
    // The current member's data (as Content::pull does).
    std::int64_t read(unsigned char* into, std::size_t capacity);
    // Reads what is left of the input, after the archive's end.
    std::int64_t drain();
    void close();

    // The archive library's callbacks: the next block of input, and seeking.
    std::int64_t on_read(const void** block);
    std::int64_t on_seek(std::int64_t offset, int whence);

private:
    std::int64_t refill();
    bool move_to(std::int64_t position);
    void record_error(std::size_t at);

    archive* archive_ = nullptr;
    Content* content_ = nullptr;
    unsigned char* buffer_ = nullptr;
    std::size_t preloaded_ = 0;
    Fault* fault_ = nullptr;
    std::size_t depth_ = 0;
    Format format_ = Format::tar;
    // Seeking (7z): the position the next block starts at, and where the
    // archive library wants it; the content's size once known.
    std::int64_t position_ = 0;
    std::int64_t wanted_ = 0;
    std::int64_t size_ = -1;
    bool at_end_ = false;
    bool read_failed_ = false;
    // The member's data: the block the library gave last, what of it is
    // not yet handed on, where that starts in the member, and how much of
    // the member is handed on (holes of a sparse member included).
    const unsigned char* data_ = nullptr;
    std::size_t data_left_ = 0;
    std::int64_t data_at_ = 0;
    std::int64_t handed_ = 0;
    MemberName name_;
};

} // namespace layers

#endif
