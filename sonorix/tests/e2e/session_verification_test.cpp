/*
 * Runs a commit-and-reveal cycle between chain participants and checks when each broadcast is
 * accepted, stored for later or refused. A new main block opens a cycle and queues the verifier's
 * own commit; state 0 collects commits, state 1 collects reveals, and state 2 means the emoji hash
 * is ready. Some tests replay recorded blocks and messages whose final hash is known, others build
 * small groups with fresh keys and sign messages themselves. Nothing counts until a block has been
 * handed over, and own messages count only once they are received back.
 */
#include "e2e/session_verification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <wrtc/crypto/hash.hpp>
#include <wrtc/crypto/key25519.hpp>

#include "chain_test_util.hpp"
#include "e2e/client_blockchain.hpp"
#include "fixture_file.hpp"
#include "tl/tl_reader.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e {
namespace {

using chain::ClientBlockchain;
using chain::GroupBroadcast;
using chain::GroupBroadcastNonceCommit;
using chain::GroupBroadcastNonceReveal;
using chain::GroupParticipant;
using chain::GroupState;
using FixtureFile = sonorix::testing::E2EFixtureFile;
using sonorix::testing::group_changes;
using tl::Bytes;

// The function-local static loads the file on first use and keeps it for the whole run, so
// references into it stay valid between tests.
const FixtureFile& fixture() {
    static const FixtureFile file("chain_fixture.txt");
    return file;
}

const testing::FixtureSection& cycle() {
    return fixture().section("verification");
}

// Replays the recorded blocks from 0 up to and including last_height, so 4 applies five blocks. A
// block that fails is reported by EXPECT_TRUE, because the ASSERT macros cannot be used in a
// function that returns a value; the loop then goes on.
ClientBlockchain reference_chain(int last_height) {
    ClientBlockchain chain = ClientBlockchain::create_empty();
    for (int height = 0; height <= last_height; ++height) {
        EXPECT_TRUE(chain.try_apply_block(
            fixture().section("block " + std::to_string(height)).bytes("bytes")));
    }
    return chain;
}

// The broadcast is decoded first and only then is the reader asked whether the input ended
// properly, so the decoded value may be used only after finish() has succeeded.
std::optional<GroupBroadcast> parse(const Bytes& bytes) {
    tl::TlReader reader(bytes);
    GroupBroadcast broadcast = GroupBroadcast::fetch_boxed(reader);
    if (!reader.finish()) return std::nullopt;
    return broadcast;
}

// The signature covers the boxed message with its signature field cleared. The message is
// therefore serialized twice: once to get the bytes to sign, once more with the signature filled
// in. It is taken by value, so the caller's message stays unsigned and can be signed again with
// another key.
template <class Message>
Bytes signed_message(Message message, const openssl::Key25519& key) {
    message.signature = {};
    tl::TlWriter unsigned_writer;
    message.store_boxed(unsigned_writer);
    message.signature = key.sign(unsigned_writer.result());
    tl::TlWriter writer;
    message.store_boxed(writer);
    return writer.result();
}

// SHA-256 yields 32 bytes, exactly the size of the fixed array the message fields need.
tl::Int256 sha256(const tl::Int256& data) {
    const Bytes digest = openssl::Sha256::digest(data);
    tl::Int256 out{};
    std::copy_n(digest.begin(), 32, out.begin());
    return out;
}

// Builds a verifier with a fresh key and an id outside the recorded group. The cycle can complete
// without its own messages, which is why the recorded messages alone lead to the recorded hash.
SessionVerification outsider_at(const ClientBlockchain& chain) {
    SessionVerification verification(9999, openssl::Key25519::generate());
    verification.on_new_main_block(chain.inner());
    return verification;
}

TEST(SessionVerification, ReachesTheReferenceEmojiHash) {
    const ClientBlockchain chain = reference_chain(4);
    SessionVerification verification = outsider_at(chain);
    EXPECT_EQ(verification.height(), 4);
    const auto own = verification.pull_outbound_messages();
    // The block alone queued this commit; no message had to arrive first, and not being a
    // participant does not prevent it.
    ASSERT_EQ(own.size(), 1u);
    ASSERT_TRUE(parse(own[0]));
    EXPECT_TRUE(std::holds_alternative<GroupBroadcastNonceCommit>(parse(own[0])->value));

    // Refused messages must leave the cycle as it was: the three good commits below still complete
    // it.
    EXPECT_FALSE(verification.receive_inbound_message(cycle().bytes("forged_commit")));
    EXPECT_FALSE(verification.receive_inbound_message(cycle().bytes("foreign_commit")));
    // Reveals before every commit is in are refused.
    EXPECT_FALSE(verification.receive_inbound_message(cycle().bytes("reveal1001")));
    for (const char* commit : {"commit1001", "commit1003", "commit1004"}) {
        EXPECT_TRUE(verification.receive_inbound_message(cycle().bytes(commit))) << commit;
    }
    // All three commits are in by now, so this also shows that a late commit does not disturb
    // state 1.
    EXPECT_FALSE(verification.receive_inbound_message(cycle().bytes("commit1003")))
        << "second commit of one participant";
    EXPECT_EQ(verification.cycle_state(), 1);
    // The own reveal is queued once, right after the completing commit.
    EXPECT_EQ(verification.pull_outbound_messages().size(), 1u);
    // With two of three reveals in, the hash must still be absent, not a partial result.
    for (const char* reveal : {"reveal1004", "reveal1001"}) {
        EXPECT_TRUE(verification.receive_inbound_message(cycle().bytes(reveal))) << reveal;
        EXPECT_FALSE(verification.emoji_hash());
    }
    EXPECT_TRUE(verification.receive_inbound_message(cycle().bytes("reveal1003")));
    EXPECT_EQ(verification.cycle_state(), 2);
    // An empty optional never equals a byte string, so this also proves that the hash exists.
    EXPECT_EQ(verification.emoji_hash(), cycle().bytes("emoji_hash"));
    // The own commit and reveal were pulled earlier, and finishing the cycle publishes nothing
    // more.
    EXPECT_TRUE(verification.pull_outbound_messages().empty());
}

TEST(SessionVerification, HashDoesNotDependOnRevealOrder) {
    const ClientBlockchain chain = reference_chain(4);
    // The names start in sorted order, so next_permutation walks through all 3! = 6 orders before
    // it returns false. Each order gets a fresh verifier, since a finished cycle could not be
    // repeated on the old one.
    std::vector<std::string> reveals{"reveal1001", "reveal1003", "reveal1004"};
    do {
        SessionVerification verification = outsider_at(chain);
        for (const char* commit : {"commit1004", "commit1003", "commit1001"}) {
            verification.receive_inbound_message(cycle().bytes(commit));
        }
        for (const auto& reveal : reveals)
            verification.receive_inbound_message(cycle().bytes(reveal));
        // Return values are ignored above because a refused message would leave the hash empty and
        // fail here.
        EXPECT_EQ(verification.emoji_hash(), cycle().bytes("emoji_hash"));
    } while (std::next_permutation(reveals.begin(), reveals.end()));
}

// Keeps the key next to the verifier built from it, so that a test can put the public key into a
// group and sign messages in this participant's name.
struct Participant {
    std::int64_t user_id;
    openssl::Key25519 key;
    SessionVerification verification;

