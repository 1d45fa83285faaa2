/*
 * Checks that encrypted frames open for the right receiver and are refused otherwise, first
 * against stored vectors, then between live sessions. A frame runs: clear prefix, epoch count,
 * epoch hashes, one wrapped secret per epoch, encrypted packet, 64-byte signature, prefix size. A
 * session needs an epoch's hash, key and group through add_shared_key before it can encrypt or
 * decrypt. Sessions remember the next sequence number and the numbers already seen, so the order
 * of calls within a test matters.
 */
#include "e2e/session_encryption.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <wrtc/crypto/key25519.hpp>

#include "e2e/message_encryption.hpp"
#include "fixture_file.hpp"
#include "kit/base/fake_clock.h"

namespace sonorix::e2e {
namespace {

using chain::GroupParticipant;
using chain::GroupState;
using chain::MessageEncryption;
using FixtureFile = sonorix::testing::E2EFixtureFile;
using tl::Bytes;

constexpr std::int64_t kSender = 4242;
constexpr std::int64_t kReceiver = 77;

tl::Int256 int256(const Bytes& bytes) {
    tl::Int256 out{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

tl::Int256 filled(std::uint8_t value) {
    tl::Int256 out;
    out.fill(value);
    return out;
}

GroupParticipant participant(std::int64_t user_id, const tl::Int256& public_key) {
    return {user_id, public_key, true, true, 0};
}

// Reads the lowest byte first, so {0x0a, 0, 0, 0} gives 10. The caller must make sure that four
// bytes exist at offset. The top byte is cast before its shift to keep it out of a signed int's
// sign bit.
std::uint32_t read_u32(const Bytes& data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) | data[offset + 1] << 8 |
           data[offset + 2] << 16 | static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

Bytes u32(std::uint32_t value) {
    Bytes out;
    MessageEncryption::append_int32(out, value);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes slice(const Bytes& data, std::size_t offset, std::size_t size) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Steps by 7 and wraps at 256: seed 1 gives 1, 8, 15 and so on. The sequence repeats only after
// 256 bytes, so a shifted piece shows up in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Two participants who share the epochs they are given.
struct Pair {
    // The keys come before the sessions because members are initialized in declaration order and
    // the sessions are built from them.
    openssl::Key25519 alice_key = openssl::Key25519::generate();
    openssl::Key25519 bob_key = openssl::Key25519::generate();
    SessionEncryption alice{1, alice_key};
    SessionEncryption bob{2, bob_key};

    GroupState group() const {
        return {{participant(1, alice_key.public_key_bytes()),
                 participant(2, bob_key.public_key_bytes())},
                0};
    }
    // The seed byte fills both the hash and the key. The ASSERT macros need a function returning
    // void, and a failure leaves this helper, not the calling test.
    void add_epoch(std::int32_t epoch, std::uint8_t seed) {
        ASSERT_TRUE(alice.add_shared_key(epoch, filled(seed), Bytes(32, seed), group()));
        ASSERT_TRUE(bob.add_shared_key(epoch, filled(seed), Bytes(32, seed), group()));
    }
};

// Runs against recorded frames, one fixture section per parameter. The receiver's key pair can be
// random because the vectors supply the shared epoch keys directly; it only has to match the key
// listed for the receiver in the group.
class KnownFrames : public ::testing::TestWithParam<std::string> {
protected:
    static const FixtureFile& file() {
        static const FixtureFile fixture("frame_encryption_vectors.txt");
        return fixture;
    }
    const testing::FixtureSection& vector() const { return file().section(GetParam()); }

    // A receiver holding the epochs the vector names, in a group with the vector's sender.
    SessionEncryption receiver() const {
        const auto& v = vector();
        SessionEncryption out(kReceiver, receiver_key_);
        const GroupState group{{participant(kSender, int256(v.bytes("sender_public_key"))),
                                participant(kReceiver, receiver_key_.public_key_bytes())},
                               0};
        // A whitespace-separated list of epoch indexes: "0 1" would add hash0 with key0, then
        // hash1 with key1.
        std::istringstream held(v.at("held"));
        int index;
        while (held >> index) {
            const auto i = std::to_string(index);
            // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
            // a value.
            EXPECT_TRUE(
                out.add_shared_key(index, int256(v.bytes("hash" + i)), v.bytes("key" + i), group));
        }
        return out;
    }

    openssl::Key25519 receiver_key_ = openssl::Key25519::generate();
};

TEST_P(KnownFrames, DecryptOnceThenRefuseTheReplay) {
    const auto& v = vector();
    SessionEncryption session = receiver();
    const Bytes encrypted = v.bytes("encrypted");
    const auto frame = session.decrypt(kSender, encrypted);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, v.bytes("frame"));
    EXPECT_FALSE(session.decrypt(kSender, encrypted)) << "replayed frame";
}

// Flips the lowest bit of one byte at a time. Refused copies must not use up the frame's sequence
// number, or the genuine frame at the end would be taken for a replay.
TEST_P(KnownFrames, EveryTamperedByteIsRefusedAndLeavesTheGenuineFrameReadable) {
    const auto& v = vector();
    SessionEncryption session = receiver();
    const Bytes encrypted = v.bytes("encrypted");
    // Every byte but those of the epoch headers the receiver does not use.
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
        Bytes tampered = encrypted;
        tampered[i] ^= 0x01;
        const auto frame = session.decrypt(kSender, tampered);
        if (frame) {
            // Only a header of an epoch the receiver never reads may change unnoticed.
            const std::size_t prefix = static_cast<std::size_t>(v.number("prefix_size"));
            const std::size_t epochs = static_cast<std::size_t>(v.number("epochs"));
            // The wrapped secrets start after the prefix, the count and the hashes. With a prefix
            // of 10 and two epochs that is 10 + 4 + 64 = 78, so byte 80 belongs to epoch index 0
            // and byte 110 to index 1. If held is "1", a change at 80 may pass but one at 110 may
            // not.
            const std::size_t headers = prefix + 4 + 32 * epochs;
            ASSERT_GE(i, headers) << "byte " << i;
            ASSERT_LT(i, headers + 32 * epochs) << "byte " << i;
            ASSERT_NE(v.at("held"), std::to_string((i - headers) / 32)) << "byte " << i;
            // The accepted copy has used up the sequence number. Without a fresh session the later
            // copies would be refused as replays, whatever their tampering.
            session = receiver();
        }
    }
    EXPECT_EQ(session.decrypt(kSender, encrypted), v.bytes("frame"));
}

TEST_P(KnownFrames, WrongSenderOrMissingKeyGivesNothing) {
    const auto& v = vector();
    const Bytes encrypted = v.bytes("encrypted");
    SessionEncryption session = receiver();
    EXPECT_FALSE(session.decrypt(kSender + 1, encrypted)) << "not a participant";
    EXPECT_FALSE(session.decrypt(kReceiver, encrypted)) << "own user id";

    SessionEncryption other_key(kReceiver, openssl::Key25519::generate());
    const GroupState group{{participant(kSender, int256(v.bytes("sender_public_key")))}, 0};
    EXPECT_FALSE(other_key.add_shared_key(0, filled(0), Bytes(32), group))
        << "the own key is not in the group";

    // The sender's key in the group is someone else's: the signature does not verify.
    SessionEncryption wrong_signer(kReceiver, receiver_key_);
    const GroupState forged{{participant(kSender, openssl::Key25519::generate().public_key_bytes()),
                             participant(kReceiver, receiver_key_.public_key_bytes())},
                            0};
    // Adds each epoch of the vector with its right hash and key, so a missing epoch cannot be the
    // reason for the refusal.
    for (std::int32_t i = 0; i < v.number("epochs"); ++i) {
        const auto n = std::to_string(i);
        ASSERT_TRUE(wrong_signer.add_shared_key(i, int256(v.bytes("hash" + n)), v.bytes("key" + n),
                                                forged));
    }
    EXPECT_FALSE(wrong_signer.decrypt(kSender, encrypted));

    // The right hash under a wrong key.
    SessionEncryption wrong_key(kReceiver, receiver_key_);
    const GroupState group2{{participant(kSender, int256(v.bytes("sender_public_key"))),
                             participant(kReceiver, receiver_key_.public_key_bytes())},
                            0};
    for (std::int32_t i = 0; i < v.number("epochs"); ++i) {
        Bytes key = v.bytes("key" + std::to_string(i));
        // One flipped bit is enough: the epoch is still found by its hash, but its key no longer
        // recovers the packet's secret.
        key[5] ^= 0x80;
        ASSERT_TRUE(
            wrong_key.add_shared_key(i, int256(v.bytes("hash" + std::to_string(i))), key, group2));
    }
    EXPECT_FALSE(wrong_key.decrypt(kSender, encrypted));
}

// The parameters double as section names in the fixture file. GoogleTest does not allow spaces in
// parameter names, so "two epochs" is shown as two_epochs.
INSTANTIATE_TEST_SUITE_P(Vectors, KnownFrames,
                         ::testing::Values("one epoch", "two epochs", "second epoch only",
                                           "prefix only", "empty frame", "channel 1023"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(SessionEncryption, OwnFrameHasTheSharedLayout) {
    Pair pair;
    pair.add_epoch(0, 0x11);
    const Bytes frame = pattern(100);
    const auto encrypted = pair.alice.encrypt(0, frame, 10);
    ASSERT_TRUE(encrypted);
    // 10 + 4 + 32 + 32 + 16 + 128 + 64 + 4: 98 plaintext bytes pad to 128.
    ASSERT_EQ(encrypted->size(), 290u);
    EXPECT_EQ(slice(*encrypted, 0, 10), slice(frame, 0, 10));
    // The prefix size, 10, stands at the very end in the clear, where it can be read without
    // knowing where the prefix stops.
    EXPECT_EQ(slice(*encrypted, 286, 4), (Bytes{0x0a, 0, 0, 0}));
    EXPECT_EQ(read_u32(*encrypted, 10), 1u);
    EXPECT_EQ(slice(*encrypted, 14, 32), Bytes(32, 0x11));

    // Unwrap it by hand: the header gives the one-time secret, which opens the packet.
    const Bytes epoch_part = slice(*encrypted, 10, 36);
    const Bytes header = slice(*encrypted, 46, 32);
    const Bytes packet = slice(*encrypted, 78, 16 + 128 + 64);
    const auto secret = MessageEncryption::decrypt_header(header, packet, Bytes(32, 0x11));
    ASSERT_TRUE(secret);
    MessageEncryption::LargeId large_id;
    // The signature is cut off because it is not part of the ciphertext. The extra data repeats
    // the count, the hash and the clear prefix, so these unencrypted parts must match for the
    // packet to open.
    const auto plaintext = MessageEncryption::decrypt_data(
        slice(packet, 0, packet.size() - 64), *secret,
        concat({u32(0x40a6bee9), epoch_part, slice(frame, 0, 10)}), &large_id);
    ASSERT_TRUE(plaintext);
    // The plaintext opens with the channel, 0, and the sequence number, 1, then the 90 bytes after
    // the prefix: 4 + 4 + 90 = 98.
    EXPECT_EQ(*plaintext, concat({u32(0), u32(1), slice(frame, 10, 90)}));
    // The signature covers a constant and the large_id that decrypt_data filled in, not the packet
    // bytes themselves, so verification comes after decryption.
    EXPECT_TRUE(openssl::Key25519::verify(
        pair.alice_key.public_key_bytes(),
        concat({u32(0x1ce56c2d), Bytes(large_id.begin(), large_id.end())}),
        slice(packet, packet.size() - 64, 64)));

    // The next frame on the channel carries sequence number 2.
    const auto second = pair.alice.encrypt(0, frame, 10);
    ASSERT_TRUE(second);
    const Bytes second_packet = slice(*second, 78, 16 + 128 + 64);
    const auto second_secret =
        MessageEncryption::decrypt_header(slice(*second, 46, 32), second_packet, Bytes(32, 0x11));
    const auto second_plain = MessageEncryption::decrypt_data(
        slice(second_packet, 0, second_packet.size() - 64), *second_secret,
        concat({u32(0x40a6bee9), epoch_part, slice(frame, 0, 10)}));
    ASSERT_TRUE(second_plain);
    EXPECT_EQ(read_u32(*second_plain, 4), 2u);
}

TEST(SessionEncryption, FramesTravelBothWaysUnderEveryHeldEpoch) {
    Pair pair;
    pair.add_epoch(3, 0x33);
    pair.add_epoch(4, 0x44);
    for (const std::size_t size : {0u, 1u, 15u, 16u, 1000u, 50000u}) {
        const Bytes frame = pattern(size, static_cast<std::uint8_t>(size));
        const std::size_t prefix = std::min<std::size_t>(size, 5);
        const auto to_bob = pair.alice.encrypt(0, frame, prefix);
        ASSERT_TRUE(to_bob);
        EXPECT_EQ(read_u32(*to_bob, prefix), 2u) << "both epochs listed";
        EXPECT_EQ(pair.bob.decrypt(1, *to_bob), frame);
        const auto to_alice = pair.bob.encrypt(0, frame, prefix);
        ASSERT_TRUE(to_alice);
        EXPECT_EQ(pair.alice.decrypt(2, *to_alice), frame);
    }
}

TEST(SessionEncryption, AFrameIsReadThroughAnyEpochTheReceiverHolds) {
    Pair pair;
    pair.add_epoch(3, 0x33);
    pair.add_epoch(4, 0x44);
    const auto frame = pattern(40);
    const auto encrypted = pair.alice.encrypt(0, frame, 0);
    ASSERT_TRUE(encrypted);
    SessionEncryption late(2, pair.bob_key);
    ASSERT_TRUE(late.add_shared_key(4, filled(0x44), Bytes(32, 0x44), pair.group()));
    EXPECT_EQ(late.decrypt(1, *encrypted), frame);
    SessionEncryption stranger(2, pair.bob_key);
    // The key bytes equal those of epoch 4, but the hash is 0x55 while the frame lists 0x33 and
    // 0x44. Epochs are matched by hash, so the key is not tried.
    ASSERT_TRUE(stranger.add_shared_key(5, filled(0x55), Bytes(32, 0x44), pair.group()));
    EXPECT_FALSE(stranger.decrypt(1, *encrypted)) << "no listed epoch is held";
}

TEST(SessionEncryption, EncryptRefusals) {
    Pair pair;
    EXPECT_FALSE(pair.alice.encrypt(0, pattern(10), 0)) << "no epoch key";
    pair.add_epoch(0, 0x11);
    struct Case {
        const char* name;
        std::int32_t channel;
        std::size_t size;
        std::size_t prefix;
        bool ok;
    };
    // A prefix may be as long as the frame but at most 65535, and a channel runs from 0 to 1023;
    // the cases sit on both sides of these borders.
    const Case cases[] = {
        {"prefix larger than frame", 0, 10, 11, false},
        {"prefix 65536", 0, 70000, 65536, false},
        {"prefix 65535", 0, 70000, 65535, true},
        {"prefix the whole frame", 0, 10, 10, true},
        {"channel 1024", 1024, 10, 0, false},
        {"channel -1", -1, 10, 0, false},
        {"channel 1023", 1023, 10, 0, true},
    };
    for (const auto& c : cases) {
        const Bytes frame = pattern(c.size);
        const auto encrypted = pair.alice.encrypt(c.channel, frame, c.prefix);
        EXPECT_EQ(encrypted.has_value(), c.ok) << c.name;
        if (encrypted) {
            EXPECT_EQ(pair.bob.decrypt(1, *encrypted), frame) << c.name;
        }
    }
}

TEST(SessionEncryption, DecryptRefusesMalformedFrames) {
    Pair pair;
    pair.add_epoch(0, 0x11);
    const auto good = pair.alice.encrypt(0, pattern(50), 4);
    ASSERT_TRUE(good);

    Bytes sixteen_epochs = concat({u32(16), Bytes(64 * 16 + 200, 0)});
    sixteen_epochs.insert(sixteen_epochs.end(), {0, 0, 0, 0});
    Bytes long_prefix = *good;
    // The size field was 04 00 00 00. This makes it 65535, within the allowed range but beyond the
    // end of this frame.
    long_prefix[long_prefix.size() - 4] = 0xff;
    long_prefix[long_prefix.size() - 3] = 0xff;
    Bytes huge_prefix = *good;
    // Setting the third byte gives 65536 + 4 = 65540, over the 65535 limit.
    huge_prefix[huge_prefix.size() - 2] = 0x01;
    Bytes unknown_hash = *good;
    unknown_hash[4 + 4] ^= 0xff;
    // Drops the size field and the last signature byte, so four bytes of the signature now stand
    // where the prefix size is read.
    const Bytes cut(good->begin(), good->end() - 5);

    struct Case {
        const char* name;
        Bytes frame;
    };
    // In the last case a count of 2 asks for 128 bytes of hashes and wrapped secrets, but 70
    // follow.
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", {0, 0, 0}},
        {"sixteen epochs", sixteen_epochs},
        {"prefix size beyond the frame", long_prefix},
        {"prefix size 65536 or more", huge_prefix},
        {"only epoch not held", unknown_hash},
        {"cut", cut},
        {"epoch count beyond the body", concat({u32(2), Bytes(70, 0), u32(0)})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(pair.bob.decrypt(1, c.frame)) << c.name;
    }
    EXPECT_EQ(pair.bob.decrypt(1, *good), pattern(50)) << "still readable after the refusals";
}

TEST(SessionEncryption, ReplayWindowKeepsTheLast1024Numbers) {
    Pair pair;
    pair.add_epoch(0, 0x11);
    std::vector<Bytes> frames;
    for (int n = 1; n <= 2000; ++n) {
        auto encrypted = pair.alice.encrypt(0, pattern(8, static_cast<std::uint8_t>(n)), 0);
        ASSERT_TRUE(encrypted);
        frames.push_back(std::move(*encrypted));
    }
    auto number = [&](int n) -> const Bytes& { return frames[static_cast<std::size_t>(n - 1)]; };
    for (int n = 1; n <= 2000; ++n) {
        // Holds back one number that will fall below the window and one that stays inside. After
        // 2000 the window runs from 2000 - 1023 = 977 to 2000, so 975 is too old, while 1990 can
        // still be accepted once.
        if (n == 975 || n == 1990) continue;
        ASSERT_TRUE(pair.bob.decrypt(1, number(n))) << n;
    }
    EXPECT_FALSE(pair.bob.decrypt(1, number(975))) << "below the window, never seen";
    EXPECT_FALSE(pair.bob.decrypt(1, number(1500))) << "seen";
    EXPECT_FALSE(pair.bob.decrypt(1, number(976 + 1))) << "seen, bottom of the window";
    EXPECT_TRUE(pair.bob.decrypt(1, number(1990))) << "inside the window, not yet seen";
    EXPECT_FALSE(pair.bob.decrypt(1, number(1990))) << "now seen";
}

TEST(SessionEncryption, OutOfOrderFramesInsideTheWindowAreAccepted) {
    Pair pair;
    pair.add_epoch(0, 0x11);
    std::vector<Bytes> frames;
    for (int n = 0; n < 5; ++n) frames.push_back(*pair.alice.encrypt(0, pattern(8), 0));
    // Numbers 1, 3, 5, then the gaps 2 and 4.
    for (const int i : {0, 2, 4, 1, 3}) {
        EXPECT_TRUE(pair.bob.decrypt(1, frames[static_cast<std::size_t>(i)])) << i;
    }
    // A number below the smallest one seen is refused even though it was never seen.
    SessionEncryption late(2, pair.bob_key);
    ASSERT_TRUE(late.add_shared_key(0, filled(0x11), Bytes(32, 0x11), pair.group()));
    EXPECT_TRUE(late.decrypt(1, frames[3]));
    EXPECT_FALSE(late.decrypt(1, frames[2]));
    EXPECT_TRUE(late.decrypt(1, frames[4]));
    // Channels keep their own numbers and windows.
    const auto other_channel = pair.alice.encrypt(7, pattern(8), 0);
    // This is number 1 on channel 7. Bob has already seen number 1 on channel 0, so a window
    // shared between channels would refuse it.
    EXPECT_TRUE(pair.bob.decrypt(1, *other_channel));
}

TEST(SessionEncryption, ForgottenEpochGoesAfterTenSeconds) {
    webrtc::ScopedFakeClock clock;
    clock.AdvanceTime(webrtc::TimeDelta::Seconds(100));
    Pair pair;
    pair.add_epoch(0, 0x11);
    const auto old_frame = pair.alice.encrypt(0, pattern(8), 0);
    // Numbers 1 and 2 both list epoch 0 alone. This one is kept back so that it reaches Bob after
    // the epoch is gone.
    const auto older_frame = pair.alice.encrypt(0, pattern(9), 0);
    pair.alice.forget_shared_key(0, filled(0x11));
    pair.bob.forget_shared_key(0, filled(0x11));
    pair.add_epoch(1, 0x22);

    clock.AdvanceTime(webrtc::TimeDelta::Millis(9999));
    const auto both = pair.alice.encrypt(0, pattern(8), 0);
    ASSERT_TRUE(both);
    EXPECT_EQ(read_u32(*both, 0), 2u) << "the old epoch is still held";
    EXPECT_TRUE(pair.bob.decrypt(1, *old_frame));

    // 9999 + 1 ms reaches the limit exactly, which already counts as expired.
    clock.AdvanceTime(webrtc::TimeDelta::Millis(1));
    const auto late_frame = pair.alice.encrypt(0, pattern(8), 0);
    ASSERT_TRUE(late_frame);
    EXPECT_EQ(read_u32(*late_frame, 0), 1u);
    EXPECT_EQ(slice(*late_frame, 4, 32), Bytes(32, 0x22));
    EXPECT_EQ(pair.alice.epoch_count(), 1u);
    EXPECT_TRUE(pair.bob.decrypt(1, *late_frame));
    // Number 2 arrives after 4 but is unseen and inside the window, so the refusal comes from the
    // missing epoch, not from the replay check.
    EXPECT_FALSE(pair.bob.decrypt(1, *older_frame)) << "its only epoch is forgotten";
    EXPECT_TRUE(pair.bob.decrypt(1, *both)) << "it also lists the epoch still held";
}

TEST(SessionEncryption, MoreThanFifteenEpochsDropTheQueuedOneAtOnce) {
    webrtc::ScopedFakeClock clock;
    Pair pair;
    for (std::int32_t epoch = 0; epoch < 16; ++epoch) {
        pair.add_epoch(epoch, static_cast<std::uint8_t>(epoch + 1));
    }
    EXPECT_EQ(pair.alice.epoch_count(), 16u);
    pair.alice.forget_shared_key(0, filled(1));
    EXPECT_EQ(pair.alice.epoch_count(), 16u) << "queued with a time in the future";
    // The clock has not moved, so the ten seconds are not over. This call drops the queued epoch
    // early because more than 15 are held.
    ASSERT_TRUE(pair.alice.encrypt(0, pattern(8), 0));
    EXPECT_EQ(pair.alice.epoch_count(), 15u);
    EXPECT_FALSE(pair.alice.holds_epoch(0));
}

}  // namespace
}  // namespace sonorix::e2e
