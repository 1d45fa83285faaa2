/*
 * Checks the rules by which State accepts or refuses changes to a group, its shared key and its
 * values. The tests climb from single group changes, through lookups and permission bits, to
 * changes made by a signer and finally whole blocks with their state proofs. Starting states are
 * assigned directly to the fields, which bypasses the checks, so each test can begin in the
 * situation it needs. A refused call may still have altered the State, and several tests rely on
 * seeing that.
 */
#include "e2e/state.hpp"

#include <gtest/gtest.h>

#include "chain_test_util.hpp"

namespace sonorix::e2e {
namespace {

using chain::GroupParticipant;
using chain::GroupState;
using sonorix::testing::group_changes;
using sonorix::testing::member;
using sonorix::testing::shaped_key;
using sonorix::testing::test_key;

constexpr std::uint32_t kAdd = Permissions::kAddUsers;
constexpr std::uint32_t kRemove = Permissions::kRemoveUsers;
constexpr std::uint32_t kBoth = kAdd | kRemove;

// The group every case starts from: A may add and remove, B may only add; outsiders may add and
// remove.
GroupState base_group() {
    return GroupState{{member(1, 0xa1, 3), member(2, 0xb2, 1)}, 3};
}

// One row of the table: a signer holding rights proposes next in place of base_group(). The name
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct GroupChangeCase {
    const char* name;
    std::uint32_t rights;
    GroupState next;
    bool allowed;
};

class StateGroupChange : public ::testing::TestWithParam<GroupChangeCase> {};

TEST_P(StateGroupChange, NeedsTheRightsItUses) {
    const auto& c = GetParam();
    State state;
    state.group_state = base_group();
    EXPECT_EQ(state.set_group_state(c.next, Permissions(c.rights)), c.allowed);
    // A refused proposal must leave the old group in place, not a partly changed one.
    EXPECT_TRUE(state.group_state == (c.allowed ? c.next : base_group()));
}

// The default of 3 equals the outsider rights in base_group(), so a case that lists only
// participants does not change those rights by accident.
GroupState with(std::vector<GroupParticipant> participants, std::int32_t outsiders = 3) {
    return GroupState{std::move(participants), outsiders};
}

// Adding needs kAdd, and a new member may get only rights the signer holds: flags 3 exceed kAdd by
// the remove bit. Removing needs kRemove. Changing a member's flags or key needs both, as if the
// member were removed and added again, while order and version cost nothing. Outsider rights may
// be lowered by anyone but not raised, so 3 to 7 fails even with kSetValue. Values outside 0 to 7,
// repeated user ids and repeated keys are refused whatever the rights.
INSTANTIATE_TEST_SUITE_P(
    Table, StateGroupChange,
    ::testing::Values(
        GroupChangeCase{"Unchanged", 0, base_group(), true},
        GroupChangeCase{"ReorderedNeedsNothing", 0, with({member(2, 0xb2, 1), member(1, 0xa1, 3)}),
                        true},
        GroupChangeCase{"VersionIsNotCompared", 0,
                        with({member(1, 0xa1, 3, 7), member(2, 0xb2, 1)}), true},
        GroupChangeCase{"AddPlainWithAdd", kAdd,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 1), member(3, 0xc3, 0)}), true},
        GroupChangeCase{"AddPlainWithoutAdd", kRemove,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 1), member(3, 0xc3, 0)}), false},
        GroupChangeCase{"AddWithAddRightByAddOnly", kAdd,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 1), member(3, 0xc3, 1)}), true},
        GroupChangeCase{"AddWithBothRightsByAddOnly", kAdd,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 1), member(3, 0xc3, 3)}), false},
        GroupChangeCase{"AddWithBothRightsByBoth", kBoth,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 1), member(3, 0xc3, 3)}), true},
        GroupChangeCase{"RemoveWithRemove", kRemove, with({member(1, 0xa1, 3)}), true},
        GroupChangeCase{"RemoveWithoutRemove", kAdd, with({member(1, 0xa1, 3)}), false},
        GroupChangeCase{"RaiseFlagsWithBoth", kBoth, with({member(1, 0xa1, 3), member(2, 0xb2, 3)}),
                        true},
        GroupChangeCase{"RaiseFlagsWithAddOnly", kAdd,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 3)}), false},
        GroupChangeCase{"LowerFlagsWithBoth", kBoth, with({member(1, 0xa1, 3), member(2, 0xb2, 0)}),
                        true},
        GroupChangeCase{"LowerFlagsWithRemoveOnly", kRemove,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 0)}), false},
        GroupChangeCase{"NewKeyForSameUserWithAddOnly", kAdd,
                        with({member(1, 0xa1, 3), member(2, 0xbb, 1)}), false},
        GroupChangeCase{"NewKeyForSameUserWithRemoveOnly", kRemove,
                        with({member(1, 0xa1, 3), member(2, 0xbb, 1)}), false},
        GroupChangeCase{"NewKeyForSameUserWithBoth", kBoth,
                        with({member(1, 0xa1, 3), member(2, 0xbb, 1)}), true},
        GroupChangeCase{"LowerOutsiderRightsNeedsNothing", 0, with(base_group().participants, 0),
                        true},
        GroupChangeCase{"RaiseOutsiderRights", kBoth | Permissions::kSetValue,
                        with(base_group().participants, 7), false},
        GroupChangeCase{"DuplicateUserId", kBoth,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 1), member(2, 0xc3, 0)}), false},
        GroupChangeCase{"DuplicateKey", kBoth,
                        with({member(1, 0xa1, 3), member(2, 0xb2, 1), member(3, 0xb2, 0)}), false},
        GroupChangeCase{"OutsiderRightsOf8", kBoth, with(base_group().participants, 8), false},
        GroupChangeCase{"NegativeOutsiderRights", kBoth, with(base_group().participants, -1),
                        false}),
    [](const auto& info) { return info.param.name; });

