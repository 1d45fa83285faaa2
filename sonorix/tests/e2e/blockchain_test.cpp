/*
 * Exercises the signed block chain that carries a group's membership and shared key, from an empty
 * chain through building, applying, anchoring and refusing blocks. Some tests build blocks with
 * freshly generated keys. Others replay blocks 0 to 5 of a fixture chain, which must be applied in
 * order because a block names the height and hash it follows. Blockchain works on parsed Block
 * values, while ClientBlockchain takes and returns their encoded bytes. The tests share only the
 * read-only fixture file, and chains are created afresh inside them.
 */
#include "e2e/blockchain.hpp"

#include <gtest/gtest.h>

#include <wrtc/crypto/hash.hpp>
#include <wrtc/crypto/key25519.hpp>

#include "chain_test_util.hpp"
#include "e2e/client_blockchain.hpp"
#include "e2e/message_encryption.hpp"
#include "fixture_file.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e::chain {
namespace {

using FixtureFile = sonorix::testing::E2EFixtureFile;
using sonorix::testing::FixtureSection;
using sonorix::testing::group_changes;
using sonorix::testing::member;
using tl::Bytes;

// Loaded on first use and kept until the process ends, so the section pointers that
// fixture_blocks() hands out stay usable across tests.
const FixtureFile& fixture() {
    static const FixtureFile file("chain_fixture.txt");
    return file;
}

// The boxed form starts with a 4-byte constructor id, followed by the 64-byte signature. Tests
// below that patch raw bytes count their offsets from this layout.
Bytes boxed(const Block& block) {
    tl::TlWriter writer;
    block.store_boxed(writer);
    return writer.result();
}

// Copies exactly 32 bytes, so the input must hold at least that many; anything beyond them is
// ignored.
tl::Int256 to_int256(const Bytes& bytes) {
    tl::Int256 out{};
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return out;
}

// Like member() in the test utilities, but with a real public key, so the participant can also
// sign blocks. Bits 0 and 1 of `flags` become the two permission booleans: 3 sets both, 0 sets
// neither. The version is fixed at 0.
GroupParticipant participant_of(const openssl::Key25519& key, std::int64_t user_id, int flags) {
    return GroupParticipant{user_id, key.public_key_bytes(), (flags & 1) != 0, (flags & 2) != 0, 0};
}

// The empty chain stands at height -1, so the first real block gets height 0. Its hash is all
// zeros, and calc_hash gives the same zeros for the placeholder last block, which is what a first
// block must name as its previous hash.
TEST(Blockchain, EmptyChain) {
    const Blockchain chain = Blockchain::create_empty();
    EXPECT_EQ(chain.height(), -1);
    EXPECT_EQ(chain.hash(), tl::Int256{});
    EXPECT_EQ(chain.state().trie_hash, State::kEmptyTrieHash);
    EXPECT_TRUE(chain.current_group_state().participants.empty());
    EXPECT_EQ(chain.current_group_state().non_participant_permissions, 0);
    EXPECT_EQ(Blockchain::calc_hash(chain.last_block()), tl::Int256{});
}

TEST(Blockchain, FirstOwnBlockIsBuiltSignedAndAccepted) {
    const auto key = openssl::Key25519::generate();
    Blockchain chain = Blockchain::create_empty();
    // The 3 inside participant_of gives user 7 both permissions; the outer 3 is what
    // non-participants may do.
    const GroupState group{{participant_of(key, 7, 3)}, 3};
    const auto block = chain.build_block(group_changes(group), key);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->height, 0);
    EXPECT_EQ(block->previous_block_hash, tl::Int256{});
    EXPECT_EQ(block->flags(), 1);
    EXPECT_EQ(block->signer_public_key, key.public_key_bytes());
    // The proof carries neither group state nor shared key here, because the block's own two
    // changes already set both.
    EXPECT_EQ(block->state_proof.flags(), 0);
    EXPECT_EQ(block->state_proof.trie_hash, State::kEmptyTrieHash);
    EXPECT_TRUE(State::verify_block(*block, key.public_key_bytes()));
    EXPECT_EQ(chain.height(), -1) << "building does not change the chain";

