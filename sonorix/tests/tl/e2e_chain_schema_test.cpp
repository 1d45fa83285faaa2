/*
 * Pins the byte layout of the chain records and the input their readers refuse. Small builders
 * make sample records, which go through expect_round_trip for symmetry between writing and reading
 * and through boxed_bytes for comparison with hand-written hex. Symmetry alone would miss a
 * mistake made the same way on both sides, which is why the hex layouts exist. The remaining tests
 * feed altered bytes to fetch_boxed and then ask the reader two separate questions: ok() for a
 * failed read and finish() for input consumed completely.
 */
#include "tl/e2e_chain_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex_util.hpp"
#include "schema_round_trip.hpp"

namespace sonorix::e2e::chain {
namespace {

using sonorix::testing::boxed_bytes;
using sonorix::testing::expect_round_trip;
using sonorix::testing::from_hex;
using ::testing::ElementsAre;

// The array type appears only in the return type, so callers have to name it, as in
// filled<Int256>(0xa1).
template <class Array>
Array filled(std::uint8_t value) {
    Array out;
    out.fill(value);
    return out;
}

std::string repeat_hex(const char* byte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += byte;
    return out;
}

GroupParticipant participant(std::int64_t id, std::uint8_t key, bool add, bool remove,
                             std::int32_t version) {
    return GroupParticipant{id, filled<Int256>(key), add, remove, version};
}

// The ids are chosen to expose narrowing and sign errors: -7 is negative and 1 << 40 does not fit
// in 32 bits. The three participants also carry different permission pairs and versions, including
// a negative version.
GroupState sample_group_state() {
    return GroupState{{participant(1, 0xa1, true, true, 0), participant(-7, 0xa2, false, true, 3),
                       participant(1LL << 40, 0xa3, false, false, -1)},
                      5};
}

SharedKey sample_shared_key() {
    SharedKey key;
    key.ephemeral_public_key = filled<Int256>(0x5e);
    // The explicit length 10 keeps the embedded zero byte; without it the string would end after
    // "enc".
    key.encrypted_shared_key = std::string("enc\0rypted", 10);
    key.destination_user_ids = {1, -7, 1LL << 40};
    // Covers both length encodings: 32 bytes fit the one-byte length, while 300 bytes need the
    // long form that starts with 0xfe.
    key.destination_headers = {Bytes(32, 0x61), Bytes(32, 0x62), Bytes(300, 0x63)};
    return key;
}

// Holds one change of each of four kinds, and a state proof with both optional parts set. The
// signer key is the one optional field left to the caller.
Block sample_block(bool with_signer) {
    Block block;
    block.signature = filled<Int512>(0x51);
    block.previous_block_hash = filled<Int256>(0x9b);
    // The 254-byte value is the shortest that needs the long length form, because 0xfe (254) as a
    // first byte marks that form.
    block.changes = {Change{ChangeNoop{filled<Int256>(0x01)}},
                     Change{ChangeSetValue{Bytes{1, 2, 3}, Bytes(254, 9)}},
                     Change{ChangeSetGroupState{sample_group_state()}},
                     Change{ChangeSetSharedKey{sample_shared_key()}}};
    block.height = 41;
    block.state_proof.trie_hash = filled<Int256>(0x77);
    block.state_proof.group_state = sample_group_state();
    block.state_proof.shared_key = sample_shared_key();
    if (with_signer) block.signer_public_key = filled<Int256>(0xc4);
    return block;
}

// Default-constructed records cover empty strings, empty vectors and absent optionals; the samples
// cover the filled ones. Each call also tries every shorter prefix of the record, so the larger
// samples cost many parses.
TEST(ChainSchema, EveryRecordRoundTrips) {
    expect_round_trip(participant(0x0102030405060708, 0xaa, true, false, 7));
    expect_round_trip(participant(-1, 0, false, false, 0));
    expect_round_trip(GroupState{});
    expect_round_trip(sample_group_state());
    expect_round_trip(SharedKey{});
    expect_round_trip(sample_shared_key());
    expect_round_trip(ChangeNoop{filled<Int256>(0xee)});
    expect_round_trip(ChangeSetValue{});
    expect_round_trip(ChangeSetValue{Bytes{'k'}, Bytes(1000, 'v')});
    expect_round_trip(ChangeSetGroupState{sample_group_state()});
    expect_round_trip(ChangeSetSharedKey{sample_shared_key()});
    // Binding to a member of the returned temporary keeps the whole Block alive for the loop.
    // Going through a function that returns a reference would not give that guarantee before
    // C++23.
    for (const Change& change : sample_block(false).changes) expect_round_trip(change);
    expect_round_trip(StateProof{});
    // With the empty proof above and the sample block's proof below, these two cover all four
    // combinations of the optional parts.
    expect_round_trip(StateProof{filled<Int256>(3), sample_group_state(), std::nullopt});
    expect_round_trip(StateProof{filled<Int256>(3), std::nullopt, sample_shared_key()});
    expect_round_trip(sample_block(false).state_proof);
    expect_round_trip(Block{});
    expect_round_trip(sample_block(false));
    expect_round_trip(sample_block(true));
    const GroupBroadcastNonceCommit commit{filled<Int512>(1), -5, 9, filled<Int256>(2),
                                           filled<Int256>(3)};
    const GroupBroadcastNonceReveal reveal{filled<Int512>(4), 6, -1, filled<Int256>(5),
                                           filled<Int256>(6)};
    expect_round_trip(commit);
    expect_round_trip(reveal);
    expect_round_trip(GroupBroadcast{commit});
    expect_round_trip(GroupBroadcast{reveal});
}

// The 52 bytes are 4 for the type id, 8 for the user id, 32 for the key, 4 for the flags and 4 for
// the version. An id whose bytes all differ shows the little-endian order: 0x0102030405060708 is
// written as 08 07 06 05 04 03 02 01.
TEST(ChainSchema, ParticipantLayout) {
    const Bytes bytes = boxed_bytes(participant(0x0102030405060708, 0xaa, true, false, 7));
    EXPECT_EQ(bytes,
              from_hex("1f97f318 0807060504030201" + repeat_hex("aa", 32) + "01000000 07000000"));
    EXPECT_EQ(bytes.size(), 52u);
    // Adding users is bit 0 and removing users is bit 1, so both give 3 and removal alone gives 2.
    EXPECT_EQ(participant(0, 0, true, true, 0).flags(), 3);
    EXPECT_EQ(participant(0, 0, false, true, 0).flags(), 2);
}

// Unknown flag bits are accepted on reading but dropped, so ffffffff is written back as 3. Such
// input parses completely yet does not reproduce its own bytes.
TEST(ChainSchema, ParticipantKeepsOnlyTheTwoPermissionBits) {
    const Bytes wire =
        from_hex("1f97f318 0100000000000000" + repeat_hex("00", 32) + "ffffffff 00000000");
    tl::TlReader reader(wire);
    const GroupParticipant read = GroupParticipant::fetch_boxed(reader);
    ASSERT_TRUE(reader.finish());
    EXPECT_TRUE(read.may_add_users);
    EXPECT_TRUE(read.may_remove_users);
    const Bytes rewritten = boxed_bytes(read);
    // The flags start at offset 44, after 4 bytes of type id, 8 of user id and 32 of key.
    EXPECT_THAT(Bytes(rewritten.begin() + 44, rewritten.begin() + 48), ElementsAre(3, 0, 0, 0));
}

// Both kinds have the same fixed size: 4 + 64 + 8 + 4 + 32 + 32 = 144. No field has a variable
// length, so a broadcast carries no length prefix or padding.
TEST(ChainSchema, BroadcastsAreAlways144Bytes) {
    const GroupBroadcastNonceCommit commit{filled<Int512>(0x10), 0x0102, 0x0304,
                                           filled<Int256>(0x20), filled<Int256>(0x30)};
    EXPECT_EQ(boxed_bytes(GroupBroadcast{commit}),
              from_hex("e72a51d1" + repeat_hex("10", 64) + "0201000000000000 04030000" +
                       repeat_hex("20", 32) + repeat_hex("30", 32)));
    const GroupBroadcastNonceReveal reveal{filled<Int512>(0x10), 1, 2, filled<Int256>(0x20),
                                           filled<Int256>(0x40)};
    const Bytes reveal_bytes = boxed_bytes(GroupBroadcast{reveal});
    EXPECT_EQ(reveal_bytes.size(), 144u);
    // The GroupBroadcast wrapper writes no id of its own; the first four bytes are those of the
    // kind it holds and are what tells the two kinds apart when reading.
    EXPECT_THAT(Bytes(reveal_bytes.begin(), reveal_bytes.begin() + 4),
                ElementsAre(0xd8, 0xf9, 0xf4, 0x83));
}

// The flags come before the hash: 4 bytes of type id, 4 of flags and 32 of trie hash. Absent
// optionals take no space at all.
TEST(ChainSchema, EmptyStateProofIs40Bytes) {
    EXPECT_EQ(boxed_bytes(StateProof{filled<Int256>(0x44), std::nullopt, std::nullopt}),
              from_hex("e679b6d6 00000000" + repeat_hex("44", 32)));
}

// Two ids follow each other here, first the change's and then the group state's. The bare form
// drops the outer id only, so the nested state is still introduced by 8475dc1d.
TEST(ChainSchema, SetGroupStateChangeNestsTheStateBoxed) {
    const ChangeSetGroupState change{GroupState{{}, 3}};
    EXPECT_EQ(boxed_bytes(Change{change}), from_hex("4671f12c 8475dc1d 00000000 03000000"));
    tl::TlWriter bare;
    change.store(bare);
    EXPECT_EQ(bare.result(), from_hex("8475dc1d 00000000 03000000"));
    // Default fields still take space: 32 zero key bytes, then 4 bytes each for the empty string
    // (length 0 and three bytes of padding) and the two vector counts.
    const ChangeSetSharedKey key_change{};
    EXPECT_EQ(boxed_bytes(key_change),
              from_hex("58217a98 7f7e848a" + repeat_hex("00", 32) + "00000000 00000000 00000000"));
}

// Shows padding to 4 bytes: "abcde" takes 1 length byte, 5 data bytes and 2 zeros, making 8. The
// 2-byte header takes 1 + 2 + 1 = 4. Each vector starts with its count; the user ids then follow
// as plain 8-byte integers.
TEST(ChainSchema, SharedKeyLayout) {
    SharedKey key;
    key.ephemeral_public_key = filled<Int256>(0xe0);
    key.encrypted_shared_key = "abcde";
    key.destination_user_ids = {2};
    key.destination_headers = {Bytes{7, 7}};
    EXPECT_EQ(boxed_bytes(key), from_hex("7f7e848a" + repeat_hex("e0", 32) +
                                         "05 6162636465 0000 01000000 0200000000000000 "
                                         "01000000 02 0707 00"));
}

// Everything between the type id and the optional signer key: signature, flags, previous hash, one
// no-op change, height 5 and an empty state proof. The change and the proof carry their own type
// ids. %FLAGS% has to be replaced before from_hex sees the text, as '%' is not a hex digit.
const std::string kBlockBody = repeat_hex("11", 64) + "%FLAGS%" + repeat_hex("22", 32) +
                               "01000000 1ba4b4de" + repeat_hex("33", 32) + "05000000" +
                               "e679b6d6 00000000" + repeat_hex("44", 32);

// Takes the flags as eight hex digits in wire order, so bit 0 is "01000000". The tail is appended
// as it stands, which lets a test pair flags with a key that does not belong to them.
std::string block_hex(const char* flags, const std::string& tail) {
    std::string body = kBlockBody;
    body.replace(body.find("%FLAGS%"), 7, flags);
    return "b63d9a63" + body + tail;
}

// Has to keep the same values as kBlockBody, because the layout test compares the two byte for
// byte.
Block small_block() {
    Block block;
    block.signature = filled<Int512>(0x11);
    block.previous_block_hash = filled<Int256>(0x22);
    block.changes = {Change{ChangeNoop{filled<Int256>(0x33)}}};
    block.height = 5;
    block.state_proof.trie_hash = filled<Int256>(0x44);
    return block;
}

// The flags follow the signature, but the key they announce comes at the very end of the block.
// The flag value is derived from whether signer_public_key is set, so setting the field is enough
// to change both.
TEST(ChainSchema, BlockLayoutWithAndWithoutSignerKey) {
    Block block = small_block();
    EXPECT_EQ(block.flags(), 0);
    EXPECT_EQ(boxed_bytes(block), from_hex(block_hex("00000000", "")));
    block.signer_public_key = filled<Int256>(0x55);
    EXPECT_EQ(block.flags(), 1);
    EXPECT_EQ(boxed_bytes(block), from_hex(block_hex("01000000", repeat_hex("55", 32))));
}

// Flags 3 still read the signer key, and the unknown bit 1 is gone from flags() afterwards.
TEST(ChainSchema, BlockFlagsHonourOnlyTheSignerBit) {
    const Bytes wire = from_hex(block_hex("03000000", repeat_hex("55", 32)));
    tl::TlReader reader(wire);
    const Block block = Block::fetch_boxed(reader);
    ASSERT_TRUE(reader.finish());
    EXPECT_EQ(block.signer_public_key, filled<Int256>(0x55));
    EXPECT_EQ(block.flags(), 1);
    // Without the bit the 32 key bytes are left over.
    const Bytes unsigned_wire = from_hex(block_hex("02000000", repeat_hex("55", 32)));
    tl::TlReader unsigned_reader(unsigned_wire);
    EXPECT_FALSE(Block::fetch_boxed(unsigned_reader).signer_public_key.has_value());
    // Reading succeeded, so ok() holds; only finish() notices the unread bytes. A caller that
    // checks ok() alone would accept this input.
    EXPECT_TRUE(unsigned_reader.ok());
    EXPECT_FALSE(unsigned_reader.finish());
}

// fcffffff is 0xfffffffc in little-endian order: every bit set except the lowest two. Neither
// optional part is read, so the 40 bytes are consumed completely.
TEST(ChainSchema, StateProofHonoursOnlyItsTwoBits) {
    const Bytes wire = from_hex("e679b6d6 fcffffff" + repeat_hex("44", 32));
    tl::TlReader reader(wire);
    const StateProof proof = StateProof::fetch_boxed(reader);
    EXPECT_TRUE(reader.finish());
    EXPECT_FALSE(proof.group_state || proof.shared_key);
}

// The name becomes part of the generated test's name, so it must be unique and made of letters,
// digits or underscores.
struct RefusedCase {
    const char* name;
    std::string hex;
};

class ChainSchemaRefusedChange : public ::testing::TestWithParam<RefusedCase> {};

// A refused change comes back equal to a default one, so the result alone does not reveal the
// failure; ok() has to be checked. BlockId uses an id that is valid for a block but not for a
// change, and NoopCut stops one byte short of the 32-byte value.
TEST_P(ChainSchemaRefusedChange, FailsTheReader) {
    const Bytes wire = from_hex(GetParam().hex);
    tl::TlReader reader(wire);
    const Change change = Change::fetch_boxed(reader);
    EXPECT_FALSE(reader.ok());
    EXPECT_TRUE(change == Change{});
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ChainSchemaRefusedChange,
    ::testing::Values(RefusedCase{"UnknownId", "01020304" + repeat_hex("00", 32)},
                      RefusedCase{"BlockId", "b63d9a63" + repeat_hex("00", 32)},
                      RefusedCase{"TooShortForId", "1ba4b4"},
                      RefusedCase{"NoopCut", "1ba4b4de" + repeat_hex("00", 31)}),
    [](const auto& info) { return info.param.name; });

// The second input differs from a commit's id in its first byte only and has 140 bytes after it,
// the correct length for a broadcast. That leaves the id as the reason for refusal.
TEST(ChainSchema, BroadcastRefusesOtherIds) {
    for (const Bytes& wire :
         {from_hex(block_hex("00000000", "")), from_hex("e82a51d1" + repeat_hex("00", 140))}) {
        tl::TlReader reader(wire);
        GroupBroadcast::fetch_boxed(reader);
        EXPECT_FALSE(reader.ok());
    }
}

TEST(ChainSchema, ServerFormBlockDoesNotParse) {
    // substr(8) cuts the eight hex digits of the type id, so the body stays well formed and only
    // the id differs from a readable block.
    const Bytes wire = from_hex("b73d9a63" + block_hex("00000000", "").substr(8));
    tl::TlReader reader(wire);
    Block::fetch_boxed(reader);
    EXPECT_FALSE(reader.ok());
}

// The count must not be taken at its word: reading has to stop at the first element that fails.
// After the one real participant, the next four bytes are 07000000, which is not a participant id.
TEST(ChainSchema, VectorCountBeyondInputFails) {
    // A group state claiming four billion participants but holding one.
    const Bytes wire = from_hex("8475dc1d ffffffff 1f97f318 0100000000000000" +
                                repeat_hex("00", 32) + "00000000 00000000 07000000");
    tl::TlReader reader(wire);
    const GroupState state = GroupState::fetch_boxed(reader);
    EXPECT_FALSE(reader.ok());
    // Leaves room for the participant that was read and the one on which reading failed.
    EXPECT_LE(state.participants.size(), 2u);
}

// The second element has the 48 bytes a participant needs after its id (8 + 32 + 4 + 4), so the
// wrong id is what fails and not a lack of input.
TEST(ChainSchema, WrongElementIdInVectorFails) {
    const Bytes wire =
        from_hex("8475dc1d 02000000 1f97f318 0100000000000000" + repeat_hex("00", 32) +
                 "00000000 00000000" + "2f97f318" + repeat_hex("00", 48) + "00000000");
    tl::TlReader reader(wire);
    GroupState::fetch_boxed(reader);
    EXPECT_FALSE(reader.ok());
}

// The default kind matters because a refused change is compared with Change{}; reordering the
// alternatives would alter what a failed read returns.
TEST(ChainSchema, DefaultVariants) {
    EXPECT_TRUE(std::holds_alternative<ChangeNoop>(Change{}.value));
    EXPECT_EQ(std::get<ChangeNoop>(Change{}.value).value, Int256{});
    EXPECT_TRUE(std::holds_alternative<GroupBroadcastNonceCommit>(GroupBroadcast{}.value));
    EXPECT_TRUE(std::get<GroupBroadcastNonceCommit>(GroupBroadcast{}.value) ==
                GroupBroadcastNonceCommit{});
}

// Changes one field at a time and restores the copy from base in between, so each inequality is
// down to a single field.
TEST(ChainSchema, SharedKeyEqualityComparesEveryField) {
    const SharedKey base = sample_shared_key();
    SharedKey other = base;
    EXPECT_TRUE(other == base);
    // Alters only the length of the last header, leaving its first 300 bytes equal.
    other.destination_headers[2].push_back(0);
    EXPECT_FALSE(other == base);
    other = base;
    other.encrypted_shared_key.back() ^= 1;
    EXPECT_FALSE(other == base);
    other = base;
    other.destination_user_ids.pop_back();
    EXPECT_FALSE(other == base);
    other = base;
    other.ephemeral_public_key[31] ^= 1;
    EXPECT_FALSE(other == base);
}

}  // namespace
}  // namespace sonorix::e2e::chain
