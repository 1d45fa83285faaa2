/*
 * Builds, checks and applies the blocks of a chain. Building and applying both work on a copy of
 * the state, so a rejected change or block leaves the chain as it was. build_block returns a
 * signed block without advancing the chain; try_apply_block does that and stores state, block and
 * hash together. The stored hash and height decide which block may come next. A chain can also
 * start from a trusted block, whose proof then supplies the state that earlier blocks would have
 * built up.
 */
#include "e2e/blockchain.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <wrtc/crypto/hash.hpp>
#include <wrtc/crypto/key25519.hpp>

#include "tl/tl_writer.hpp"

namespace sonorix::e2e::chain {
namespace {

// One below the first real height, so the first block gets height -1 + 1 = 0 without a special
// case.
constexpr std::int32_t kEmptyHeight = -1;
// No block can follow this height: adding 1 would overflow. Building and applying therefore both
// test for it before they add.
constexpr std::int32_t kMaxHeight = std::numeric_limits<std::int32_t>::max();
// The creator of a chain is not yet a participant; as a non-participant it may add and remove
// participants and set values.
constexpr std::int32_t kCreatorPermissions = 7;

tl::Bytes boxed(const Block& block) {
    tl::TlWriter writer;
    block.store_boxed(writer);
    return writer.result();
}

template <class Alternative>
bool any_change_is(const std::vector<Change>& changes) {
    return std::any_of(changes.begin(), changes.end(), [](const Change& change) {
        return std::holds_alternative<Alternative>(change.value);
    });
}

// The state a trusted block leaves behind, its changes taken without any right being checked.
void apply_unchecked(State& state, const Change& change) {
    if (std::holds_alternative<ChangeSetValue>(change.value)) {
        state.value_set = true;
    } else if (const auto* set_group = std::get_if<ChangeSetGroupState>(&change.value)) {
        state.group_state = set_group->group_state;
        // A new group state drops the shared key, so the order of changes matters: a key set
        // before it in the same block is lost, one set after it stays.
        state.shared_key = SharedKey{};
        state.group_state_set = true;
    } else if (const auto* set_key = std::get_if<ChangeSetSharedKey>(&change.value)) {
        state.shared_key = set_key->shared_key;
        state.shared_key_set = true;
    }
}

}  // namespace

Blockchain Blockchain::create_empty() {
    Blockchain chain;
    chain.last_block_.height = kEmptyHeight;
    return chain;
}

std::optional<Blockchain> Blockchain::create_from_block(Block block) {
    if (block.height < 0) {
        return std::nullopt;
    }
    State state;
    // The starting right for a first block; a group state among the changes or in the proof
    // replaces it.
    if (block.height == 0) {
        state.group_state.non_participant_permissions = kCreatorPermissions;
    }
    for (const Change& change : block.changes) {
        apply_unchecked(state, change);
    }
    // What the proof carries wins over what the changes left. A block from the middle of a chain
    // may change neither group state nor key, and then the proof is the only source for them.
    const StateProof& proof = block.state_proof;
    if (proof.group_state) {
        state.group_state = *proof.group_state;
    }
    if (proof.shared_key) {
        state.shared_key = *proof.shared_key;
    }
    state.trie_hash = proof.trie_hash;
    if (!state.validate_state(proof)) {
        return std::nullopt;
    }
    Blockchain chain;
    chain.state_ = std::move(state);
    // Must come before the move on the next line, which empties the block.
    chain.last_block_hash_ = calc_hash(block);
    chain.last_block_ = std::move(block);
    return chain;
}

std::optional<Block> Blockchain::build_block(std::vector<Change> changes,
                                             const openssl::Key25519& own_key) const {
    if (height() == kMaxHeight) {
        return std::nullopt;
    }
    const tl::Int256 own_public_key = own_key.public_key_bytes();
    State state = state_;
    if (height() == kEmptyHeight) {
        state.group_state = GroupState{{}, kCreatorPermissions};
    }
    // Judge the new block only by its own changes, as every receiver's apply does.
    state.clear_change_flags();
    // Each change is judged against the state left by the ones before it, so their order counts.
    for (const Change& change : changes) {
        if (!state.apply_change(change, own_public_key, State::kFullMask)) {
            return std::nullopt;
        }
    }
    StateProof proof{state.trie_hash, state.group_state, state.shared_key};
    // The proof leaves out what the changes already say. A new group state removes both optional
    // fields, a new shared key removes just the key.
    if (any_change_is<ChangeSetGroupState>(changes)) {
        proof.group_state.reset();
        proof.shared_key.reset();
    }
    if (any_change_is<ChangeSetSharedKey>(changes)) {
        proof.shared_key.reset();
    }
    if (!state.validate_state(proof)) {
        return std::nullopt;
    }
    Block block;
    block.previous_block_hash = last_block_hash_;
    block.changes = std::move(changes);
    block.height = height() + 1;
    block.state_proof = std::move(proof);
    block.signer_public_key = own_public_key;
    // Signing comes last because the signature covers the other fields; changing one afterwards
    // would invalidate it.
    sign_block(block, own_key);
    return block;
}

void Blockchain::sign_block(Block& block, const openssl::Key25519& key) {
    block.signature = key.sign(data_to_sign(block));
}

tl::Int256 Blockchain::calc_hash(const Block& block) {
    tl::Int256 hash{};
    // The same zeros that an empty chain holds as its last hash, so a first block has to name
    // zeros as its previous hash.
    if (block.height == kEmptyHeight) {
        return hash;
    }
    const tl::Bytes digest = openssl::Sha256::digest(boxed(block));
    std::copy_n(digest.begin(), hash.size(), hash.begin());
    return hash;
}

tl::Bytes Blockchain::data_to_sign(const Block& block) {
    // Works on a copy and clears the signature, so signer and verifier get the same bytes whether
    // or not the block is signed yet.
    Block unsigned_block = block;
    unsigned_block.signature = {};
    return boxed(unsigned_block);
}

bool Blockchain::try_apply_block(const Block& block, bool check_signature,
                                 bool keep_own_trie_hash) {
    // The maximum is tested first, so the addition after it can't overflow.
    if (height() == kMaxHeight || block.height != height() + 1 ||
        block.previous_block_hash != last_block_hash_) {
        return false;
    }
    State state = state_;
    if (!state.apply(block, check_signature, keep_own_trie_hash, State::kFullMask)) {
        return false;
    }
    state_ = std::move(state);
    last_block_hash_ = calc_hash(block);
    last_block_ = block;
    return true;
}

}  // namespace sonorix::e2e::chain
