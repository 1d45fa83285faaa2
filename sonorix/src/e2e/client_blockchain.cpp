/*
 * Translates between boxed bytes and the blocks of a wrapped Blockchain. Incoming bytes pass
 * through one parser before the chain sees them, and a parse failure gives the same empty result
 * as a refused block. Blocks built here are returned as bytes and don't advance the chain; they
 * have to come back through try_apply_block.
 */
#include "e2e/client_blockchain.hpp"

#include <utility>

#include "tl/tl_reader.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e::chain {
namespace {

// Nothing may follow the block.
std::optional<Block> parse_block(std::span<const std::uint8_t> bytes) {
    tl::TlReader reader(bytes);
    Block block = Block::fetch_boxed(reader);
    // fetch_boxed returns a plain Block, so the result counts only once finish() has accepted the
    // input.
    if (!reader.finish()) {
        return std::nullopt;
    }
    return block;
}

}  // namespace

bool ClientBlockchain::is_block(std::span<const std::uint8_t> block) {
    return parse_block(block).has_value();
}

ClientBlockchain ClientBlockchain::create_empty() {
    return ClientBlockchain(Blockchain::create_empty());
}

std::optional<ClientBlockchain> ClientBlockchain::create_from_block(
    std::span<const std::uint8_t> bytes) {
    auto block = parse_block(bytes);
    if (!block) {
        return std::nullopt;
    }
    auto chain = Blockchain::create_from_block(std::move(*block));
    if (!chain) {
        return std::nullopt;
    }
    return ClientBlockchain(std::move(*chain));
}

std::optional<std::vector<Change>> ClientBlockchain::try_apply_block(
    std::span<const std::uint8_t> bytes) {
    auto block = parse_block(bytes);
    // Signatures are always checked on this path.
    if (!block || !chain_.try_apply_block(*block, true, false)) {
        return std::nullopt;
    }
    // The chain has stored its own copy of the block, so the changes can be moved out of the local
    // one.
    return std::move(block->changes);
}

std::optional<tl::Bytes> ClientBlockchain::build_block(const std::vector<Change>& changes,
                                                       const openssl::Key25519& own_key) const {
    auto block = chain_.build_block(changes, own_key);
    if (!block) {
        return std::nullopt;
    }
    tl::TlWriter writer;
    block->store_boxed(writer);
    return writer.result();
}

}  // namespace sonorix::e2e::chain
