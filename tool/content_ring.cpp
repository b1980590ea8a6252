/*
 * Packs pieces of content, with the layer chains they came from, into a ring of fixed-size blocks.
 * The caller gets space from block(), writes bytes there and records them with take(); finish()
 * closes a content and failure() records a problem instead of bytes. A block goes to
 * Owner::hand_on when it runs short of room, pieces or layers, or at end(), and the next one waits
 * on Owner::wait_free.
 */
#include "tool/content_ring.hpp"

namespace sealfind {

ContentRing::ContentRing() : memory_(new std::uint8_t[depth * block_size])
{
    // One allocation cut into depth blocks of block_size bytes; each Block keeps its data pointer
    // for the ring's life.
    for (std::size_t at = 0; at < depth; ++at) blocks_[at].data = memory_.get() + at * block_size;
}

void ContentRing::start(Owner& owner)
{
    owner_ = &owner;
    current_ = nullptr;
    chunk_ = 1;
    stopped_ = false;
    in_content_ = false;
    chain_kept_ = false;
}

// A block being filled with room for a piece more and its chain: the one
// under way, or the next once it is free.
bool ContentRing::make_room()
{
    if (stopped_) return false;
    // Handing on early keeps the next piece from overflowing the block, as one chain can add up to
    // layers::max_depth layers.
    if (current_ != nullptr &&
        (block_size - current_->used < least_room || current_->count == piece_limit ||
         current_->layer_count + layers::max_depth > layer_limit))
        pass_on();
    if (current_ == nullptr) {
        // A false here stops the ring for good: every later call returns false or does nothing.
        if (!owner_->wait_free(chunk_)) {
            stopped_ = true;
            return false;
        }
        // Chunk numbers start at 1, so chunk 1 takes block 0 and chunk depth + 1 takes it again.
        Block& next = blocks_[(chunk_ - 1) % depth];
        next.used = 0;
        next.count = 0;
        next.layer_count = 0;
        next.names.clear();
        next.reasons.clear();
        next.ends_input = false;
        current_ = &next;
    }
    return true;
}

// The chain copied into the block under way, its names too, for the
// pieces that follow.
void ContentRing::keep_chain(const layers::Chain& chain)
{
    Block& block = *current_;
    chain_at_ = block.layer_count;
    chain_depth_ = chain.depth;
    for (std::size_t at = 0; at < chain.depth; ++at) {
        const layers::Layer& from = chain.layers[at];
        Layer& to = block.layers[block.layer_count];
        to.format = layers::format_name(from.format);
        to.has_member = from.has_member;
        to.member = nullptr;  // set once the names are all in (pass_on)
        to.member_size = from.has_member ? from.member_size : 0;
        // An offset, not a pointer, because later appends to names may move its storage.
        name_at_[block.layer_count] = block.names.size();
        if (from.has_member) block.names.append(reinterpret_cast<const char*>(from.member), from.member_size);
        ++block.layer_count;
    }
    chain_kept_ = true;
}

void ContentRing::pass_on()
{
    Block& block = *current_;
    const auto* const names = reinterpret_cast<const unsigned char*>(block.names.data());
    for (std::size_t at = 0; at < block.layer_count; ++at)
        if (block.layers[at].has_member) block.layers[at].member = names + name_at_[at];
    current_ = nullptr;
    chain_kept_ = false;
    owner_->hand_on(chunk_++);
}

void ContentRing::end()
{
    if (current_ == nullptr && !make_room()) return;
    current_->ends_input = true;
    pass_on();
}

layers::Block ContentRing::block()
{
    // When stopped, bytes go to scratch_ and are dropped, so the caller can still write them.
    if (!make_room()) return layers::Block{scratch_, sizeof scratch_};
    return layers::Block{current_->data + current_->used, block_size - current_->used};
}

bool ContentRing::take(const layers::Chain& chain, std::uint64_t offset, std::size_t size)
{
    if (stopped_) return false;
    Block& block = *current_;
    // A chain is copied once per block and content; the pieces that follow share it through
    // chain_at_ and chain_depth_.
    if (!chain_kept_) keep_chain(chain);
    Piece* const last = block.count > 0 ? &block.pieces[block.count - 1] : nullptr;
    // Example: a piece at 100 of size 50 from offset 1000, with used at 150, grows by size when
    // the next bytes come from offset 1050.
    if (in_content_ && last != nullptr && !last->failure && last->at + last->size == block.used &&
        last->offset + last->size == offset) {
        last->size += size;  // more of the same content, right after
    } else {
        Piece& piece = block.pieces[block.count++];
        piece = Piece{};
        piece.at = block.used;
        piece.size = size;
        piece.offset = offset;
        // A piece opening a new block in the middle of a content gets first false, as in_content_
        // stays set across pass_on.
        piece.first = !in_content_;
        piece.layers_at = chain_at_;
        piece.depth = chain_depth_;
    }
    block.used += size;
    in_content_ = true;
    return true;
}

bool ContentRing::finish(const layers::Chain&)
{
    if (stopped_) return false;
    Block& block = *current_;
    if (block.count > 0 && !block.pieces[block.count - 1].failure) block.pieces[block.count - 1].last = true;
    in_content_ = false;
    chain_kept_ = false;
    return true;
}

void ContentRing::failure(const layers::Chain& chain, layers::Problem problem, const char*)
{
    if (!make_room()) return;
    Block& block = *current_;
    keep_chain(chain);
    Piece& piece = block.pieces[block.count++];
    piece = Piece{};
    piece.failure = true;
    piece.problem = problem;
    piece.layers_at = chain_at_;
    piece.depth = chain_depth_;
    // Only a source problem carries words, fetched from the owner and kept in reasons by offset
    // and size.
    if (problem == layers::Problem::source) {
        std::string words;
        owner_->describe_source_failure(words);
        piece.reason_at = block.reasons.size();
        piece.reason_size = words.size();
        block.reasons += words;
    }
    chain_kept_ = false;
}

}  // namespace sealfind
