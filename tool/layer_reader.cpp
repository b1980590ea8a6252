// The reader's recursion: a content's first bytes say what it is; a stream
// is decoded and its content looked at again, an archive's members each
// are, and plain bytes go to the consumer.
#include "layer_reader.hpp"

#include "layer_archive.hpp"
#include "layer_content.hpp"
#include "layer_detect.hpp"
#include "layer_names.hpp"
#include "layer_streams.hpp"

#include <cstdio>
#include <cstring>

namespace layers {

const char* format_name(Format format)
{
    switch (format) {
    case Format::gzip: return "gzip";
    case Format::zstd: return "zstd";
    case Format::xz: return "xz";
    case Format::lzma: return "lzma";
    case Format::bzip2: return "bzip2";
    case Format::lz4: return "lz4";
    case Format::zip: return "zip";
    case Format::tar: return "tar";
    case Format::cpio: return "cpio";
    case Format::sevenzip: return "7z";
    }
    return "?";
}

bool is_archive(Format format)
{
    return format == Format::zip || format == Format::tar || format == Format::cpio || format == Format::sevenzip;
}

const char* problem_text(Problem problem)
{
    switch (problem) {
    case Problem::corrupt: return "corrupt data";
    case Problem::truncated: return "truncated";
    case Problem::checksum: return "checksum mismatch";
    case Problem::encrypted: return "encrypted";
    case Problem::unsupported: return "unsupported method";
    case Problem::too_deep: return "layers nested too deep";
    case Problem::memory_limit: return "needs more memory than allowed";
    case Problem::needs_seeking: return "cannot seek in this input";
    case Problem::source: return "read error";
    }
    return "?";
}

void Fault::record(std::size_t at, Problem what, const char* words)
{
    if (pending)
        return;  // the first fault is the one to tell
    pending = true;
    depth = at;
    problem = what;
    std::snprintf(detail, sizeof detail, "%s", words ? words : "");
}

namespace {

enum class Status : unsigned char { done, failed, stopped };

// What one depth of layers keeps: the first bytes of its content, the
// input of its decoder or archive, and both of those.
struct Level {
    unsigned char head[detect_size];
    unsigned char input[input_size];
    StreamDecoder decoder;
    ArchiveInput archive;
};

// The outermost input as content.
class SourceContent final : public Content {
public:
    SourceContent(Source& source, Fault& fault) : source_(source), fault_(fault) {}

