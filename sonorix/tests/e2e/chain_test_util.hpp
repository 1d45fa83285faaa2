// Small builders for group states, shared keys and blocks used by the chain tests.
#pragma once

#include <cstdint>
#include <vector>

#include "tl/e2e_chain_schema.hpp"

namespace sonorix::testing {

inline tl::Int256 test_key(std::uint8_t value) {
    tl::Int256 key;
    key.fill(value);
    return key;
}

inline e2e::chain::GroupParticipant member(std::int64_t user_id, std::uint8_t key, int flags,
                                           std::int32_t version = 0) {
    return {user_id, test_key(key), (flags & 1) != 0, (flags & 2) != 0, version};
}

// A key of the right shape for the group: one destination per participant. The chain never
// decrypts it, so the contents are arbitrary.
inline e2e::chain::SharedKey shaped_key(const e2e::chain::GroupState& group, std::uint8_t seed) {
    e2e::chain::SharedKey key;
    key.ephemeral_public_key = test_key(seed);
    key.encrypted_shared_key = std::string(64, static_cast<char>(seed));
    for (const auto& participant : group.participants) {
        key.destination_user_ids.push_back(participant.user_id);
        key.destination_headers.push_back(tl::Bytes(32, seed));
    }
    return key;
}

// The two changes that replace the group and its key.
inline std::vector<e2e::chain::Change> group_changes(const e2e::chain::GroupState& group,
                                                     std::uint8_t seed = 0x5a) {
    return {e2e::chain::Change{e2e::chain::ChangeSetGroupState{group}},
            e2e::chain::Change{e2e::chain::ChangeSetSharedKey{shaped_key(group, seed)}}};
}

}  // namespace sonorix::testing