TEST(State, OutsiderRightsCannotBeRaisedFromOneToThree) {
    State state;
    state.group_state = GroupState{{}, 1};
    // Going from 1 to 3 adds a bit, and the signer holding that right itself does not help. Going
    // from 7 to 0 only clears bits and needs no right.
    EXPECT_FALSE(state.set_group_state(GroupState{{}, 3}, Permissions(kBoth)));
    state.group_state = GroupState{{}, 7};
    EXPECT_TRUE(state.set_group_state(GroupState{{}, 0}, Permissions(0)));
}

TEST(State, Lookups) {
    // User 5 is listed twice on purpose, which set_group_state would refuse. A lookup by id
    // returns the first entry, with key 1, while a lookup by key still reaches the third.
    const GroupState group{{member(5, 1, 1, 5), member(6, 2, 0, 2), member(5, 3, 3, 9)}, 4};
    EXPECT_EQ(State::find_participant(group, std::int64_t{5})->public_key, test_key(1));
    EXPECT_EQ(State::find_participant(group, test_key(3))->user_id, 5);
    EXPECT_FALSE(State::find_participant(group, std::int64_t{7}));
    EXPECT_FALSE(State::find_participant(group, test_key(9)));
    // The group's version is the smallest among its participants, here 2 out of 5, 2 and 9. An
    // empty group has version 0.
    EXPECT_EQ(State::group_state_version(group), 2);
    EXPECT_EQ(State::group_state_version(GroupState{}), 0);
    // The mask limits whatever the signer has. Key 1 has flags 1, and 1 & 7 = 1; key 3 has 3 & 1 =
    // 1; both also carry the bit 0x40000000, which outsiders do not get. Key 9 is unknown and
    // falls back on the outsider rights: 4 & 7 = 4, but 4 & 3 = 0.
    EXPECT_EQ(State::get_permissions(group, test_key(1), 7).bits(), 0x40000001u);
    EXPECT_EQ(State::get_permissions(group, test_key(9), 7).bits(), 4u);
    EXPECT_EQ(State::get_permissions(group, test_key(3), 1).bits(), 0x40000001u);
    EXPECT_EQ(State::get_permissions(group, test_key(9), 3).bits(), 0u);
}

// Changing the shared key takes the participant bit together with the add or the remove right;
// neither half is enough alone.
TEST(State, PermissionAccessors) {
    EXPECT_FALSE(Permissions(kBoth).may_change_shared_key());
    EXPECT_FALSE(Permissions(Permissions::kParticipant).may_change_shared_key());
    EXPECT_TRUE(Permissions(Permissions::kParticipant | kRemove).may_change_shared_key());
    EXPECT_TRUE(Permissions(Permissions::kParticipant | kAdd).may_change_shared_key());
    EXPECT_TRUE(Permissions(Permissions::kSetValue).may_set_value());
}