    // The client sees only encoded bytes, so this also covers the round trip through the
    // serializer and parser.
    const Bytes bytes = boxed(*block);
    ClientBlockchain client = ClientBlockchain::create_empty();
    const auto changes = client.try_apply_block(bytes);
    ASSERT_TRUE(changes.has_value());
    // One change sets the group state and the other sets the shared key, as group_changes() lays
    // them out.
    EXPECT_EQ(changes->size(), 2u);
    EXPECT_EQ(client.height(), 0);
    // The block hash is plain SHA-256 over the whole boxed encoding, signature included.
    const Bytes digest = openssl::Sha256::digest(bytes);
    EXPECT_EQ(client.last_block_hash(), to_int256(digest));
    EXPECT_TRUE(client.group_state() == group);
    // shaped_key() addresses one destination per participant, so the sole member, user 7, is the
    // sole destination.
    EXPECT_EQ(client.group_shared_key().destination_user_ids, std::vector<std::int64_t>{7});

    // The same block again no longer has the next height.
    EXPECT_FALSE(client.try_apply_block(bytes));
    // A refused block must leave the chain where it was.
    EXPECT_EQ(client.height(), 0);
}

// Permissions are judged against the state before the block. The outsiders' rights of 3 set by
// block 0 are what let Bob sign block 1, and block 2 takes them away again.
TEST(Blockchain, ParticipantsJoinAndLeaveThroughTheirOwnBlocks) {
    const auto alice = openssl::Key25519::generate();
    const auto bob = openssl::Key25519::generate();
    ClientBlockchain chain = ClientBlockchain::create_empty();
    const auto first =
        chain.build_block(group_changes(GroupState{{participant_of(alice, 1, 3)}, 3}), alice);
    ASSERT_TRUE(first && chain.try_apply_block(*first));

    // Bob, an outsider with the outsiders' rights, adds himself.
    const GroupState both{{participant_of(alice, 1, 3), participant_of(bob, 2, 3)}, 3};
    const auto join = chain.build_block(group_changes(both), bob);
    ASSERT_TRUE(join.has_value());
    // Read before the join is applied, since applying it moves this hash to previous_block_hash().
    const tl::Int256 first_hash = chain.last_block_hash();
    ASSERT_TRUE(chain.try_apply_block(*join));
    EXPECT_EQ(chain.height(), 1);
    EXPECT_EQ(chain.previous_block_hash(), first_hash);

    // Bob cannot grant outsiders more rights than they have.
    EXPECT_FALSE(chain.build_block(
        group_changes(GroupState{{participant_of(alice, 1, 3), participant_of(bob, 2, 3)}, 7}),
        bob));
    // Alice removes Bob and shuts outsiders out.
    const auto leave =
        chain.build_block(group_changes(GroupState{{participant_of(alice, 1, 3)}, 0}), alice);
    ASSERT_TRUE(leave && chain.try_apply_block(*leave));
    EXPECT_EQ(chain.group_state().participants.size(), 1u);
    // Bob, an outsider without rights now, cannot come back.
    EXPECT_FALSE(chain.build_block(group_changes(both), bob));
    // Three blocks were applied, at heights 0, 1 and 2; the two refused builds did not move the
    // chain.
    EXPECT_EQ(chain.height(), 2);
}

// The signature cannot cover itself, so data_to_sign() replaces it with zeros while calc_hash()
// keeps the real bytes. Two copies of a block that differ only in signature therefore have
// different hashes but identical signed bytes.
TEST(Blockchain, BlockHashCoversTheSignatureButSignedBytesDoNot) {
    const auto key = openssl::Key25519::generate();
    auto block = Blockchain::create_empty().build_block(
        group_changes(GroupState{{participant_of(key, 1, 3)}, 0}), key);
    ASSERT_TRUE(block);
    const tl::Int256 hash = Blockchain::calc_hash(*block);
    const Bytes signed_bytes = Blockchain::data_to_sign(*block);
    block->signature[5] ^= 1;
    EXPECT_NE(Blockchain::calc_hash(*block), hash);
    EXPECT_EQ(Blockchain::data_to_sign(*block), signed_bytes);
    // Bytes 0 to 3 are the constructor id, and bytes 4 to 67 are the zeroed 64-byte signature.
    EXPECT_EQ(Bytes(signed_bytes.begin() + 4, signed_bytes.begin() + 68), Bytes(64, 0));
}