    std::int64_t pull(unsigned char* into, std::size_t capacity) override
    {
        if (failed_)
            return -1;
        std::size_t filled = 0;
        while (filled < capacity) {
            std::int64_t n = source_.read(into + filled, capacity - filled);
            if (n < 0) {
                // What came before the fault first; the fault on the next pull.
                fault_.record(0, Problem::source, "");
                failed_ = true;
                return filled > 0 ? static_cast<std::int64_t>(filled) : -1;
            }
            if (n == 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        return static_cast<std::int64_t>(filled);
    }
    bool restart() override { return source_.restart(); }
    std::int64_t size() override { return source_.size(); }

private:
    Source& source_;
    Fault& fault_;
    bool failed_ = false;
};

// A member's data as content.
class MemberContent final : public Content {
public:
    explicit MemberContent(ArchiveInput& archive) : archive_(archive) {}
    std::int64_t pull(unsigned char* into, std::size_t capacity) override { return archive_.read(into, capacity); }
    bool restart() override { return false; }
    std::int64_t size() override { return -1; }

private:
    ArchiveInput& archive_;
};

// A compressed stream's content: streams of one format one after the
// other, decoded from the level's input buffer. Bytes after the last stream
// that start no other are left for the caller (trailing()).
class StreamContent final : public Content {
public:
    StreamContent(Content& outer, Level& level, Format format, std::size_t head_size, Fault& fault, std::size_t depth)
        : outer_(outer), level_(level), format_(format), fault_(fault), depth_(depth), end_(head_size)
    {
        std::memcpy(level_.input, level_.head, head_size);
    }

    std::int64_t pull(unsigned char* into, std::size_t capacity) override;
    bool restart() override;
    std::int64_t size() override { return -1; }

    bool trailing() const { return trailing_; }
    // The bytes after the last stream that are in the buffer, and where
    // they are in the layer around.
    const unsigned char* rest() const { return level_.input + position_; }
    std::size_t rest_size() const { return end_ - position_; }
    std::uint64_t rest_offset() const { return consumed_; }

private:
    bool top_up(std::size_t wanted);
    std::int64_t outer_failed(std::size_t produced)
    {
        failed_ = true;
        return produced > 0 ? static_cast<std::int64_t>(produced) : -1;
    }
    // What was decoded before the fault goes out first; the fault comes
    // with the next pull.
    std::int64_t fail(Problem problem, const char* words, std::size_t produced)
    {
        fault_.record(depth_, problem, words);
        failed_ = true;
        return produced > 0 ? static_cast<std::int64_t>(produced) : -1;
    }

    Content& outer_;
    Level& level_;
    Format format_;
    Fault& fault_;
    std::size_t depth_;  // the chain's length with this stream in it
    std::size_t position_ = 0, end_ = 0;
    bool outer_ended_ = false;
    bool in_stream_ = false, first_ = true, finished_ = false, trailing_ = false, failed_ = false;
    std::uint64_t consumed_ = 0;  // bytes of the outer content used up
};

// Makes at least `wanted` bytes available (fewer at the outer end): the
// unused bytes move to the start and the rest of the buffer is filled.
bool StreamContent::top_up(std::size_t wanted)
{
    if (end_ - position_ >= wanted || outer_ended_)
        return true;
    std::memmove(level_.input, level_.input + position_, end_ - position_);
    end_ -= position_;
    position_ = 0;
    std::int64_t n = outer_.pull(level_.input + end_, input_size - end_);
    if (n < 0)
        return false;
    outer_ended_ = static_cast<std::size_t>(n) < input_size - end_;
    end_ += static_cast<std::size_t>(n);
    return true;
}

std::int64_t StreamContent::pull(unsigned char* into, std::size_t capacity)
{
    if (failed_)
        return -1;
    std::size_t produced = 0;
    while (produced < capacity && !finished_) {
        if (!in_stream_) {
            // Between streams: another of the same format, or the end.
            if (!top_up(6))
                return outer_failed(produced);
            if (format_ == Format::xz) {
                // xz's stream padding: zero bytes between and after streams.
                while (position_ < end_ && level_.input[position_] == 0) {
                    ++position_;
                    ++consumed_;
                    if (position_ == end_ && !top_up(6))
                        return outer_failed(produced);
                }
                if (!top_up(6))
                    return -1;
            }
            if (position_ == end_) {
                finished_ = true;
                break;
            }
            if (!first_ && !starts_stream(format_, level_.input + position_, end_ - position_)) {
                finished_ = trailing_ = true;
                break;
            }
            if (!level_.decoder.start(format_))
                return fail(level_.decoder.problem(), level_.decoder.detail(), produced);
            in_stream_ = true;
            first_ = false;
        }
        if (position_ == end_) {
            if (!top_up(1))
                return outer_failed(produced);
            if (position_ == end_)
                return fail(Problem::truncated, "the compressed stream ends in the middle", produced);
        }
        std::size_t used = 0, made = 0;
        Step step = level_.decoder.step(level_.input + position_, end_ - position_, into + produced,
                                        capacity - produced, used, made);
        position_ += used;
        consumed_ += used;
        produced += made;
        if (step == Step::failed)
            return fail(level_.decoder.problem(), level_.decoder.detail(), produced);
        if (step == Step::stream_end) {
            in_stream_ = false;
        } else if (used == 0 && made == 0) {
            // The decoder wants more than the buffer holds at once.
            std::size_t had = end_ - position_;
            if (!top_up(had + 1))
                return outer_failed(produced);
            if (end_ - position_ == had)
                return fail(Problem::truncated, "the compressed stream ends in the middle", produced);
        }
    }
    return static_cast<std::int64_t>(produced);
}

bool StreamContent::restart()
{
    if (!outer_.restart())
        return false;
    position_ = end_ = 0;
    outer_ended_ = in_stream_ = finished_ = trailing_ = failed_ = false;
    first_ = true;
    consumed_ = 0;
    return true;
}

} // namespace

struct ReaderState {
    Level* levels[max_depth + 1] = {};
    Layer chain[max_depth] = {};
    Consumer* consumer = nullptr;
    Fault fault;
    std::size_t failed_depth = 0;  // the chain's length at the fault told last
    bool any_failure = false;
    NameLocale names;

    Level& level(std::size_t depth)
    {
        if (!levels[depth])
            levels[depth] = new Level;
        return *levels[depth];
    }
    Chain chain_of(std::size_t depth) const { return Chain{chain, depth}; }