TEST(State, SharedKeyShape) {
    const GroupState group{{member(1, 1, 3), member(2, 2, 0), member(3, 3, 0)}, 0};
    // An empty key stands for no key and fits any group. Otherwise the recipients must be exactly
    // the participants, with one header for each.
    EXPECT_TRUE(State::validate_shared_key(chain::SharedKey{}, group));
    EXPECT_TRUE(State::validate_shared_key(shaped_key(group, 1), group));
    EXPECT_TRUE(State::validate_shared_key(shaped_key(GroupState{}, 1), GroupState{}));
    auto duplicate = shaped_key(group, 1);
    // Still three ids for three participants, so comparing counts would not notice that user 3 is
    // left out.
    duplicate.destination_user_ids = {1, 2, 2};
    EXPECT_FALSE(State::validate_shared_key(duplicate, group));
    auto foreign = shaped_key(group, 1);
    // The count is right again, but user 4 is not in the group.
    foreign.destination_user_ids = {1, 2, 4};
    EXPECT_FALSE(State::validate_shared_key(foreign, group));
    auto short_headers = shaped_key(group, 1);
    // Leaves three recipients with two headers.
    short_headers.destination_headers.pop_back();
    EXPECT_FALSE(State::validate_shared_key(short_headers, group));
    auto too_many = shaped_key(
        GroupState{{member(1, 1, 3), member(2, 2, 0), member(3, 3, 0), member(4, 4, 0)}, 0}, 1);
    EXPECT_FALSE(State::validate_shared_key(too_many, group));
}

TEST(State, SharedKeyNeedsAParticipantWithARightAndNoKeyInForce) {
    const GroupState group{{member(1, 1, 3), member(2, 2, 0)}, 7};
    State state;
    state.group_state = group;
    const chain::Change set_key{chain::ChangeSetSharedKey{shaped_key(group, 9)}};
    // An outsider, even one with every outsider right, cannot set the key.
    EXPECT_FALSE(state.apply_change(set_key, test_key(9), 7));
    // A participant without rights cannot either.
    EXPECT_FALSE(state.apply_change(set_key, test_key(2), 7));
    // User 1 is a participant with flags 3 and no key is set yet, so all conditions hold at once.
    EXPECT_TRUE(state.apply_change(set_key, test_key(1), 7));
    EXPECT_TRUE(state.shared_key_set);
    // A key is in force now.
    EXPECT_FALSE(state.apply_change(set_key, test_key(1), 7));
    // A mask without the rights takes them away.
    state.shared_key = {};
    // The key had to be cleared first, or the refusal would come from the key in force and say
    // nothing about the mask.
    EXPECT_FALSE(state.apply_change(set_key, test_key(1), 0));
}

TEST(State, GroupChangeDropsTheKeyAndNeedsTheSignerToStayAbleToChangeIt) {
    State state;
    state.group_state = GroupState{{member(1, 1, 3), member(2, 2, 3)}, 0};
    state.shared_key = shaped_key(state.group_state, 4);
    // User 1 signs and has the right to remove members, so the group change itself is allowed.
    // What fails is that the signer could no longer set the key that the new group needs.
    const GroupState without_signer{{member(2, 2, 3)}, 0};
    EXPECT_FALSE(state.apply_change(chain::Change{chain::ChangeSetGroupState{without_signer}},
                                    test_key(1), 7));
    // The group was already replaced when the call returned false. A failed apply_change does not
    // roll back, so the State has to be discarded afterwards.
    EXPECT_TRUE(state.group_state_set);

    State other;
    other.group_state = GroupState{{member(1, 1, 3), member(2, 2, 3)}, 0};
    other.shared_key = shaped_key(other.group_state, 4);
    const GroupState smaller{{member(1, 1, 3)}, 0};
    EXPECT_TRUE(
        other.apply_change(chain::Change{chain::ChangeSetGroupState{smaller}}, test_key(1), 7));
    // The old key was made for both users, so it cannot stay in force once the group changes.
    EXPECT_TRUE(other.shared_key == chain::SharedKey{});
}

// Builds a block with just the fields these tests need. A proof without a trie hash gets the one
// of the empty trie, which matches a State whose values were never touched; tests that change
// values pass their own hash.
chain::Block block_of(std::vector<chain::Change> changes, std::int32_t height,
                      std::optional<tl::Int256> signer, chain::StateProof proof = {}) {
    chain::Block block;
    block.changes = std::move(changes);
    block.height = height;
    block.signer_public_key = signer;
    if (proof.trie_hash == tl::Int256{}) proof.trie_hash = State::kEmptyTrieHash;
    block.state_proof = std::move(proof);
    return block;
}

TEST(State, FirstBlockCreatorAddsItselfAndSetsAKey) {
    const GroupState group{{member(1, 0x11, 3)}, 3};
    State state;
    // The State starts without participants, and an outsider cannot set a shared key. The change
    // that puts key 0x11 into the group therefore has to take effect before the key change of the
    // same block.
    EXPECT_TRUE(state.apply(block_of(group_changes(group), 0, test_key(0x11)), false, false, 7));
    EXPECT_TRUE(state.group_state == group);
    EXPECT_EQ(state.shared_key.destination_user_ids, std::vector<std::int64_t>{1});
}

