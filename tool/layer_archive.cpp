#include "layer_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace layers {
namespace {

// The archive library's words sorted into the reader's problems.
Problem problem_of(const char* words)
{
    if (std::strstr(words, "runcated") || std::strstr(words, "remature end"))
        return Problem::truncated;
    if (std::strstr(words, "ncrypt") || std::strstr(words, "assphrase"))
        return Problem::encrypted;
    if (std::strstr(words, "CRC") || std::strstr(words, "hecksum"))
        return Problem::checksum;
    if (std::strstr(words, "nsupported") || std::strstr(words, "not supported"))
        return Problem::unsupported;
    return Problem::corrupt;
}

// Where a name does not convert, the archive library reads errno to tell
// a lack of memory (which ends the archive, or the process) from a name it
// keeps as bytes, without setting it first: what an earlier failure left
// there (a refused allocation, an input's error) must not count.
void clear_errno()
{
    errno = 0;
}

la_ssize_t read_callback(archive*, void* self, const void** block)
{
    return static_cast<la_ssize_t>(static_cast<ArchiveInput*>(self)->on_read(block));
}

la_int64_t seek_callback(archive*, void* self, la_int64_t offset, int whence)
{
    return static_cast<ArchiveInput*>(self)->on_seek(offset, whence);
}

} // namespace

ArchiveInput::~ArchiveInput()
{
    close();
}

void ArchiveInput::close()
{
    if (archive_)
        archive_read_free(archive_);
    archive_ = nullptr;
}

bool ArchiveInput::open(Format format, Content& content, unsigned char* buffer, std::size_t preloaded, Fault& fault,
                        std::size_t depth)
{
    close();
    content_ = &content;
    buffer_ = buffer;
    preloaded_ = preloaded;
    fault_ = &fault;
    depth_ = depth;
    format_ = format;
    position_ = wanted_ = 0;
    size_ = -1;
    at_end_ = false;
    archive_ = archive_read_new();
    if (!archive_) {
        fault.record(depth, Problem::memory_limit, "the archive library could not start");
        return false;
    }
    // The one format the content's first bytes showed, and no filters: the
    // compressed streams around an archive are the reader's own layers.
    switch (format) {
    case Format::zip: archive_read_support_format_zip_streamable(archive_); break;
    case Format::tar: archive_read_support_format_tar(archive_); break;
    case Format::cpio: archive_read_support_format_cpio(archive_); break;
    default:
        archive_read_support_format_7zip(archive_);
        archive_read_set_seek_callback(archive_, seek_callback);
        break;
    }
    archive_read_set_read_callback(archive_, read_callback);
    archive_read_set_callback_data(archive_, this);
    clear_errno();
    if (archive_read_open1(archive_) != ARCHIVE_OK) {
        record_error(depth);
        return false;
    }
    return true;
}

void ArchiveInput::record_error(std::size_t at)
{
    if (fault_->pending)
        return;  // the layer around failed first: that is the fault
    const char* words = archive_error_string(archive_);
    if (!words)
        words = "damaged archive";
    fault_->record(at, problem_of(words), words);
}

// The next block: the bytes kept from before, then as many more as fit.
std::int64_t ArchiveInput::refill()
{
    std::int64_t n = 0;
    if (!at_end_) {
        std::size_t wanted = input_size - preloaded_;
        n = content_->pull(buffer_ + preloaded_, wanted);
        if (n < 0)
            return -1;
        at_end_ = static_cast<std::size_t>(n) < wanted;
    }
    n += static_cast<std::int64_t>(preloaded_);
    preloaded_ = 0;
    position_ += n;
    return n;
}

// Makes `position` the start of the next block: forward by reading, back
// by starting the content again.
bool ArchiveInput::move_to(std::int64_t position)
{
    if (position < position_) {
        if (!content_->restart()) {
            fault_->record(depth_, Problem::needs_seeking,
                           "a 7z archive is read by seeking back, which this input cannot do");
            return false;
        }
        position_ = 0;
        preloaded_ = 0;
        at_end_ = false;
    }
    while (position_ < position) {
        std::int64_t start = position_;
        std::int64_t n = refill();
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (position_ > position) {
            // The block overshoots: keep its tail for the next read.
            std::int64_t keep = position_ - position;
            std::memmove(buffer_, buffer_ + (position - start), static_cast<std::size_t>(keep));
            preloaded_ = static_cast<std::size_t>(keep);
            position_ = position;
        }
    }
    return true;
}