    Participant(std::int64_t id, openssl::Key25519 k) : user_id(id), key(k), verification(id, k) {}
};

// Relays every published message to every participant, the sender included, in publication
// order, the way the broadcast subchain does.
void relay_until_quiet(std::vector<Participant*> participants) {
    // The log fixes one common order for everybody. The index delivered marks the first entry not
    // handed out yet, so each entry reaches each participant once.
    std::vector<Bytes> log;
    std::size_t delivered = 0;
    // The bound turns endless chatter into a failure. Two participants need three rounds: the
    // first carries the commits, the second the reveals they trigger, and the third finds nothing
    // new and returns.
    for (int round = 0; round < 20; ++round) {
        for (Participant* p : participants) {
            for (Bytes& message : p->verification.pull_outbound_messages())
                log.push_back(std::move(message));
        }
        if (delivered == log.size()) return;
        for (; delivered < log.size(); ++delivered) {
            for (Participant* p : participants) {
                p->verification.receive_inbound_message(log[delivered]);
            }
        }
    }
    FAIL() << "broadcasts did not settle";
}

// Makes a chain of one block that puts all given participants into the group with both flags set
// and no outsider rights. The list must not be empty, because its first entry signs the block.
ClientBlockchain chain_of(const std::vector<Participant*>& participants) {
    GroupState group{{}, 0};
    for (const Participant* p : participants) {
        group.participants.push_back(
            GroupParticipant{p->user_id, p->key.public_key_bytes(), true, true, 0});
    }
    ClientBlockchain chain = ClientBlockchain::create_empty();
    // The signer has to be in the group it creates; a first block that leaves its creator out is
    // refused.
    const auto block = chain.build_block(group_changes(group), participants.front()->key);
    EXPECT_TRUE(block && chain.try_apply_block(*block));
    return chain;
}

TEST(SessionVerification, TwoParticipantsAgreeOnTheEmojiHash) {
    Participant alice(1, openssl::Key25519::generate());
    Participant bob(2, openssl::Key25519::generate());
    const ClientBlockchain chain = chain_of({&alice, &bob});
    // Both need the block before the relay starts, since without one there is no commit to pull
    // and the relay would return at once.
    alice.verification.on_new_main_block(chain.inner());
    bob.verification.on_new_main_block(chain.inner());
    relay_until_quiet({&alice, &bob});

    // Two empty optionals would compare equal, so the presence of a hash has to be settled before
    // the comparison. With fresh keys there is no recorded value to compare against.
    ASSERT_TRUE(alice.verification.emoji_hash());
    EXPECT_EQ(alice.verification.emoji_hash(), bob.verification.emoji_hash());
    // 64 bytes is the length of an HMAC-SHA512 result.
    EXPECT_EQ(alice.verification.emoji_hash()->size(), 64u);
    EXPECT_EQ(bob.verification.cycle_state(), 2);
}

TEST(SessionVerification, AloneTheOwnMessagesCompleteTheCycle) {
    const auto key = openssl::Key25519::generate();
    Participant self(5, key);
    const ClientBlockchain chain = chain_of({&self});
    self.verification.on_new_main_block(chain.inner());
    auto out = self.verification.pull_outbound_messages();
    ASSERT_EQ(out.size(), 1u);
    // Publishing does not count as receiving. Only when its own commit comes back does the single
    // participant reach state 1 and queue its reveal.
    EXPECT_TRUE(self.verification.receive_inbound_message(out[0]));
    EXPECT_EQ(self.verification.cycle_state(), 1);
    out = self.verification.pull_outbound_messages();
    ASSERT_EQ(out.size(), 1u);
    const auto reveal = parse(out[0]);
    ASSERT_TRUE(reveal);
    // This reference points into reveal, which therefore has to stay alive until the expected hash
    // is computed.
    const auto& nonce = std::get<GroupBroadcastNonceReveal>(reveal->value).nonce;
    EXPECT_TRUE(self.verification.receive_inbound_message(out[0]));
    // With a single participant the only nonce goes in as it is, so the expected hash can be
    // computed here without combining several nonces.
    const auto expected = openssl::Hmac::sha512(nonce, chain.last_block_hash());
    EXPECT_EQ(self.verification.emoji_hash(), Bytes(expected.begin(), expected.end()));
}

TEST(SessionVerification, RefusesBadRevealsAndOutsiders) {
    Participant alice(1, openssl::Key25519::generate());
    Participant bob(2, openssl::Key25519::generate());
    const ClientBlockchain chain = chain_of({&alice, &bob});
    alice.verification.on_new_main_block(chain.inner());
    const auto mallory = openssl::Key25519::generate();
    // Bob's verifier is never used here. His messages are built by hand so that the test knows the
    // nonce and can also send a wrong one.
    const tl::Int256 nonce{1, 2, 3};

    GroupBroadcastNonceCommit commit;
    commit.user_id = 2;
    commit.chain_height = chain.height();
    commit.chain_hash = chain.last_block_hash();
    commit.nonce_hash = sha256(nonce);
    // Differs from Bob's commit only in the user id, and 3 is not in the group.
    GroupBroadcastNonceCommit outsider = commit;
    outsider.user_id = 3;
    EXPECT_FALSE(alice.verification.receive_inbound_message(signed_message(outsider, mallory)));
    // Names user 2 but carries another key's signature. The same commit signed by Bob is accepted
    // next, so a refused forgery does not use up his place.
    EXPECT_FALSE(alice.verification.receive_inbound_message(signed_message(commit, mallory)));
    EXPECT_TRUE(alice.verification.receive_inbound_message(signed_message(commit, bob.key)));
    // Alice's own commit has to come back too before both commits are in and reveals are allowed.
    const Bytes own_commit = alice.verification.pull_outbound_messages().at(0);
    EXPECT_TRUE(alice.verification.receive_inbound_message(own_commit));
    EXPECT_EQ(alice.verification.cycle_state(), 1);

    GroupBroadcastNonceReveal reveal;
    reveal.user_id = 2;
    reveal.chain_height = chain.height();
    reveal.chain_hash = chain.last_block_hash();
    // Properly signed, but its SHA-256 is not the nonce_hash Bob committed to. The cycle stays in
    // state 1 and still takes the right nonce later.
    reveal.nonce = tl::Int256{9};
    EXPECT_FALSE(alice.verification.receive_inbound_message(signed_message(reveal, bob.key)))
        << "nonce does not match the commitment";
    EXPECT_EQ(alice.verification.cycle_state(), 1);
    reveal.nonce = nonce;
    EXPECT_FALSE(alice.verification.receive_inbound_message(signed_message(reveal, mallory)));
    EXPECT_TRUE(alice.verification.receive_inbound_message(signed_message(reveal, bob.key)));
    EXPECT_FALSE(alice.verification.receive_inbound_message(signed_message(reveal, bob.key)))
        << "second reveal";
    EXPECT_FALSE(alice.verification.emoji_hash()) << "alice's own reveal is still missing";
}

// Separates messages that cannot be read, which return false, from readable ones for a past
// height, which return true without any effect.
TEST(SessionVerification, MalformedAndOldMessages) {
    const ClientBlockchain chain = reference_chain(4);
    SessionVerification verification = outsider_at(chain);
    Bytes commit = cycle().bytes("commit1001");
    Bytes trailing = commit;
    // One byte too many, one too few, no bytes, and a recorded block in place of a broadcast: each
    // must be refused as a whole.
    trailing.push_back(0);
    EXPECT_FALSE(verification.receive_inbound_message(trailing));
    EXPECT_FALSE(verification.receive_inbound_message(Bytes(commit.begin(), commit.end() - 1)));
    EXPECT_FALSE(verification.receive_inbound_message(Bytes{}));
    EXPECT_FALSE(verification.receive_inbound_message(fixture().section("block 0").bytes("bytes")));
    // A message of an earlier height is accepted and ignored.
    const auto old = parse(commit);
    auto old_commit = std::get<GroupBroadcastNonceCommit>(old->value);
    // The height is changed without signing again, so the old signature no longer fits. Being
    // accepted anyway shows that a past height is dismissed before the signature matters.
    old_commit.chain_height = 3;
    tl::TlWriter writer;
    old_commit.store_boxed(writer);
    EXPECT_TRUE(verification.receive_inbound_message(writer.result()));
    // Ignored means neither counted in the current cycle nor kept for later.
    EXPECT_EQ(verification.cycle_state(), 0);
    EXPECT_EQ(verification.early_broadcast_count(), 0u);
}

TEST(SessionVerification, EarlyBroadcastsWaitForTheirHeight) {
    ClientBlockchain chain = reference_chain(2);
    SessionVerification verification = outsider_at(chain);
    // Height 4 messages arrive at height 2: a reveal first, then the commits.
    for (const char* name :
         {"reveal1001", "commit1001", "commit1003", "foreign_commit", "commit1004"}) {
        // True means stored here, not verified: foreign_commit is taken as well, although it is
        // refused when it arrives at height 4.
        EXPECT_TRUE(verification.receive_inbound_message(cycle().bytes(name))) << name;
    }
    EXPECT_EQ(verification.early_broadcast_count(), 5u);
    EXPECT_EQ(verification.cycle_state(), 0);

    ASSERT_TRUE(chain.try_apply_block(fixture().section("block 3").bytes("bytes")));
    verification.on_new_main_block(chain.inner());
    // Height 3 is still below the messages' height, so the new block neither replays nor drops
    // them.
    EXPECT_EQ(verification.cycle_state(), 0);
    EXPECT_EQ(verification.early_broadcast_count(), 5u);

    ASSERT_TRUE(chain.try_apply_block(fixture().section("block 4").bytes("bytes")));
    verification.on_new_main_block(chain.inner());
    // The replay empties the store completely, including messages that are refused while being
    // replayed.
    EXPECT_EQ(verification.early_broadcast_count(), 0u);
    // The commits counted; the own reveal followed in the same step.
    EXPECT_EQ(verification.cycle_state(), 1);
    // These are the commit and the reveal of height 4. The commits queued at heights 2 and 3 were
    // never pulled, and each new block discarded what was waiting.
    EXPECT_EQ(verification.pull_outbound_messages().size(), 2u);
    // The replayed reveal came in state 0 and was refused; sent again it counts.
    for (const char* name : {"reveal1001", "reveal1003", "reveal1004"}) {
        EXPECT_TRUE(verification.receive_inbound_message(cycle().bytes(name))) << name;
    }
    EXPECT_EQ(verification.emoji_hash(), cycle().bytes("emoji_hash"));
}

// Makes a commit without signature, chain hash or nonce hash. That is enough for the early store,
// which keeps messages before such fields are checked.
Bytes commit_at(std::int32_t height, std::int64_t user_id) {
    GroupBroadcastNonceCommit commit;
    commit.chain_height = height;
    commit.user_id = user_id;
    tl::TlWriter writer;
    commit.store_boxed(writer);
    return writer.result();
}

TEST(SessionVerification, EarlyBroadcastStoreIsBounded) {
    ClientBlockchain chain = reference_chain(2);
    SessionVerification verification = outsider_at(chain);
    const std::int32_t height = chain.height();
    // The distance limit is inclusive: a message exactly that far ahead is kept, one height
    // further is refused.
    EXPECT_TRUE(verification.receive_inbound_message(
        commit_at(height + SessionVerification::kMaxEarlyHeightDistance, 1)));
    EXPECT_FALSE(verification.receive_inbound_message(
        commit_at(height + SessionVerification::kMaxEarlyHeightDistance + 1, 1)));
    // The largest 32-bit height checks that the distance test does not wrap around.
    EXPECT_FALSE(verification.receive_inbound_message(commit_at(0x7fffffff, 1)));
    EXPECT_EQ(verification.early_broadcast_count(), 1u);

    // Per height: a commit and a reveal per participant (two here) and some slack.
    const std::size_t per_height = 2 * 2 + SessionVerification::kMaxEarlyPerHeightSlack;
    std::size_t accepted = 0;
    // The ids differ and mostly lie outside the group, so the room per height is a plain count of
    // messages and not tied to known participants.
    for (std::int64_t i = 0; i < 100; ++i) {
        accepted += verification.receive_inbound_message(commit_at(height + 1, i)) ? 1 : 0;
    }
    EXPECT_EQ(accepted, per_height);

    // Fills the remaining heights below the farthest one, which already holds its single message
    // from the start of the test.
    for (std::int32_t h = height + 2; h < height + SessionVerification::kMaxEarlyHeightDistance;
         ++h) {
        for (std::int64_t i = 0; i < 100; ++i)
            verification.receive_inbound_message(commit_at(h, i));
    }
    // From height 2, heights 3 to 17 are full, which makes 15, and height 18 holds the one extra
    // message.
    EXPECT_EQ(verification.early_broadcast_count(), 1 + 15 * per_height);

    // A chain anchored further up drops everything up to its height.
    auto anchored =
        ClientBlockchain::create_from_block(fixture().section("block 5").bytes("bytes"));
    ASSERT_TRUE(anchored);
    verification.on_new_main_block(anchored->inner());
    // The chain now stands at height 5, so 3, 4 and 5 are gone. Heights 6 to 17 remain full, which
    // makes 12, plus the one message at 18.
    EXPECT_EQ(verification.early_broadcast_count(), 1 + 12 * per_height);
}

TEST(SessionVerification, EarlyBroadcastStoreHasATotalLimit) {
    // In a large group the per-height room exceeds the total.
    const auto creator = openssl::Key25519::generate();
    GroupState group{{GroupParticipant{0, creator.public_key_bytes(), true, true, 0}}, 0};
    for (std::int64_t id = 1; id < 600; ++id) {
        tl::Int256 key{};
        // Two bytes keep the made-up keys distinct, since duplicate keys would make the group
        // invalid: id 599 gives 0x57 and 0x02. One byte would repeat after 256 ids.
        key[0] = static_cast<std::uint8_t>(id);
        key[1] = static_cast<std::uint8_t>(id >> 8);
        group.participants.push_back(GroupParticipant{id, key, false, false, 0});
    }
    ClientBlockchain chain = ClientBlockchain::create_empty();
    const auto block = chain.build_block(group_changes(group), creator);
    ASSERT_TRUE(block && chain.try_apply_block(*block));
    SessionVerification verification = outsider_at(chain);
    std::size_t accepted = 0;
    // With 600 participants one height has room for more than 2 * 600 = 1200 messages, so of these
    // 1100 only the total limit can refuse some. Height 1 is the next one after block 0.
    for (std::int64_t i = 0; i < 1100; ++i) {
        accepted += verification.receive_inbound_message(commit_at(1, i)) ? 1 : 0;
    }
    EXPECT_EQ(accepted, SessionVerification::kMaxEarlyTotal);
    EXPECT_EQ(verification.early_broadcast_count(), SessionVerification::kMaxEarlyTotal);
}

TEST(SessionVerification, NewBlockRestartsAnUnfinishedCycle) {
    ClientBlockchain chain = reference_chain(4);
    SessionVerification verification = outsider_at(chain);
    // Leaves the cycle in state 1 with one of three reveals received.
    for (const char* name : {"commit1001", "commit1003", "commit1004", "reveal1001"}) {
        verification.receive_inbound_message(cycle().bytes(name));
    }
    ASSERT_TRUE(chain.try_apply_block(fixture().section("block 5").bytes("bytes")));
    verification.on_new_main_block(chain.inner());
    EXPECT_EQ(verification.height(), 5);
    EXPECT_EQ(verification.cycle_state(), 0);
    // The commit and reveal of height 4 were still waiting and have been dropped with their cycle.
    EXPECT_EQ(verification.pull_outbound_messages().size(), 1u) << "only the new commit";
    // The finishing reveals of the old height are ignored now.
    EXPECT_TRUE(verification.receive_inbound_message(cycle().bytes("reveal1003")));
    EXPECT_TRUE(verification.receive_inbound_message(cycle().bytes("reveal1004")));
    // Returning true above only meant that the messages were old; they add nothing to the new
    // cycle.
    EXPECT_FALSE(verification.emoji_hash());
}

// Before any block the height is -1, so height 0 counts as early and is stored. A message for -1
// is refused although it equals the current height, because no cycle is open there.
TEST(SessionVerification, NothingCountsBeforeTheFirstBlock) {
    SessionVerification verification(1, openssl::Key25519::generate());
    EXPECT_EQ(verification.height(), -1);
    EXPECT_TRUE(verification.receive_inbound_message(commit_at(0, 1)));
    EXPECT_EQ(verification.early_broadcast_count(), 1u);
    EXPECT_FALSE(verification.receive_inbound_message(commit_at(-1, 1)));
    EXPECT_TRUE(verification.pull_outbound_messages().empty());
}

}  // namespace
}  // namespace sonorix::e2e