// A key without its private half is a caller error and throws, unlike a change the state forbids,
// which yields an empty result.
TEST(Blockchain, BuildingNeedsAPrivateKey) {
    const auto key = openssl::Key25519::generate();
    const auto public_only = openssl::Key25519::from_public_key(key.public_key_bytes());
    EXPECT_ANY_THROW(Blockchain::create_empty().build_block(
        group_changes(GroupState{{participant_of(key, 1, 3)}, 0}), public_only));
}

TEST(Blockchain, BuildRefusesChangesTheStateDoesNotAllow) {
    const auto key = openssl::Key25519::generate();
    // Without a group change or a value the block has nothing acceptable.
    EXPECT_FALSE(Blockchain::create_empty().build_block({Change{}}, key));
    // A first block that leaves its creator out.
    EXPECT_FALSE(Blockchain::create_empty().build_block(
        group_changes(GroupState{{member(9, 0x99, 3)}, 0}), key));
}

// ---- the chain built by the independent reference ----

std::vector<const FixtureSection*> fixture_blocks() {
    // Listed by name to fix the order: a block applies only on top of the one before it.
    std::vector<const FixtureSection*> blocks;
    for (const char* name : {"block 0", "block 1", "block 2", "block 3", "block 4", "block 5"}) {
        blocks.push_back(&fixture().section(name));
    }
    return blocks;
}

// `count` is a number of blocks, not a height: 5 applies blocks 0 to 4 and leaves height 4, so
// block 5 comes next. It must not exceed the six listed blocks. EXPECT is used because the ASSERT
// macros need a function returning void.
ClientBlockchain reference_chain_up_to(std::size_t count) {
    ClientBlockchain chain = ClientBlockchain::create_empty();
    const auto blocks = fixture_blocks();
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(chain.try_apply_block(blocks[i]->bytes("bytes"))) << blocks[i]->name;
    }
    return chain;
}

TEST(Blockchain, AcceptsTheReferenceChain) {
    ClientBlockchain chain = ClientBlockchain::create_empty();
    for (const FixtureSection* section : fixture_blocks()) {
        SCOPED_TRACE(section->name);
        const Bytes bytes = section->bytes("bytes");
        // Our encoding of the parsed block is byte for byte the reference encoding.
        tl::TlReader reader(bytes);
        const Block block = Block::fetch_boxed(reader);
        ASSERT_TRUE(reader.finish());
        EXPECT_EQ(boxed(block), bytes);

        // Taken before applying, to show that the new block links to the old tip. For block 0 this
        // is the zero hash of the empty chain.
        const tl::Int256 previous = chain.last_block_hash();
        ASSERT_TRUE(chain.try_apply_block(bytes));
        EXPECT_EQ(chain.height(), section->number("height"));
        EXPECT_EQ(chain.last_block_hash(), to_int256(section->bytes("hash")));
        EXPECT_EQ(chain.previous_block_hash(), previous);
        EXPECT_EQ(static_cast<long long>(chain.group_state().participants.size()),
                  section->number("participants"));
    }
    EXPECT_EQ(chain.group_state().non_participant_permissions, 0);
    EXPECT_EQ(State::group_state_version(chain.group_state()), 0);
}

TEST(Blockchain, RefusesForbiddenReferenceBlocks) {
    const auto refused = fixture().with_prefix("refused ");
    // Pins the number of cases, so a fixture that lost its sections cannot let the loop pass
    // without testing anything.
    ASSERT_EQ(refused.size(), 7u);
    for (const FixtureSection* section : refused) {
        SCOPED_TRACE(section->name);
        // A new chain for each case keeps one refusal from influencing the next.
        ClientBlockchain chain = reference_chain_up_to(5);
        // Height, hash and group are compared afterwards, because a refusal must not leave a
        // partly applied block behind.
        const tl::Int256 hash = chain.last_block_hash();
        const GroupState group = chain.group_state();
        EXPECT_FALSE(chain.try_apply_block(section->bytes("bytes")));
        EXPECT_EQ(chain.height(), 4);
        EXPECT_EQ(chain.last_block_hash(), hash);
        EXPECT_TRUE(chain.group_state() == group);
        // The honest block at that height still goes in.
        EXPECT_TRUE(chain.try_apply_block(fixture().section("block 5").bytes("bytes")));
    }
}