std::int64_t ArchiveInput::on_read(const void** block)
{
    ArchiveInput& self = *this;
    if (self.wanted_ != self.position_ && !self.move_to(self.wanted_))
        return ARCHIVE_FATAL;
    std::int64_t n = self.refill();
    if (n < 0)
        return ARCHIVE_FATAL;
    // The library copies the blocks it is given until it holds as much as
    // a header asks for, and a header's sizes are the archive's word (a
    // cpio name of 4 GiB, a tar entry's metadata read whole): what it holds
    // unread beyond read_ahead_limit ends the archive, so that a few bytes
    // of header over a bomb cannot take the memory of its content.
    std::int64_t held = self.position_ - archive_filter_bytes(self.archive_, 0);
    if (held > static_cast<std::int64_t>(read_ahead_limit)) {
        self.fault_->record(self.depth_, Problem::memory_limit, "a header asks to hold more than the limit at once");
        return ARCHIVE_FATAL;
    }
    self.wanted_ = self.position_;
    *block = self.buffer_;
    return n;
}

std::int64_t ArchiveInput::on_seek(std::int64_t offset, int whence)
{
    ArchiveInput& self = *this;
    switch (whence) {
    case SEEK_SET:
        self.wanted_ = offset;
        break;
    case SEEK_CUR:
        self.wanted_ += offset;
        break;
    default:
        if (self.size_ < 0)
            self.size_ = self.content_->size();
        if (self.size_ < 0) {
            // Unknown: read to the end once to learn it.
            if (!self.move_to(INT64_MAX))
                return ARCHIVE_FATAL;
            self.size_ = self.position_;
        }
        self.wanted_ = self.size_ + offset;
        break;
    }
    return self.wanted_ < 0 ? ARCHIVE_FATAL : self.wanted_;
}

Next ArchiveInput::next()
{
    archive_entry* entry = nullptr;
    read_failed_ = false;
    data_ = nullptr;
    data_left_ = 0;
    data_at_ = 0;
    handed_ = 0;
    clear_errno();
    int r = archive_read_next_header(archive_, &entry);
    if (r == ARCHIVE_EOF)
        return Next::end;
    if (r < ARCHIVE_WARN) {
        record_error(depth_);
        return Next::failed;
    }
    // Regular files alone: nothing else holds content, and nothing is
    // followed. A hard link without data of its own is its target's, read
    // where that is (cpio keeps the data with the last link instead).
    if (archive_entry_filetype(entry) != AE_IFREG ||
        (archive_entry_hardlink(entry) && archive_entry_size(entry) <= 0))
        return Next::skipped;
    clear_errno();  // (the name is converted there: what the header's reading left must not count)
    name_.take(archive_, entry, format_);
    return archive_entry_is_data_encrypted(entry) ? Next::encrypted : Next::member;
}

// Block by block, holes of a sparse member as zeros, as the library's own
// copying read does; but what a call copied before a fault is handed on,
// where that read would drop it.
std::int64_t ArchiveInput::read(unsigned char* into, std::size_t capacity)
{
    if (read_failed_)
        return -1;
    std::size_t filled = 0;
    while (filled < capacity) {
        if (data_left_ == 0 && handed_ >= data_at_) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            clear_errno();
            int r = archive_read_data_block(archive_, &block, &size, &offset);
            if (r == ARCHIVE_EOF)
                break;
            if (r < ARCHIVE_OK || offset < handed_) {
                // What came before the fault first; the fault on the next read.
                record_error(depth_);
                read_failed_ = true;
                return filled > 0 ? static_cast<std::int64_t>(filled) : -1;
            }
            data_ = static_cast<const unsigned char*>(block);
            data_left_ = size;
            data_at_ = offset;
        }
        std::size_t count = capacity - filled;
        if (handed_ < data_at_) {
            // A hole before the block.
            if (static_cast<std::uint64_t>(data_at_ - handed_) < count)
                count = static_cast<std::size_t>(data_at_ - handed_);
            std::memset(into + filled, 0, count);
        } else {
            if (data_left_ < count)
                count = data_left_;
            if (count > 0)
                std::memcpy(into + filled, data_, count);
            data_ += count;
            data_left_ -= count;
            data_at_ += static_cast<std::int64_t>(count);
        }
        filled += count;
        handed_ += static_cast<std::int64_t>(count);
    }
    return static_cast<std::int64_t>(filled);
}

std::int64_t ArchiveInput::drain()
{
    std::int64_t n = 0;
    while (!at_end_ && (n = refill()) >= 0) {
    }
    return n < 0 ? -1 : 0;
}

} // namespace layers
