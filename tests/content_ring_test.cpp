// The ring that the layer reader fills for the search (-z), alone, driven
// as the reader drives it: runs of one content become pieces with their
// offsets and first and last marks, a block goes on once it is full or the
// input ends, each block keeps its own copies of the layer chains (names
// included) after the reader's memory has changed, failures keep their
// place among the bytes, and a ring whose block is never freed stops the
// reading.
#include "tool/content_ring.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using sealfind::ContentRing;

namespace {

// What the search does with the ring: lets every block be filled (or, from
// chunk `refuse_from` on, none), and records each block handed on as text.
class RecordingOwner final : public ContentRing::Owner {
public:
    explicit RecordingOwner(const ContentRing& ring) : ring_(ring) {}

    bool wait_free(std::uint64_t chunk) override { return refuse_from == 0 || chunk < refuse_from; }
    void hand_on(std::uint64_t chunk) override
    {
        const ContentRing::Block& block = ring_.block(chunk);
        std::string text = "chunk ";
        text += std::to_string(chunk);
        text += block.ends_input ? " (end):" : ":";
        for (std::size_t at = 0; at < block.count; ++at) {
            const ContentRing::Piece& piece = block.pieces[at];
            text += " [";
            const sealfind::Layers layers = block.chain(piece);
            for (std::size_t l = 0; l < layers.depth; ++l) {
                text += layers.layers[l].format;
                if (layers.layers[l].has_member) {
                    text += '(';
                    text.append(reinterpret_cast<const char*>(layers.layers[l].member), layers.layers[l].member_size);
                    text += ')';
                }
                text += "/";
            }
            if (piece.failure) {
                text += std::string(" fail ") + layers::problem_text(piece.problem);
                if (piece.reason_size > 0) text += ": " + block.reasons.substr(piece.reason_at, piece.reason_size);
            } else {
                text += " @" + std::to_string(piece.offset) + "+" + std::to_string(piece.size);
                if (piece.first) text += " first";
                if (piece.last) text += " last";
                // The bytes are the block's own, where the piece says.
                const unsigned char* bytes = block.data + piece.at;
                text += " '" + std::string(reinterpret_cast<const char*>(bytes), piece.size < 4 ? piece.size : 4) + "'";
            }
            text += "]";
        }
        handed.push_back(text);
    }
    void describe_source_failure(std::string& words) override { words = "Input/output error"; }

    std::uint64_t refuse_from = 0;
    std::vector<std::string> handed;

private:
    const ContentRing& ring_;
};

// The reader's side: a chain whose names live in memory the test changes
// after each call, as the reader's do.
struct Chain {
    layers::Layer layers[2];
    unsigned char name[16];
    layers::Chain chain;

    Chain(layers::Format outer, const char* member, layers::Format inner)
    {
        std::memcpy(name, member, std::strlen(member));
        layers[0] = {outer, true, name, std::strlen(member)};
        layers[1] = {inner, false, nullptr, 0};
        chain = {layers, 2};
    }
    void scribble() { std::memset(name, '#', sizeof name); }
};

// Writes `text` into the next block lent, and takes it.
bool give(ContentRing& ring, Chain& chain, std::uint64_t offset, const std::string& text)
{
    const layers::Block block = ring.block();
    EXPECT_GE(block.capacity, text.size());
    std::memcpy(block.data, text.data(), text.size());
    const bool more = ring.take(chain.chain, offset, text.size());
    chain.scribble();
    return more;
}

}  // namespace

TEST(ContentRing, PiecesKeepTheirContentsOffsetsChainsAndFailuresInOrder)
{
    ContentRing ring;
    RecordingOwner owner(ring);
    ring.start(owner);
    Chain a(layers::Format::tar, "a.gz", layers::Format::gzip);
    EXPECT_TRUE(give(ring, a, 0, "abcd"));
    Chain a2(layers::Format::tar, "a.gz", layers::Format::gzip);
    EXPECT_TRUE(give(ring, a2, 4, "efgh"));  // right after: the same piece
    EXPECT_TRUE(ring.finish(a2.chain));
    Chain b(layers::Format::tar, "b.gz", layers::Format::gzip);
    EXPECT_TRUE(give(ring, b, 0, "wxyz"));
    EXPECT_TRUE(ring.finish(b.chain));
    Chain b2(layers::Format::tar, "b.gz", layers::Format::gzip);
    ring.failure(b2.chain, layers::Problem::truncated, "");
    b2.scribble();
    Chain c(layers::Format::tar, "c", layers::Format::gzip);
    ring.failure(c.chain, layers::Problem::source, "");
    ring.end();
    ASSERT_EQ(owner.handed.size(), 1u);
    EXPECT_EQ(owner.handed[0],
              "chunk 1 (end): [tar(a.gz)/gzip/ @0+8 first last 'abcd'] [tar(b.gz)/gzip/ @0+4 first last 'wxyz']"
              " [tar(b.gz)/gzip/ fail truncated] [tar(c)/gzip/ fail read error: Input/output error]");
}

TEST(ContentRing, AFullBlockGoesOnAndItsContentGoesOnInTheNext)
{
    ContentRing ring;
    RecordingOwner owner(ring);
    ring.start(owner);
    Chain a(layers::Format::zip, "big", layers::Format::zstd);
    std::uint64_t offset = 0;
    // Blocks of 64 KiB: the fourth leaves less room than a block needs.
    for (int i = 0; i < 5; ++i) {
        const layers::Block block = ring.block();
        const std::size_t size = block.capacity < 65536 ? block.capacity : 65536;
        std::memset(block.data, 'a' + i, size);
        EXPECT_TRUE(ring.take(a.chain, offset, size));
        offset += size;
    }
    EXPECT_TRUE(ring.finish(a.chain));
    ring.end();
    ASSERT_EQ(owner.handed.size(), 2u);
    EXPECT_EQ(owner.handed[0], "chunk 1: [zip(big)/zstd/ @0+262144 first 'aaaa']");
    EXPECT_EQ(owner.handed[1], "chunk 2 (end): [zip(big)/zstd/ @262144+65536 last 'eeee']");
}

TEST(ContentRing, ABlockNeverFreedStopsTheReading)
{
    ContentRing ring;
    RecordingOwner owner(ring);
    owner.refuse_from = 2;
    ring.start(owner);
    Chain a(layers::Format::gzip, "x", layers::Format::gzip);
    a.layers[0].has_member = false;
    a.chain.depth = 1;
    bool more = true;
    std::uint64_t offset = 0;
    for (int i = 0; i < 8 && more; ++i) {
        const layers::Block block = ring.block();
        std::memset(block.data, 'q', block.capacity);
        more = ring.take(a.chain, offset, block.capacity);
        offset += block.capacity;
    }
    EXPECT_FALSE(more);
    EXPECT_FALSE(ring.finish(a.chain));
    ring.end();  // nothing more goes on
    ASSERT_EQ(owner.handed.size(), 1u);
    EXPECT_EQ(owner.handed[0], "chunk 1: [gzip/ @0+262144 first 'qqqq']");
}