// Starts from a block that would be accepted at height 5 and spoils one thing at a time. Cases
// made by editing the parsed block keep the old signature, so the test asserts only that they are
// refused, not which check refuses them.
TEST(Blockchain, RefusesTamperedBlocks) {
    const Bytes good = fixture().section("block 5").bytes("bytes");
    tl::TlReader reader(good);
    const Block block = Block::fetch_boxed(reader);
    ASSERT_TRUE(reader.finish());

    struct Tamper {
        const char* name;
        Bytes bytes;
    };
    std::vector<Tamper> cases;
    Bytes bad_signature = good;
    // Skips the 4-byte constructor id, so this flips one bit in byte 10 of the signature.
    bad_signature[4 + 10] ^= 0x20;
    cases.push_back({"signature byte", bad_signature});
    Block previous_bit = block;
    previous_bit.previous_block_hash[31] ^= 1;
    cases.push_back({"previous hash bit", boxed(previous_bit)});
    Block higher = block;
    // Gives height 6 on a chain at height 4, which expects 5.
    higher.height += 1;
    cases.push_back({"height", boxed(higher)});
    Block other_signer = block;
    // A block hash serves as 32 bytes that differ from the real signer's key.
    other_signer.signer_public_key = to_int256(fixture().section("block 0").bytes("hash"));
    cases.push_back({"signer key", boxed(other_signer)});
    Block unsigned_block = block;
    unsigned_block.signer_public_key.reset();
    cases.push_back({"signer key dropped", boxed(unsigned_block)});
    Bytes trailing = good;
    trailing.push_back(0);
    cases.push_back({"trailing byte", trailing});
    cases.push_back({"cut short", Bytes(good.begin(), good.end() - 1)});
    Bytes server_form = good;
    // Changes the first byte of the constructor id, so the bytes no longer start as a boxed block
    // does.
    server_form[0] += 1;
    cases.push_back({"server form", server_form});
    cases.push_back({"empty", Bytes{}});

    for (const Tamper& tamper : cases) {
        SCOPED_TRACE(tamper.name);
        ClientBlockchain chain = reference_chain_up_to(5);
        EXPECT_FALSE(chain.try_apply_block(tamper.bytes));
        EXPECT_EQ(chain.height(), 4);
    }
}

// An anchor starts a chain in the middle, without the earlier blocks. Its signature is not
// verified, so vouching for the block is left to the caller; blocks applied on top get the usual
// checks.
TEST(Blockchain, AnchorsAtAKnownBlockWithoutCheckingItsSignature) {
    const Bytes anchor = fixture().section("block 3").bytes("bytes");
    Bytes forged = anchor;
    // Inverts the first signature byte, right after the constructor id.
    forged[4] ^= 0xff;
    for (const Bytes& bytes : {anchor, forged}) {
        auto chain = ClientBlockchain::create_from_block(bytes);
        ASSERT_TRUE(chain.has_value());
        EXPECT_EQ(chain->height(), 3);
        EXPECT_EQ(chain->group_state().participants.size(), 2u);
    }
    auto chain = ClientBlockchain::create_from_block(anchor);
    EXPECT_EQ(chain->last_block_hash(), to_int256(fixture().section("block 3").bytes("hash")));
    // Block 2 was never loaded here; its hash comes from the previous-hash field inside block 3.
    EXPECT_EQ(chain->previous_block_hash(), to_int256(fixture().section("block 2").bytes("hash")));
    // The next blocks apply on the anchored chain with every check.
    EXPECT_TRUE(chain->try_apply_block(fixture().section("block 4").bytes("bytes")));
    EXPECT_TRUE(chain->try_apply_block(fixture().section("block 5").bytes("bytes")));
    EXPECT_EQ(chain->height(), 5);

    // A value block anchors too: its proof carries the group state and key.
    auto value_anchor =
        ClientBlockchain::create_from_block(fixture().section("block 2").bytes("bytes"));
    ASSERT_TRUE(value_anchor);
    EXPECT_EQ(value_anchor->group_state().participants.size(), 2u);
    EXPECT_EQ(value_anchor->group_shared_key().destination_user_ids.size(), 2u);
    EXPECT_TRUE(value_anchor->try_apply_block(fixture().section("block 3").bytes("bytes")));

    // The whole input must be consumed, for an anchor as for an ordinary block.
    Bytes trailing = anchor;
    trailing.push_back(0);
    EXPECT_FALSE(ClientBlockchain::create_from_block(trailing));
}

