/*
 * Checks the encryption that seals group keys and messages, against fixture vectors and by round
 * trips. Data is padded at the front, encrypted under a secret, and prefixed with a 16-byte
 * message key that also depends on the extra data; decryption recomputes and compares it. A
 * separate 32-byte header is encrypted under a secret and the message it belongs to, which is how
 * one sealed message can serve several recipients. Tests with exact expected bytes supply the
 * padding themselves, since encrypt_data() draws it at random.
 */
#include "e2e/message_encryption.hpp"

#include <gtest/gtest.h>

#include "fixture_file.hpp"

namespace sonorix::e2e::chain {
namespace {

using FixtureFile = sonorix::testing::E2EFixtureFile;
using Bytes = tl::Bytes;

// Parsed once on first use; the section pointers returned by with_prefix() rely on it staying
// alive.
const FixtureFile& vectors() {
    static const FixtureFile file("message_encryption_vectors.txt");
    return file;
}

// Turns the fixed-size array into the type the fixture returns, so the two can be compared
// directly.
Bytes to_bytes(const MessageEncryption::LargeId& id) {
    return Bytes(id.begin(), id.end());
}

// Passes input that is already padded, which leaves nothing random and makes the output comparable
// byte for byte. Both directions must also report the same large id.
TEST(MessageEncryption, MatchesIndependentVectors) {
    const auto cases = vectors().with_prefix("data ");
    ASSERT_EQ(cases.size(), 21u);
    for (const auto* c : cases) {
        SCOPED_TRACE(c->name);
        const Bytes secret = c->bytes("secret");
        const Bytes extra = c->bytes("extra");
        MessageEncryption::LargeId large_id{};
        EXPECT_EQ(MessageEncryption::encrypt_data_with_prefix(c->bytes("padded"), secret, extra,
                                                              &large_id),
                  c->bytes("encrypted"));
        EXPECT_EQ(to_bytes(large_id), c->bytes("large_id"));

        // A separate, zeroed variable, so the value from encrypting cannot hide a decryption that
        // fails to set it.
        MessageEncryption::LargeId decrypted_id{};
        const auto data =
            MessageEncryption::decrypt_data(c->bytes("encrypted"), secret, extra, &decrypted_id);
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(*data, c->bytes("data"));
        EXPECT_EQ(to_bytes(decrypted_id), c->bytes("large_id"));
    }
}

TEST(MessageEncryption, PaddingByteOutOfRangeIsRefusedAfterTheKeyCheck) {
    const auto cases = vectors().with_prefix("padding ");
    ASSERT_EQ(cases.size(), 5u);
    for (const auto* c : cases) {
        SCOPED_TRACE(c->name);
        const Bytes encrypted = c->bytes("encrypted");
        // encrypt_data_with_prefix() encrypts the padding as given without judging its length
        // byte; only decryption refuses a bad one.
        EXPECT_EQ(
            MessageEncryption::encrypt_data_with_prefix(c->bytes("padded"), c->bytes("secret"), {}),
            encrypted);
        MessageEncryption::LargeId large_id{};
        const auto data =
            MessageEncryption::decrypt_data(encrypted, c->bytes("secret"), {}, &large_id);
        // The fixture says for each case whether the padding is acceptable, so both sides of the
        // limit are covered.
        EXPECT_EQ(data.has_value(), c->number("decrypts") == 1);
        if (data) {
            EXPECT_EQ(*data, c->bytes("data"));
        }
        // The key matched, so the large id is given out also when the padding is refused.
        EXPECT_EQ(to_bytes(large_id), c->bytes("large_id"));
    }
}

// Header encryption has no random part: the same header, message and secret give the same bytes,
// so it can be checked against fixed vectors.
TEST(MessageEncryption, HeadersMatchIndependentVectors) {
    const auto cases = vectors().with_prefix("header ");
    ASSERT_EQ(cases.size(), 3u);
    for (const auto* c : cases) {
        SCOPED_TRACE(c->name);
        const Bytes message = c->bytes("encrypted_message");
        const auto encrypted =
            MessageEncryption::encrypt_header(c->bytes("header"), message, c->bytes("secret"));
        ASSERT_TRUE(encrypted.has_value());
        EXPECT_EQ(*encrypted, c->bytes("encrypted_header"));
        EXPECT_EQ(MessageEncryption::decrypt_header(*encrypted, message, c->bytes("secret")),
                  c->bytes("header"));
    }
}

// The encrypted size is 16 bytes of message key plus the padded data, where padding is at least 16
// bytes and fills up to a multiple of 16. For 17 bytes, 17 + 16 = 33 rounds up to 48, and the
// message key makes 64.
struct SizeCase {
    std::size_t data_size;
    std::size_t encrypted_size;
};

// Needs no set-up of its own; it only ties the parameter type to the suite.
class MessageEncryptionSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MessageEncryptionSize, PadsTo16To31BytesAndRoundTrips) {
    const Bytes secret(32, 0x5c);
    const Bytes extra{1, 2, 3};
    Bytes data(GetParam().data_size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    MessageEncryption::LargeId large_id{};
    const Bytes encrypted = MessageEncryption::encrypt_data(data, secret, extra, &large_id);
    EXPECT_EQ(encrypted.size(), GetParam().encrypted_size);
    // The message key at the front of the output is the first 16 bytes of the large id.
    EXPECT_TRUE(std::equal(encrypted.begin(), encrypted.begin() + 16, large_id.begin()));
    EXPECT_EQ(MessageEncryption::decrypt_data(encrypted, secret, extra), data);
}

// 0 gives the smallest output and 1 the longest padding, 31 bytes. 15, 16 and 17 straddle a block
// boundary: 16 still fits in 48 bytes, 17 needs 64. For 1000, 24 bytes of padding make 1024, plus
// 16 is 1040.
INSTANTIATE_TEST_SUITE_P(Sizes, MessageEncryptionSize,
                         ::testing::Values(SizeCase{0, 32}, SizeCase{1, 48}, SizeCase{15, 48},
                                           SizeCase{16, 48}, SizeCase{17, 64}, SizeCase{32, 64},
                                           SizeCase{1000, 1040}));

TEST(MessageEncryption, RandomPaddingMakesEveryEncryptionDifferent) {
    const Bytes secret(32, 1);
    const Bytes data{'h', 'i'};
    const Bytes first = MessageEncryption::encrypt_data(data, secret, {});
    const Bytes second = MessageEncryption::encrypt_data(data, secret, {});
    // Comparing the message keys is enough: they depend on the padded data, so different padding
    // shows up there.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
}

TEST(MessageEncryption, AnyChangeIsRefused) {
    const Bytes secret(32, 7);
    const Bytes extra{9, 9};
    const Bytes data(20, 0x42);
    const Bytes encrypted = MessageEncryption::encrypt_data(data, secret, extra);
    // 20 bytes of data get 28 of padding, so with the message key there are 64 positions. The loop
    // covers the message key, the encrypted padding and the data alike.
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
        Bytes tampered = encrypted;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(MessageEncryption::decrypt_data(tampered, secret, extra)) << "byte " << i;
    }
    // The extra data is not sent along but must match exactly; a shorter or longer version fails
    // like a wrong secret.
    EXPECT_FALSE(MessageEncryption::decrypt_data(encrypted, secret, Bytes{9}));
    EXPECT_FALSE(MessageEncryption::decrypt_data(encrypted, secret, Bytes{9, 9, 0}));
    EXPECT_FALSE(MessageEncryption::decrypt_data(encrypted, Bytes(32, 8), extra));
}

TEST(MessageEncryption, MalformedLengthsAreRefused) {
    const Bytes secret(32, 7);
    // 0 and 15 are too short for a message key, 16 has nothing after it, and 17 and 40 leave 1 and
    // 24 bytes, which are not whole 16-byte blocks.
    for (std::size_t size : {0u, 15u, 16u, 17u, 40u}) {
        EXPECT_FALSE(MessageEncryption::decrypt_data(Bytes(size, 0), secret, {})) << size;
    }
}

// A header must be exactly 32 bytes, and the message must be long enough to contain its 16-byte
// message key. The last check shows that 16 bytes are already enough.
TEST(MessageEncryption, HeaderSizesAreChecked) {
    const Bytes secret(32, 3);
    const Bytes message = MessageEncryption::encrypt_data(Bytes{1}, secret, {});
    EXPECT_FALSE(MessageEncryption::encrypt_header(Bytes(31, 0), message, secret));
    EXPECT_FALSE(MessageEncryption::encrypt_header(Bytes(33, 0), message, secret));
    EXPECT_FALSE(MessageEncryption::encrypt_header(Bytes(32, 0), Bytes(15, 0), secret));
    EXPECT_FALSE(MessageEncryption::decrypt_header(Bytes(31, 0), message, secret));
    EXPECT_FALSE(MessageEncryption::decrypt_header(Bytes(32, 0), Bytes(15, 0), secret));
    EXPECT_TRUE(MessageEncryption::encrypt_header(Bytes(32, 0), Bytes(16, 0), secret));
}

TEST(MessageEncryption, HeaderIsBoundToTheMessageKey) {
    const Bytes secret(32, 3);
    const Bytes header(32, 0xab);
    const Bytes message = MessageEncryption::encrypt_data(Bytes{1}, secret, {});
    // Same data and secret as `message`, but random padding gives it another message key.
    const Bytes other = MessageEncryption::encrypt_data(Bytes{1}, secret, {});
    const auto encrypted = MessageEncryption::encrypt_header(header, message, secret);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(MessageEncryption::decrypt_header(*encrypted, message, secret), header);
    // Holds for an empty result as well as for a wrong header; the test does not require
    // decrypt_header() to notice the mismatch itself.
    EXPECT_NE(MessageEncryption::decrypt_header(*encrypted, other, secret), header);
}

TEST(MessageEncryption, Helpers) {
    Bytes out{0xaa};
    // Appends after the existing byte, lowest byte first.
    MessageEncryption::append_int32(out, 0x01020304);
    EXPECT_EQ(out, (Bytes{0xaa, 4, 3, 2, 1}));
    const Bytes a{1, 2, 3, 4};
    const Bytes b{1, 2, 3, 5};
    EXPECT_TRUE(MessageEncryption::const_time_equal(a.data(), a.data(), 4));
    EXPECT_FALSE(MessageEncryption::const_time_equal(a.data(), b.data(), 4));
    // The arrays differ only in their fourth byte, so a length of 3 must not look at it.
    EXPECT_TRUE(MessageEncryption::const_time_equal(a.data(), b.data(), 3));
    std::array<std::uint8_t, 64> value;
    // Each byte holds its own index, so a slice's values show where it was cut: the key is bytes 0
    // to 31 and the IV bytes 32 to 47.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(MessageEncryption::slice_key(value)[31], 31);
    EXPECT_EQ(MessageEncryption::slice_iv(value)[0], 32);
    EXPECT_EQ(MessageEncryption::slice_iv(value)[15], 47);
}

}  // namespace
}  // namespace sonorix::e2e::chain
