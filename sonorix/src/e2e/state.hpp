// The group state a chain holds after each block, and the rules that decide whether a block's
// changes are allowed. Every check answers true or false; nothing throws on bad input.
#pragma once

#include <cstdint>
#include <optional>

#include "e2e/permissions.hpp"
#include "tl/e2e_chain_schema.hpp"

namespace sonorix::e2e {

class State {
public:
    // The hash of an empty key-value trie, a constant of the service's scheme.
    static const tl::Int256 kEmptyTrieHash;
    // The mask every caller in the library passes.
    static constexpr std::int32_t kFullMask = 7;

    static std::optional<chain::GroupParticipant> find_participant(
        const chain::GroupState& group_state, std::int64_t user_id);
    static std::optional<chain::GroupParticipant> find_participant(
        const chain::GroupState& group_state, const tl::Int256& public_key);
    // The smallest version among the participants; 0 without participants.
    static std::int32_t group_state_version(const chain::GroupState& group_state);
    static Permissions get_permissions(const chain::GroupState& group_state,
                                       const tl::Int256& public_key, std::int32_t mask);
    static bool validate_group_state(const chain::GroupState& group_state);
    static bool validate_shared_key(const chain::SharedKey& shared_key,
                                    const chain::GroupState& group_state);
    // The block's signature by `public_key` over its bytes with a zero signature.
    static bool verify_block(const chain::Block& block, const tl::Int256& public_key);

    bool set_group_state(const chain::GroupState& group_state, Permissions permissions);
    bool set_shared_key(const chain::SharedKey& shared_key, Permissions permissions);
    bool clear_shared_key(Permissions permissions);
    bool apply_change(const chain::Change& change, const tl::Int256& signer_public_key,
                      std::int32_t mask);
    // Changes applied before a refused one stay applied: callers run this on a copy.
    bool apply(const chain::Block& block, bool check_signature, bool keep_own_trie_hash,
               std::int32_t mask);
    bool validate_state(const chain::StateProof& proof) const;

    // Forgets which kinds of change the last block made, before the next block's changes.
    void clear_change_flags();

    chain::SharedKey shared_key;
    chain::GroupState group_state;
    tl::Int256 trie_hash = kEmptyTrieHash;
    bool value_set = false;
    bool shared_key_set = false;
    bool group_state_set = false;
};

}  // namespace sonorix::e2e
