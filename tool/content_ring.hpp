// The blocks that the layer reader fills with one input's unpacked content
// (-z), for the workers that search them.
//
// The reader decompresses straight into a block of the ring. A block holds
// pieces in the order the reader told them: bytes of one innermost content
// (a member's, or a stream's), each with the layers around it and its
// offset there, marked where a content begins and ends; and failures. A
// block is handed on whole once it is full, or at the input's end, and is
// then searched where it lies, by whichever worker takes it: nothing is
// copied between threads. It is filled again only once its owner says it
// is free (searched).
//
// The ring knows nothing of threads or output: its owner (the engine) says
// when a block may be filled and what handing one on means. Each block
// keeps copies of the chains of its pieces, so that it is whole on its own.
#pragma once

#include "tool/layer_reader.hpp"
#include "tool/occurrence_printer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sealfind {

class ContentRing final : public layers::Consumer {
public:
    static constexpr std::size_t block_size = 256 * 1024;
    static constexpr std::size_t depth = 4;                                // blocks in the ring
    static constexpr std::size_t piece_limit = 64;                         // pieces in a block
    static constexpr std::size_t layer_limit = 4 * layers::max_depth;      // layers of its chains
    static constexpr std::size_t least_room = 4096;  // a block with less room left is handed on

    // Bytes of one content, or a failure.
    struct Piece {
        bool failure = false;
        std::size_t at = 0;         // bytes: where in the block
        std::size_t size = 0;
        std::uint64_t offset = 0;   // bytes: their offset in their content
        bool first = false;         // bytes: the content's first
        bool last = false;          // bytes: the content's last
        std::size_t layers_at = 0;  // the chain: layers_at to layers_at + depth of the block's layers
        std::size_t depth = 0;
        layers::Problem problem = layers::Problem::corrupt;  // failure: what went wrong
        std::size_t reason_at = 0;  // failure of the input's own reading: its words, in `reasons`
        std::size_t reason_size = 0;
    };

    struct Block {
        std::uint8_t* data = nullptr;
        std::size_t used = 0;
        Piece pieces[piece_limit];
        std::size_t count = 0;
        Layer layers[layer_limit];
        std::size_t layer_count = 0;
        std::string names;    // the members' names of `layers`
        std::string reasons;  // words of failures
        bool ends_input = false;  // the input's last block

        Layers chain(const Piece& piece) const { return Layers{layers + piece.layers_at, piece.depth}; }
    };

    // What the ring's blocks are handed to.
    class Owner {
    public:
        // Waits until the block of chunk `chunk` (chunks count from 1) may
        // be filled; false when the input's search has ended: stop.
        virtual bool wait_free(std::uint64_t chunk) = 0;
        // The block of chunk `chunk` is filled: it may be searched.
        virtual void hand_on(std::uint64_t chunk) = 0;
        // Words for a failure to read the input itself.
        virtual void describe_source_failure(std::string& words) = 0;

    protected:
        ~Owner() = default;
    };

    ContentRing();
    ContentRing(const ContentRing&) = delete;
    ContentRing& operator=(const ContentRing&) = delete;

    // A new input: its first block is chunk 1.
    void start(Owner& owner);
    // The reader has ended: the last block goes, marked as the input's end,
    // unless the reading was stopped.
    void end();
    // The block of a chunk handed on.
    const Block& block(std::uint64_t chunk) const { return blocks_[(chunk - 1) % depth]; }

    // The reader's side.
    layers::Block block() override;
    bool take(const layers::Chain& chain, std::uint64_t offset, std::size_t size) override;
    bool finish(const layers::Chain& chain) override;
    void failure(const layers::Chain& chain, layers::Problem problem, const char* detail) override;

private:
    bool make_room();
    void keep_chain(const layers::Chain& chain);
    void pass_on();

    Owner* owner_ = nullptr;
    std::unique_ptr<std::uint8_t[]> memory_;
    Block blocks_[depth];
    Block* current_ = nullptr;  // the block being filled, not yet handed on
    std::uint64_t chunk_ = 1;   // its chunk
    bool stopped_ = false;
    bool in_content_ = false;   // a content's bytes have begun and not ended
    bool chain_kept_ = false;   // the current block holds the chain of that content
    std::size_t chain_at_ = 0, chain_depth_ = 0;
    std::size_t name_at_[layer_limit];  // where each layer's name is in `names`, until handed on
    std::uint8_t scratch_[4096];        // what a stopped reading writes into
};

}  // namespace sealfind
