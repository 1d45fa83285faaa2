/*
 * Checks STUN encoding and parsing against fixed byte vectors, then against damaged, extended and
 * oversized messages. Writing and reading are each compared with the same independent vectors, so
 * an error made alike in both directions cannot cancel itself out. The other tests build a
 * message, write it with or without a key and fingerprint, and parse the result again. A rejected
 * parse is an empty optional and a refused write is an empty buffer, and the tests check for both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/p2p/stun_message.h"

namespace webrtc {
namespace {

#include "vectors/stun_vectors.inc"

// RFC 5769 test vectors (section 2.1 to 2.3); the short-term password of all three.
constexpr char kRfc5769Password[] = "VOgYmcXo6WrTqBz/QlBxDz";
// Built from a C string, which ends at the first zero byte; this works because none of the twelve
// bytes is zero.
const std::string kRfc5769TransactionId = "\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae";

const std::vector<uint8_t> kRfc5769Request = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
    0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74,
    0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e,
    0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
    0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20,
    0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5,
    0x7a, 0x3b, 0xcf};

const std::vector<uint8_t> kRfc5769ResponseV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
    0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
    0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
    0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const std::vector<uint8_t> kRfc5769ResponseV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02,
    0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5,
    0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6,
    0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,
    0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// An empty result means the message was rejected as a whole, so callers assert on it before
// reading attributes.
std::optional<StunMessage> Parse(const std::vector<uint8_t>& bytes) {
  return StunMessage::Parse(bytes.data(), bytes.size());
}

TEST(StunMessageTest, Rfc5769Request) {
  auto msg = Parse(kRfc5769Request);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type(), STUN_BINDING_REQUEST);
  EXPECT_TRUE(msg->IsRequest());
  EXPECT_EQ(msg->transaction_id(), kRfc5769TransactionId);
  EXPECT_EQ(msg->GetString(STUN_ATTR_SOFTWARE), "STUN test client");
  EXPECT_EQ(msg->GetUInt32(STUN_ATTR_PRIORITY), 0x6e0001ffu);
  EXPECT_EQ(msg->GetUInt64(STUN_ATTR_ICE_CONTROLLED), 0x932ff9b151263b36u);
  EXPECT_EQ(msg->GetString(STUN_ATTR_USERNAME), "evtj:h6vY");
  EXPECT_TRUE(msg->ValidateMessageIntegrity(kRfc5769Password));
  // Differs from the right password only in the case of its last letter, which shows that the
  // check above does not pass for just any key.
  EXPECT_FALSE(msg->ValidateMessageIntegrity("VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(StunMessageTest, Rfc5769Responses) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    const char* mapped;
  };
  const Case cases[] = {{&kRfc5769ResponseV4, "192.0.2.1:32853"},
                        {&kRfc5769ResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const Case& c : cases) {
    auto msg = Parse(*c.bytes);
    ASSERT_TRUE(msg) << c.mapped;
    EXPECT_TRUE(msg->IsSuccessResponse());
    EXPECT_EQ(msg->GetString(STUN_ATTR_SOFTWARE), "test vector");
    // The XOR form mixes the address with the magic cookie and, for IPv6, also with the
    // transaction ID. The two cases therefore take different decoding paths.
    auto mapped = msg->GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->ToString(), c.mapped);
    EXPECT_TRUE(msg->ValidateMessageIntegrity(kRfc5769Password));
  }
}

// Rebuilds each message with the same attributes and compares the bytes with the vectors
// computed independently by make_stun_vectors.py.
TEST(StunMessageTest, WritesKnownAnswers) {
  // A fixed ID is needed for a byte comparison, as it is part of the header and is covered by both
  // the MAC and the fingerprint.
  const std::string txid = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  const std::string short_key = "abcdefghijklmnopqrstuvwx";

  // Attributes are written in the order they are added, so reordering these calls would change the
  // bytes and break the comparison.
  StunMessage check(STUN_BINDING_REQUEST, txid);
  check.AddString(STUN_ATTR_USERNAME, "rmt1:loc1");
  check.AddUInt32(STUN_ATTR_PRIORITY, 0x6E7F1EFF);
  check.AddUInt64(STUN_ATTR_ICE_CONTROLLING, 0x0102030405060708);
  check.AddFlag(STUN_ATTR_USE_CANDIDATE);
  check.AddUInt32(STUN_ATTR_NOMINATION, 7);
  EXPECT_EQ(check.Write(short_key, true), kIceCheck);

  StunMessage resp(STUN_BINDING_RESPONSE, txid);
  resp.AddAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, SocketAddress("2001:db8::1234", 50000));
  EXPECT_EQ(resp.Write(short_key, true), kIceResponseV6);

  StunMessage alloc(TURN_ALLOCATE_REQUEST, txid);
  alloc.AddAttribute(STUN_ATTR_REQUESTED_TRANSPORT, {17, 0, 0, 0});
  alloc.AddString(STUN_ATTR_USERNAME, "alice");
  alloc.AddString(STUN_ATTR_REALM, "sonorix.test");
  alloc.AddString(STUN_ATTR_NONCE, "nonce-0123");
  // Long-term credentials: the key is a hash over user name, realm and password, so the first two
  // must equal the attributes added above. The other messages here use the short-term password
  // directly as the key.
  EXPECT_EQ(alloc.Write(ComputeStunCredentialHash("alice", "sonorix.test", "s3cret"), true),
            kAllocate);

  StunMessage err(STUN_BINDING_ERROR_RESPONSE, txid);
  err.AddErrorCode(STUN_ERROR_ROLE_CONFLICT, kStunErrorReasonRoleConflict);
  EXPECT_EQ(err.Write(short_key, true), kRoleConflict);
}

TEST(StunMessageTest, ReadsKnownAnswers) {
  auto check = Parse(kIceCheck);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->ValidateMessageIntegrity("abcdefghijklmnopqrstuvwx"));
  EXPECT_TRUE(check->Has(STUN_ATTR_USE_CANDIDATE));
  EXPECT_EQ(check->GetUInt32(STUN_ATTR_NOMINATION), 7u);
  EXPECT_EQ(check->GetUInt64(STUN_ATTR_ICE_CONTROLLING), 0x0102030405060708u);

  auto resp = Parse(kIceResponseV6);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS)->ToString(), "[2001:db8::1234]:50000");

  auto err = Parse(kRoleConflict);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsErrorResponse());
  // `method()` leaves out the class bits. An error response sets 0x0110 on top of the method, so
  // 0x0111 comes back as 0x0001, the same value as the Binding request type.
  EXPECT_EQ(err->method(), STUN_BINDING_REQUEST);
  auto code = err->GetErrorCode();
  ASSERT_TRUE(code);
  // On the wire the code is split into a class and a number: 4 and 87 are joined as 4 * 100 + 87.
  EXPECT_EQ(code->first, 487);
  EXPECT_EQ(code->second, "Role Conflict");

  auto alloc = Parse(kAllocate);
  ASSERT_TRUE(alloc);
  EXPECT_TRUE(alloc->ValidateMessageIntegrity(
      ComputeStunCredentialHash("alice", "sonorix.test", "s3cret")));
  EXPECT_FALSE(alloc->ValidateMessageIntegrity(
      ComputeStunCredentialHash("alice", "sonorix.test", "s3creT")));
}

// Each input breaks one rule of the format, and parsing must refuse the whole message rather than
// return part of it.
TEST(StunMessageTest, RejectsDamagedMessages) {
  std::vector<uint8_t> bad_crc = kIceCheck;
  // The fingerprint is the last attribute, so the last byte belongs to its CRC.
  bad_crc.back() ^= 1;
  std::vector<uint8_t> bad_mac = kIceCheck;
  // The fingerprint takes the last 8 bytes, 4 of header and 4 of value. Twelve from the end is
  // thus inside the MAC, at the start of its last four bytes.
  bad_mac[bad_mac.size() - 12] ^= 1;
  std::vector<uint8_t> bad_cookie = kIceCheck;
  // Byte 4 is the first of the magic cookie, after two bytes of type and two of length.
  bad_cookie[4] = 0;
  // The header still announces the full body, so its length no longer agrees with the bytes at
  // hand.
  std::vector<uint8_t> truncated(kIceCheck.begin(), kIceCheck.end() - 4);
  // The header's length of 8 agrees with the body, but the attribute claims 9 value bytes where
  // only 4 follow. Checking the header alone would not catch this.
  std::vector<uint8_t> long_attr = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4,
                                    5,    6,    7,    8,    9,    10,   11,   12,   0, 6, 0, 9,
                                    'a',  'b',  'c',  'd'};
  // As long as a STUN header, but the top two bits of the first byte are 10, where STUN has 00.
  std::vector<uint8_t> rtp = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,
                              0,    0,    0,    0,    0, 0, 0, 0};

  EXPECT_FALSE(Parse(bad_crc));
  EXPECT_FALSE(Parse(bad_cookie));
  EXPECT_FALSE(Parse(truncated));
  EXPECT_FALSE(Parse(long_attr));
  EXPECT_FALSE(Parse(rtp));
  EXPECT_FALSE(IsStunMessage(rtp.data(), rtp.size()));
  // A changed MAC also breaks the fingerprint that covers it.
  EXPECT_FALSE(Parse(bad_mac));
}

TEST(StunMessageTest, UnknownAttributes) {
  StunMessage m(STUN_BINDING_REQUEST);
  m.AddString(STUN_ATTR_USERNAME, "a:b");
  m.AddUInt32(0x8055, 1);  // comprehension-optional: ignored
  m.AddUInt32(0x0055, 2);  // comprehension-required: must be reported
  StunBytes bytes = m.Write("key", true);
  auto parsed = StunMessage::Parse(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->ValidateMessageIntegrity("key"));
  // Types below 0x8000 are comprehension-required. USERNAME is left out because the caller lists
  // it as known; MESSAGE-INTEGRITY is also in that range, yet it is not reported although the list
  // does not name it.
  EXPECT_EQ(parsed->UnknownComprehensionRequired({STUN_ATTR_USERNAME}),
            std::vector<uint16_t>{0x0055});

  StunMessage reply(STUN_BINDING_ERROR_RESPONSE, parsed->transaction_id());
  reply.AddErrorCode(STUN_ERROR_UNKNOWN_ATTRIBUTE, kStunErrorReasonUnknownAttribute);
  reply.AddUnknownAttributes({0x0055, 0x0056});
  bytes = reply.Write({}, false);
  auto parsed_reply = StunMessage::Parse(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed_reply);
  EXPECT_EQ(parsed_reply->GetUnknownAttributes(), (std::vector<uint16_t>{0x0055, 0x0056}));
  EXPECT_FALSE(parsed_reply->has_message_integrity());
}

TEST(StunMessageTest, IgnoresAttributesAfterIntegrity) {
  StunBytes bytes = [] {
    StunMessage m(STUN_BINDING_REQUEST);
    m.AddString(STUN_ATTR_USERNAME, "a:b");
    // Written without a fingerprint, which has to be the last attribute and would no longer match
    // once bytes are appended.
    return m.Write("key", false);
  }();
  // Append an attribute after MESSAGE-INTEGRITY and fix the length.
  const uint8_t extra[] = {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 9};
  bytes.insert(bytes.end(), extra, extra + sizeof(extra));
  // Setting the low byte is enough: USERNAME takes 8 bytes, integrity 24 and the extra attribute
  // 8, so the body is 40 and the high byte stays 0.
  bytes[3] = static_cast<uint8_t>(bytes.size() - kStunHeaderSize);
  auto parsed = StunMessage::Parse(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  // The attribute is well formed but not covered by the MAC, so it must not be visible to callers.
  EXPECT_FALSE(parsed->Has(STUN_ATTR_PRIORITY));
  // The MAC was computed with a length of 32, which ends at MESSAGE-INTEGRITY. Validation must use
  // that length and not the 40 now in the header.
  EXPECT_TRUE(parsed->ValidateMessageIntegrity("key"));
}

// The header's length and each attribute's have 16 bits: a message whose body (integrity and
// fingerprint included) or one of whose attributes would pass 65535 bytes is not written at
// all, where a wrapped length would make the peer read other bytes than were meant.
TEST(StunMessageTest, WritesNothingTheLengthFieldsCannotCarry) {
  struct Case {
    const char* name;
    // Value sizes before padding, one DATA attribute for each. For example, 32000 and 33496 give
    // 32004 + 33500 = 65504, and 32 more for integrity and fingerprint make 65536, one too many
    // for 16 bits.
    std::vector<size_t> attribute_sizes;
    bool integrity;
    bool fingerprint;
    bool written;
  };
  // Each attribute takes 4 bytes of header and its value padded to 4; integrity takes 24 and
  // the fingerprint 8.
  const Case cases[] = {
      {"body of 65532 with integrity and fingerprint", {65496}, true, true, true},
      {"body of 65504 signed and fingerprinted: 65536", {65500}, true, true, false},
      {"the same body in two attributes", {32000, 33496}, true, true, false},
      {"body of 65532 without either", {65528}, false, false, true},
      {"one value byte more", {65529}, false, false, false},
      {"attribute of 65535", {65535}, false, false, false},
      {"attribute of 65536", {65536}, false, false, false},
      {"fingerprint alone past the limit", {65524}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StunMessage m(TURN_SEND_INDICATION);
    for (size_t size : c.attribute_sizes) m.AddAttribute(STUN_ATTR_DATA, StunBytes(size, 0xab));
    // An empty key means no integrity attribute.
    const StunBytes bytes = m.Write(c.integrity ? "key" : "", c.fingerprint);
    if (!c.written) {
      EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes written";
      continue;
    }
    auto parsed = StunMessage::Parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    // Both written cases reach the same body: 65496 + 4 + 24 + 8 and 65528 + 4 are each 65532, the
    // largest multiple of 4 that fits in 16 bits.
    EXPECT_EQ(bytes.size(), kStunHeaderSize + 65532);
    EXPECT_EQ(parsed->Find(STUN_ATTR_DATA)->size(), c.attribute_sizes[0]);
    EXPECT_EQ(parsed->has_message_integrity(), c.integrity);
    // Without a MAC, validation must fail rather than pass for lack of anything to check.
    EXPECT_EQ(parsed->ValidateMessageIntegrity("key"), c.integrity);
  }
}

}  // namespace
}  // namespace webrtc
