// The layer reader: the innermost content of compressed streams and
// archives, nested to any depth, unpacked as it is read.
//
// Bytes come from a pull source (the outermost input, read in order, as
// from a pipe). What they are is told by their first bytes, never by a
// name: a compressed stream (gzip, zstd, xz, lzma, bzip2, lz4 frames;
// concatenated streams and frames) is decompressed, an archive (zip, tar
// with its pax and GNU forms and sparse members, cpio, 7z) is read member by
// member in archive order, and what either holds is looked at again the
// same way. Content that is neither is the innermost content: it goes to a
// consumer as a sequence of (layer chain, offset, bytes), decompressed into
// memory the consumer lends, in big blocks.
//
// Memory grows with the depth, never with the sizes: each layer has fixed
// buffers and a stream decoder whose window is capped (decoder_memory_max),
// so a bomb costs time alone. Inside a 7z or zip member, though, the archive
// library decodes LZMA, LZMA2, xz and PPMd with the dictionary or model the
// member's header names, and has no way to bound it: such a member costs up
// to that much (7-Zip writes dictionaries up to 1.5 GiB); likewise a cpio
// header's name length is allocated as stated.
// The reader does no input or output of its own and prints nothing.
//
// What happens at the edges:
// - A corrupt or truncated stream or archive: everything before the fault
//   is delivered, then one failure whose chain ends at the faulty layer
//   (with the member's name where the fault is inside a member). A fault
//   inside a member's content ends that member; its archive goes on with
//   the next member. A fault in a layer's own structure ends that layer
//   and every layer around it.
// - Checksums are verified where the format has them: gzip's CRC-32, zip's
//   CRC-32, zstd's and lz4's content checksums, xz's check, bzip2's CRCs.
// - An encrypted member: a failure naming it; the archive goes on.
// - A member that is a directory, a link (symbolic or hard), a device or a
//   FIFO is skipped silently: nothing is followed or opened, here or on the
//   host. A zip is read as a stream, from its local headers, which do not
//   tell a symbolic link from a file: there a link's member is its stored
//   text (the path it names), never what the path names.
// - Bytes after the last complete compressed stream that do not start
//   another stream of the same format are delivered as plain content of
//   the layer around the stream, at their offset there: nothing is dropped.
//   After an archive's end (tar's zero blocks, a zip's central directory),
//   the rest of its input is read to the end, so that the layers around it
//   are checked, and is not delivered.
// - Layers nested deeper than max_depth: a failure at that depth.
// - A 7z archive is read by seeking back to its start once its header, at
//   the end, is read: it needs a source that can restart (a file), and is
//   refused inside another archive or in a pipe.
#ifndef SEALFORGE_TOOL_LAYER_READER_HPP
#define SEALFORGE_TOOL_LAYER_READER_HPP

#include <cstddef>
#include <cstdint>

namespace layers {

enum class Format : unsigned char { gzip, zstd, xz, lzma, bzip2, lz4, zip, tar, cpio, sevenzip };

// "gzip", "zstd", "xz", "lzma", "bzip2", "lz4", "zip", "tar", "cpio", "7z".
const char* format_name(Format format);
bool is_archive(Format format);

// One layer around the content: a stream's format, or an archive's format
// and the member's name as stored (bytes, not terminated; a name stored in
// Unicode, as UTF-16 or flagged as UTF-8, comes as UTF-8; a zip name
// flagged as UTF-8 that is not comes empty, the archive library having no
// bytes to give for it; layer_names.hpp tells the one case where Windows
// differs).
struct Layer {
    Format format;
    bool has_member;
    const unsigned char* member;
    std::size_t member_size;
};

// The layers from the outermost inward; no layers: the input's own bytes.
// Valid during the call that gives it: a consumer keeps a copy if it needs one.
struct Chain {
    const Layer* layers;
    std::size_t depth;
};

// The outermost input.
class Source {
public:
    // Fills up to `capacity` bytes at `into`: the count (fewer only at the
    // end), 0 at the end, -1 on a failure whose reason the source keeps.
    virtual std::int64_t read(unsigned char* into, std::size_t capacity) = 0;
    // Goes back to the first byte; false where it cannot (a pipe). Only a
    // 7z archive asks for it.
    virtual bool restart() = 0;
    // The number of bytes there are, where known before reading them (a
    // regular file), else -1.
    virtual std::int64_t size() = 0;

protected:
    ~Source() = default;
};

enum class Problem : unsigned char {
    corrupt,       // not what its format says it is
    truncated,     // ends in the middle
    checksum,      // a stored checksum does not match the content
    encrypted,     // a member (or an archive's header) needs a password
    unsupported,   // a method or variant the libraries do not read
    too_deep,      // more than max_depth layers
    memory_limit,  // a decoder would need more than the reader allows
    needs_seeking, // a 7z archive where the reader cannot go back
    source,        // the source failed (its own reason is the source's)
};
const char* problem_text(Problem problem);

// Memory for innermost content: `capacity` bytes at `data`.
struct Block {
    unsigned char* data;
    std::size_t capacity;
};

// Where the innermost content goes. The bytes of one content arrive in
// order as runs of take() with the same chain and growing offsets; each run
// ends with finish() before anything else is said.
class Consumer {
public:
    // Memory for the next bytes (capacity above 0). A consumer that searches
    // on another thread lends the next block of its ring; one that searches
    // at once may lend the same block every time.
    virtual Block block() = 0;
    // The first `size` bytes of the block lent last hold the content of
    // `chain` from `offset` on. false stops the reading (nothing more is said).
    virtual bool take(const Chain& chain, std::uint64_t offset, std::size_t size) = 0;
    // The run of `chain` that the last take() belonged to has ended.
    virtual bool finish(const Chain& chain) = 0;
    // A fault in the innermost layer of `chain`, after every byte before it
    // was taken; `detail` is the library's words, or empty.
    virtual void failure(const Chain& chain, Problem problem, const char* detail) = 0;

protected:
    ~Consumer() = default;
};

enum class Outcome : unsigned char {
    complete,  // every layer read to its end, perhaps with failures inside members
    failed,    // a failure ended the reading (the consumer was told)
    stopped,   // the consumer said stop
};

constexpr std::size_t max_depth = 32;

struct ReaderState;

// Reads inputs one at a time; its memory is kept from one input to the next.
class Reader {
public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads everything of `source` into `consumer`. Failures that did not
    // end the reading (inside members) leave the outcome complete;
    // any_failure() tells whether there were some.
    Outcome read(Source& source, Consumer& consumer);
    bool any_failure() const;

private:
    ReaderState* state_;
};

} // namespace layers

#endif