    Status report();
    Status deliver(Content& content, std::size_t depth, const unsigned char* first, std::size_t first_size,
                   std::uint64_t offset);
    Status unpack(Content& content, std::size_t depth);
    Status unpack_stream(Content& content, std::size_t depth, Format format, std::size_t head_size);
    Status unpack_archive(Content& content, std::size_t depth, Format format, std::size_t head_size);
};

// Tells the waiting fault.
Status ReaderState::report()
{
    if (fault.pending) {
        consumer->failure(chain_of(fault.depth), fault.problem, fault.detail);
        failed_depth = fault.depth;
        any_failure = true;
        fault.pending = false;
    }
    return Status::failed;
}

// Plain bytes of the content at `depth`: `first` (already read), then the
// rest of `content`, into the consumer's blocks, from `offset` on.
Status ReaderState::deliver(Content& content, std::size_t depth, const unsigned char* first, std::size_t first_size,
                            std::uint64_t offset)
{
    Chain chain = chain_of(depth);
    bool any = false;
    bool more = true;
    Status status = Status::done;
    while (more) {
        Block block = consumer->block();
        std::size_t size = first_size < block.capacity ? first_size : block.capacity;
        std::memcpy(block.data, first, size);
        first += size;
        first_size -= size;
        if (first_size == 0 && size < block.capacity) {
            std::int64_t n = content.pull(block.data + size, block.capacity - size);
            if (n < 0) {
                status = Status::failed;
                more = false;
            } else {
                more = static_cast<std::size_t>(n) == block.capacity - size;
                size += static_cast<std::size_t>(n);
            }
        }
        if (size > 0) {
            any = true;
            if (!consumer->take(chain, offset, size))
                return Status::stopped;
            offset += size;
        }
    }
    if (any && !consumer->finish(chain))
        return Status::stopped;
    // A content that ended short of a fault holds it pending.
    return status == Status::failed || fault.pending ? report() : Status::done;
}

Status ReaderState::unpack(Content& content, std::size_t depth)
{
    Level& level = this->level(depth);
    std::int64_t n = content.pull(level.head, detect_size);
    if (n < 0)
        return report();
    std::size_t head_size = static_cast<std::size_t>(n);
    Format format;
    if (!detect(level.head, head_size, format))
        return deliver(content, depth, level.head, head_size, 0);
    if (depth == max_depth) {
        fault.record(depth, Problem::too_deep, format_name(format));
        return report();
    }
    chain[depth] = Layer{format, false, nullptr, 0};
    return is_archive(format) ? unpack_archive(content, depth, format, head_size)
                              : unpack_stream(content, depth, format, head_size);
}

Status ReaderState::unpack_stream(Content& content, std::size_t depth, Format format, std::size_t head_size)
{
    Level& level = this->level(depth);
    StreamContent stream(content, level, format, head_size, fault, depth + 1);
    Status status = unpack(stream, depth + 1);
    if (status != Status::done || !stream.trailing())
        return status;
    return deliver(content, depth, stream.rest(), stream.rest_size(), stream.rest_offset());
}

Status ReaderState::unpack_archive(Content& content, std::size_t depth, Format format, std::size_t head_size)
{
    Level& level = this->level(depth);
    ArchiveInput& archive = level.archive;
    std::memcpy(level.input, level.head, head_size);
    if (!archive.open(format, content, level.input, head_size, fault, depth + 1))
        return report();
    bool member_failed = false;
    for (;;) {
        chain[depth] = Layer{format, false, nullptr, 0};
        Next next = archive.next();
        if (next == Next::end)
            break;
        if (next == Next::failed) {
            // After a fault inside a member, the archive's own fault that
            // follows from it is not told again.
            if (member_failed && !(fault.pending && fault.depth <= depth))
                fault.pending = false;
            archive.close();
            return report();
        }
        member_failed = false;
        if (next == Next::skipped)
            continue;
        chain[depth] = Layer{format, true, archive.name(), archive.name_size()};
        if (next == Next::encrypted) {
            fault.record(depth + 1, Problem::encrypted, "");
            report();
            member_failed = true;  // what skipping its data brings up is not told again
            continue;
        }
        MemberContent member(archive);
        Status status = unpack(member, depth + 1);
        if (status == Status::stopped) {
            archive.close();
            return status;
        }
        if (status == Status::failed) {
            if (failed_depth <= depth) {
                archive.close();  // the layers around failed: nothing more to read
                return status;
            }
            member_failed = true;  // the member's own content failed: on to the next
        }
    }
    chain[depth] = Layer{format, false, nullptr, 0};
    std::int64_t n = archive.drain();
    archive.close();
    return n < 0 ? report() : Status::done;
}

Reader::Reader() : state_(new ReaderState) {}

Reader::~Reader()
{
    for (Level* level : state_->levels)
        delete level;
    delete state_;
}

Outcome Reader::read(Source& source, Consumer& consumer)
{
    ReaderState& s = *state_;
    s.consumer = &consumer;
    s.fault = Fault{};
    s.any_failure = false;
    s.failed_depth = 0;
    SourceContent content(source, s.fault);
    s.names.enter();
    Status status = s.unpack(content, 0);
    s.names.leave();
    return status == Status::done ? Outcome::complete : status == Status::failed ? Outcome::failed : Outcome::stopped;
}

bool Reader::any_failure() const
{
    return state_->any_failure;
}

} // namespace layers