TEST(Blockchain, AnchorRefusesNegativeHeightAndInconsistentProof) {
    const Bytes bytes = fixture().section("block 3").bytes("bytes");
    tl::TlReader reader(bytes);
    const Block block = Block::fetch_boxed(reader);
    Block negative = block;
    // -1 is the height of an empty chain, so no real block may claim it.
    negative.height = -1;
    EXPECT_FALSE(Blockchain::create_from_block(negative));
    Block inconsistent = block;
    // Block 3 anchors unmodified; adding a group state to its proof is enough to make it
    // unacceptable.
    inconsistent.state_proof.group_state = GroupState{};
    EXPECT_FALSE(Blockchain::create_from_block(inconsistent));
    Block no_changes = block;
    // A block must carry at least one change, even as an anchor.
    no_changes.changes.clear();
    EXPECT_FALSE(Blockchain::create_from_block(no_changes));
}

TEST(Blockchain, ReferenceGroupKeysUnwrapForEveryParticipant) {
    // The reference records the secret each participant shares with the key's ephemeral key;
    // with it the header and then the group key decrypt.
    for (const FixtureSection* section : fixture_blocks()) {
        // Sections without a recorded raw key have no group key to unwrap.
        if (!section->has("raw_key")) continue;
        SCOPED_TRACE(section->name);
        const Bytes bytes = section->bytes("bytes");
        tl::TlReader reader(bytes);
        const Block block = Block::fetch_boxed(reader);
        // The shared key is expected second, after the group state. Another layout makes at() or
        // std::get throw, which fails the test.
        const auto& key = std::get<ChangeSetSharedKey>(block.changes.at(1).value).shared_key;
        const Bytes encrypted(key.encrypted_shared_key.begin(), key.encrypted_shared_key.end());
        // A 32-byte key takes 16 bytes of message key, 16 of padding and 32 of data, 64 in total.
        ASSERT_EQ(encrypted.size(), 64u);
        for (std::size_t i = 0; i < key.destination_headers.size(); ++i) {
            // Secrets are numbered in destination order, so secret0 opens the first header.
            const Bytes secret = section->bytes("secret" + std::to_string(i));
            const auto header_secret =
                MessageEncryption::decrypt_header(key.destination_headers[i], encrypted, secret);
            ASSERT_TRUE(header_secret);
            EXPECT_EQ(MessageEncryption::decrypt_data(encrypted, *header_secret, {}),
                      section->bytes("raw_key"));
        }
    }
}

// Heights are 32-bit signed. At the maximum, 2147483647, there is no next height, so building
// stops instead of overflowing.
TEST(Blockchain, HeightLimitStopsTheChain) {
    const auto key = openssl::Key25519::generate();
    const GroupState group{{participant_of(key, 1, 3)}, 0};
    // Left unsigned, which is enough because anchoring does not check the signature.
    Block anchor;
    anchor.height = std::numeric_limits<std::int32_t>::max();
    anchor.changes = group_changes(group);
    anchor.state_proof.trie_hash = State::kEmptyTrieHash;
    auto chain = Blockchain::create_from_block(anchor);
    ASSERT_TRUE(chain);
    EXPECT_FALSE(chain->build_block(group_changes(group), key));
    Block next = anchor;
    // The value that 2147483647 + 1 would wrap to. The previous hash is set correctly below, so
    // the link to the anchor gives no reason to refuse.
    next.height = std::numeric_limits<std::int32_t>::min();
    next.previous_block_hash = chain->hash();
    EXPECT_FALSE(chain->try_apply_block(next, false, false));
}

}  // namespace
}  // namespace sonorix::e2e::chain
