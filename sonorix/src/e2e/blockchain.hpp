// One participant's view of the signed, hash-linked group-state chain: the state after the last
// accepted block, that block and its hash. A block joins only when it extends the last one, is
// signed by its signer, makes only changes its signer may make and carries a consistent proof.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>
#include <wrtc/crypto/key25519.hpp>

#include "e2e/state.hpp"
#include "tl/e2e_chain_schema.hpp"

namespace sonorix::e2e::chain {

class Blockchain {
public:
    static Blockchain create_empty();
    // A chain anchored at a block the caller trusts: its changes and proof must agree, but its
    // signature, height and previous hash are taken as they are. None for a negative height.
    static std::optional<Blockchain> create_from_block(Block block);

    // A block that extends this chain, signed with `own_key`; none when the changes are not
    // allowed. The chain itself is not changed. Throws the key's error when it cannot sign.
    std::optional<Block> build_block(std::vector<Change> changes,
                                     const openssl::Key25519& own_key) const;
    static void sign_block(Block& block, const openssl::Key25519& key);
    // SHA-256 of the boxed block, signature included; 32 zero bytes for the height -1 block.
    static tl::Int256 calc_hash(const Block& block);
    // The boxed block with its signature replaced by zeros.
    static tl::Bytes data_to_sign(const Block& block);

    // On true the chain has advanced by this block; on false it is unchanged.
    bool try_apply_block(const Block& block, bool check_signature, bool keep_own_trie_hash);

    std::int32_t height() const { return last_block_.height; }
    const tl::Int256& hash() const { return last_block_hash_; }
    const tl::Int256& previous_hash() const { return last_block_.previous_block_hash; }
    const GroupState& current_group_state() const { return state_.group_state; }
    const SharedKey& current_shared_key() const { return state_.shared_key; }
    const State& state() const { return state_; }
    const Block& last_block() const { return last_block_; }

private:
    Blockchain() = default;

    State state_;
    Block last_block_;
    tl::Int256 last_block_hash_{};
};

}  // namespace sonorix::e2e::chain
