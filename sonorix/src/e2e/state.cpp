/*
 * Applies a chain block to the group state and shared key, and decides whether the block is
 * allowed to make its changes. apply picks the signer, checks the signature, runs the changes in
 * order and finally compares the outcome with the block's state proof. Permissions are looked up
 * again for each change that needs them, from the group as it stands at that point, so an earlier
 * change in a block affects the later ones. Changes are made in place: a false result can leave
 * the state partly changed, and the caller must not go on using it.
 */
#include "e2e/state.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <wrtc/crypto/key25519.hpp>

#include "e2e/blockchain.hpp"

namespace sonorix::e2e {
namespace {

using chain::GroupParticipant;
using chain::GroupState;

// The group a chain's first block starts from: its creator, not yet a participant, may add and
// remove participants and set values.
constexpr std::int32_t kFirstBlockNonParticipantPermissions = 7;

// Returns a copy, so the result stays valid when the group state is replaced afterwards.
template <class Match>
std::optional<GroupParticipant> find_first(const GroupState& group_state, Match match) {
    for (const GroupParticipant& participant : group_state.participants) {
        if (match(participant)) {
            return participant;
        }
    }
    return std::nullopt;
}

// True when bits has nothing set outside of: 1 is a subset of 3, while 4 is not, because 4 & ~3
// leaves 4.
bool is_subset(std::uint32_t bits, std::uint32_t of) {
    return (bits & ~of) == 0;
}

}  // namespace

const tl::Int256 State::kEmptyTrieHash = {
    0xdf, 0x3f, 0x61, 0x98, 0x04, 0xa9, 0x2f, 0xdb, 0x40, 0x57, 0x19, 0x2d, 0xc4, 0x3d, 0xd7, 0x48,
    0xea, 0x77, 0x8a, 0xdc, 0x52, 0xbc, 0x49, 0x8c, 0xe8, 0x05, 0x24, 0xc0, 0x14, 0xb8, 0x11, 0x19};

std::optional<GroupParticipant> State::find_participant(const GroupState& group_state,
                                                        std::int64_t user_id) {
    return find_first(group_state,
                      [user_id](const GroupParticipant& p) { return p.user_id == user_id; });
}

std::optional<GroupParticipant> State::find_participant(const GroupState& group_state,
                                                        const tl::Int256& public_key) {
    return find_first(group_state, [&public_key](const GroupParticipant& p) {
        return p.public_key == public_key;
    });
}

// The lowest version counts, so that a feature is used only when every participant has it.
// Versions 2, 0 and 1 give 0, as does an empty group.
std::int32_t State::group_state_version(const GroupState& group_state) {
    if (group_state.participants.empty()) {
        return 0;
    }
    std::int32_t version = group_state.participants.front().version;
    for (const GroupParticipant& participant : group_state.participants) {
        version = std::min(version, participant.version);
    }
    return version;
}

// A participant gets its own flags and anyone else the group's non-participant permissions, both
// cut down by mask. kParticipant is added outside the mask, so membership shows even when no flag
// is left.
Permissions State::get_permissions(const GroupState& group_state, const tl::Int256& public_key,
                                   std::int32_t mask) {
    const auto allowed = static_cast<std::uint32_t>(mask) & Permissions::kGrantable;
    if (auto participant = find_participant(group_state, public_key)) {
        return Permissions((allowed & static_cast<std::uint32_t>(participant->flags())) |
                           Permissions::kParticipant);
    }
    return Permissions(allowed &
                       static_cast<std::uint32_t>(group_state.non_participant_permissions));
}

bool State::validate_group_state(const GroupState& group_state) {
    // The cast also catches negative values: -1 becomes 4294967295 and is refused.
    if (static_cast<std::uint32_t>(group_state.non_participant_permissions) >
        Permissions::kGrantable) {
        return false;
    }
    std::set<std::int64_t> user_ids;
    std::set<tl::Int256> public_keys;
    for (const GroupParticipant& participant : group_state.participants) {
        // Both the user id and the key must be unique, since find_participant looks up by either
        // and stops at the first match.
        if (!user_ids.insert(participant.user_id).second ||
            !public_keys.insert(participant.public_key).second) {
            return false;
        }
    }
    return true;
}

bool State::validate_shared_key(const chain::SharedKey& shared_key, const GroupState& group_state) {
    if (shared_key == chain::SharedKey{}) {
        return true;
    }
    const std::size_t count = group_state.participants.size();
    if (shared_key.destination_user_ids.size() != count ||
        shared_key.destination_headers.size() != count) {
        return false;
    }
    const std::set<std::int64_t> destinations(shared_key.destination_user_ids.begin(),
                                              shared_key.destination_user_ids.end());
    // Repeated ids would pass the count above: for participants 1, 2 and 3 the list 1, 2, 2 has
    // three entries but only two distinct ones, and user 3 would be left without the key.
    if (destinations.size() != count) {
        return false;
    }
    for (const GroupParticipant& participant : group_state.participants) {
        if (!destinations.contains(participant.user_id)) {
            return false;
        }
    }
    return true;
}

bool State::verify_block(const chain::Block& block, const tl::Int256& public_key) {
    return openssl::Key25519::verify(public_key, chain::Blockchain::data_to_sign(block),
                                     block.signature);
}

bool State::set_group_state(const GroupState& new_state, Permissions permissions) {
    if (!validate_group_state(new_state)) {
        return false;
    }
    // Non-participant permissions can be narrowed but not widened: 7 may become 3, but 3 may not
    // become 7.
    if (!is_subset(static_cast<std::uint32_t>(new_state.non_participant_permissions),
                   static_cast<std::uint32_t>(group_state.non_participant_permissions))) {
        return false;
    }
    // A participant is its (user id, key) pair: a new key counts as removed and added.
    using Identity = std::pair<std::int64_t, tl::Int256>;
    std::map<Identity, std::int32_t> current;
    for (const GroupParticipant& participant : group_state.participants) {
        current.emplace(Identity{participant.user_id, participant.public_key}, participant.flags());
    }
    std::map<Identity, std::int32_t> next;
    for (const GroupParticipant& participant : new_state.participants) {
        next.emplace(Identity{participant.user_id, participant.public_key}, participant.flags());
    }
    for (const auto& [identity, flags] : current) {
        if (!next.contains(identity) && !permissions.may_remove_users()) {
            return false;
        }
    }
    // Collects the flags this change hands out, which the signer must hold too. A new participant
    // adds all its flags, an existing one just the extra bits: going from 1 to 3 adds 2. Going
    // from 3 to 1 adds nothing, but still needs both the add and the remove permission.
    std::uint32_t granted = 0;
    for (const auto& [identity, flags] : next) {
        const auto found = current.find(identity);
        if (found == current.end()) {
            if (!permissions.may_add_users()) {
                return false;
            }
            granted |= static_cast<std::uint32_t>(flags);
        } else if (found->second != flags) {
            if (!permissions.may_add_users() || !permissions.may_remove_users()) {
                return false;
            }
            granted |= static_cast<std::uint32_t>(flags & ~found->second);
        }
    }
    if (!is_subset(granted, permissions.bits() & Permissions::kGrantable)) {
        return false;
    }
    // Written after the last check, so a refused change leaves the group as it was.
    group_state.participants = new_state.participants;
    group_state.non_participant_permissions = new_state.non_participant_permissions;
    return true;
}

bool State::set_shared_key(const chain::SharedKey& new_key, Permissions permissions) {
    // A key is not overwritten directly: it has to be cleared first, as a group change does. The
    // destinations are compared with the group as already changed by this block.
    if (!(shared_key == chain::SharedKey{}) || !permissions.may_change_shared_key() ||
        !validate_shared_key(new_key, group_state)) {
        return false;
    }
    shared_key = new_key;
    return true;
}

bool State::clear_shared_key(Permissions permissions) {
    if (!permissions.may_change_shared_key()) {
        return false;
    }
    shared_key = chain::SharedKey{};
    return true;
}

bool State::apply_change(const chain::Change& change, const tl::Int256& signer_public_key,
                         std::int32_t mask) {
    if (std::holds_alternative<chain::ChangeNoop>(change.value)) {
        return true;
    }
    if (std::holds_alternative<chain::ChangeSetValue>(change.value)) {
        // The trie itself is not kept; the block's state proof carries its new hash.
        value_set = true;
        return true;
    }
    if (const auto* set_group = std::get_if<chain::ChangeSetGroupState>(&change.value)) {
        group_state_set = true;
        // Permissions are read once before the change and once after it. A signer who joins with
        // this block is judged as a non-participant for the group change and as a participant for
        // clearing the key.
        if (!set_group_state(set_group->group_state,
                             get_permissions(group_state, signer_public_key, mask))) {
            return false;
        }
        return clear_shared_key(get_permissions(group_state, signer_public_key, mask));
    }
    const auto& set_key = std::get<chain::ChangeSetSharedKey>(change.value);
    shared_key_set = true;
    return set_shared_key(set_key.shared_key,
                          get_permissions(group_state, signer_public_key, mask));
}

bool State::apply(const chain::Block& block, bool check_signature, bool keep_own_trie_hash,
                  std::int32_t mask) {
    // A first block is judged against an empty group, whatever this state held before.
    if (block.height == 0) {
        group_state = GroupState{{}, kFirstBlockNonParticipantPermissions};
    }
    tl::Int256 signer;
    if (block.signer_public_key) {
        signer = *block.signer_public_key;
    } else if (!group_state.participants.empty()) {
        // Without a named signer the first participant counts as the signer, taken from the group
        // before this block's changes. An empty group has none, so the block is refused.
        signer = group_state.participants.front().public_key;
    } else {
        return false;
    }
    if (check_signature && !verify_block(block, signer)) {
        return false;
    }
    clear_change_flags();
    for (const chain::Change& change : block.changes) {
        if (!apply_change(change, signer, mask)) {
            return false;
        }
    }
    // Taking over the proof's hash makes the comparison in validate_state succeed. With
    // keep_own_trie_hash the block must match the hash already held.
    if (!keep_own_trie_hash) {
        trie_hash = block.state_proof.trie_hash;
    }
    return validate_state(block.state_proof);
}

bool State::validate_state(const chain::StateProof& proof) const {
    if (proof.trie_hash != trie_hash) {
        return false;
    }
    // A block has to set the group state or a value; one with nothing but no-ops or a shared key
    // is refused.
    if (!group_state_set && !value_set) {
        return false;
    }
    // The proof carries what the changes do not. After a group change it must hold neither group
    // nor key; otherwise it must repeat the current group, and the current key too unless the
    // block set one. A block that just sets a value therefore needs both.
    if (group_state_set) {
        if (proof.group_state || proof.shared_key) {
            return false;
        }
    } else {
        if (!proof.group_state || !(*proof.group_state == group_state)) {
            return false;
        }
        if (shared_key_set ? proof.shared_key.has_value()
                           : (!proof.shared_key || !(*proof.shared_key == shared_key))) {
            return false;
        }
    }
    return validate_group_state(group_state) && validate_shared_key(shared_key, group_state);
}

void State::clear_change_flags() {
    value_set = false;
    shared_key_set = false;
    group_state_set = false;
}

}  // namespace sonorix::e2e