TEST(State, FirstBlockThatLeavesItsCreatorOutFails) {
    // Only user 2 with key 0x22 is added, so the signer with key 0x11 is still no participant
    // after its own change.
    const GroupState group{{member(2, 0x22, 3)}, 3};
    State state;
    EXPECT_FALSE(state.apply(block_of(group_changes(group), 0, test_key(0x11)), false, false, 7));
}

TEST(State, BlockWithoutGroupOrValueChangeFails) {
    const GroupState group{{member(1, 0x11, 3)}, 0};
    State state;
    state.group_state = group;
    chain::StateProof proof;
    // The proof repeats the group so that a missing group cannot be the reason for the refusal.
    proof.group_state = group;
    const chain::Block block = block_of(
        {chain::Change{chain::ChangeSetSharedKey{shaped_key(group, 1)}}}, 3, test_key(0x11), proof);
    EXPECT_FALSE(state.apply(block, false, false, 7));
    // The key change itself went through. The block is refused because it holds nothing but a key
    // change, and the State keeps the trace of it.
    EXPECT_TRUE(state.shared_key_set);
}

TEST(State, BlockWithoutSignerKeyNeedsAParticipantToStandIn) {
    State empty;
    // Full outsider rights do not help: without a signer key some participant has to take the
    // signer's place, and this group has none.
    empty.group_state = GroupState{{}, 7};
    EXPECT_FALSE(
        empty.apply(block_of(group_changes(GroupState{{member(1, 0x11, 3)}, 0}), 4, std::nullopt),
                    false, false, 7));
    State state;
    // User 1 has both flags and can stand in, so the same kind of block is accepted.
    state.group_state = GroupState{{member(1, 0x11, 3)}, 0};
    EXPECT_TRUE(
        state.apply(block_of(group_changes(GroupState{{member(1, 0x11, 3), member(2, 0x22, 0)}, 0}),
                             4, std::nullopt),
                    false, false, 7));
}

// A block that changes only values must carry the current group and shared key in its proof, both
// equal to what the State holds.
TEST(State, ValueBlockProofMustRepeatTheState) {
    const GroupState group{{member(1, 0x11, 3)}, 0};
    State state;
    state.group_state = group;
    state.shared_key = shaped_key(group, 3);
    const tl::Int256 new_trie = test_key(0x71);
    const std::vector<chain::Change> changes{chain::Change{chain::ChangeSetValue{{1}, {2}}}};

    struct ProofCase {
        const char* name;
        std::optional<GroupState> group;
        std::optional<chain::SharedKey> key;
        bool accepted;
    };
    GroupState other_group = group;
    // Only a version differs. The table above lets a version change without any right, but the
    // proof is compared in full.
    other_group.participants[0].version = 1;
    for (const ProofCase& c :
         {ProofCase{"equal", group, shaped_key(group, 3), true},
          ProofCase{"no group", std::nullopt, shaped_key(group, 3), false},
          ProofCase{"no key", group, std::nullopt, false},
          ProofCase{"other key", group, shaped_key(group, 4), false},
          ProofCase{"other version", other_group, shaped_key(group, 3), false}}) {
        // Each case works on its own copy, since apply changes the State even when it returns
        // false.
        State copy = state;
        chain::StateProof proof{new_trie, c.group, c.key};
        EXPECT_EQ(copy.apply(block_of(changes, 5, test_key(0x11), proof), false, false, 7),
                  c.accepted)
            << c.name;
        // The new trie hash is taken over from the proof in the refused cases too.
        EXPECT_EQ(copy.trie_hash, new_trie) << c.name;
    }
    // Keeping the own trie hash makes the proof's new hash disagree.
    State keep = state;
    // Block and proof are those of the accepted case "equal", so the third argument alone makes
    // the difference.
    EXPECT_FALSE(keep.apply(block_of(changes, 5, test_key(0x11),
                                     chain::StateProof{new_trie, group, shaped_key(group, 3)}),
                            false, true, 7));
}

TEST(State, GroupChangeProofMustCarryNeitherGroupNorKey) {
    const GroupState group{{member(1, 0x11, 3)}, 3};
    chain::StateProof proof;
    // The same block with an empty proof is accepted in FirstBlockCreatorAddsItselfAndSetsAKey, so
    // the repeated group is what gets this one refused.
    proof.group_state = group;
    State state;
    EXPECT_FALSE(
        state.apply(block_of(group_changes(group), 0, test_key(0x11), proof), false, false, 7));
}

}  // namespace
}  // namespace sonorix::e2e
