// STUN messages (RFC 5389/8489) with the ICE and TURN attributes: parsing, building,
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/net/socket_address.h"

namespace webrtc {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kStunTransactionIdLength = 12;
inline constexpr size_t kStunMessageIntegritySize = 20;

enum StunMessageType : uint16_t {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_INDICATION = 0x0011,
  STUN_BINDING_RESPONSE = 0x0101,
  STUN_BINDING_ERROR_RESPONSE = 0x0111,
  TURN_ALLOCATE_REQUEST = 0x0003,
  TURN_ALLOCATE_RESPONSE = 0x0103,
  TURN_ALLOCATE_ERROR_RESPONSE = 0x0113,
  TURN_REFRESH_REQUEST = 0x0004,
  TURN_REFRESH_RESPONSE = 0x0104,
  TURN_REFRESH_ERROR_RESPONSE = 0x0114,
  TURN_SEND_INDICATION = 0x0016,
  TURN_DATA_INDICATION = 0x0017,
  TURN_CREATE_PERMISSION_REQUEST = 0x0008,
  TURN_CREATE_PERMISSION_RESPONSE = 0x0108,
  TURN_CREATE_PERMISSION_ERROR_RESPONSE = 0x0118,
  TURN_CHANNEL_BIND_REQUEST = 0x0009,
  TURN_CHANNEL_BIND_RESPONSE = 0x0109,
  TURN_CHANNEL_BIND_ERROR_RESPONSE = 0x0119,
};

enum StunAttributeType : uint16_t {
  STUN_ATTR_MAPPED_ADDRESS = 0x0001,
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_ERROR_CODE = 0x0009,
  STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  STUN_ATTR_CHANNEL_NUMBER = 0x000C,
  STUN_ATTR_LIFETIME = 0x000D,
  STUN_ATTR_XOR_PEER_ADDRESS = 0x0012,
  STUN_ATTR_DATA = 0x0013,
  STUN_ATTR_REALM = 0x0014,
  STUN_ATTR_NONCE = 0x0015,
  STUN_ATTR_XOR_RELAYED_ADDRESS = 0x0016,
  STUN_ATTR_REQUESTED_TRANSPORT = 0x0019,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_PRIORITY = 0x0024,
  STUN_ATTR_USE_CANDIDATE = 0x0025,
  STUN_ATTR_SOFTWARE = 0x8022,
  STUN_ATTR_FINGERPRINT = 0x8028,
  STUN_ATTR_ICE_CONTROLLED = 0x8029,
  STUN_ATTR_ICE_CONTROLLING = 0x802A,
  STUN_ATTR_NOMINATION = 0xC001,
};

enum StunErrorCode {
  STUN_ERROR_TRY_ALTERNATE = 300,
  STUN_ERROR_BAD_REQUEST = 400,
  STUN_ERROR_UNAUTHORIZED = 401,
  STUN_ERROR_FORBIDDEN = 403,
  STUN_ERROR_UNKNOWN_ATTRIBUTE = 420,
  STUN_ERROR_ALLOCATION_MISMATCH = 437,
  STUN_ERROR_STALE_NONCE = 438,
  STUN_ERROR_WRONG_CREDENTIALS = 441,
  STUN_ERROR_UNSUPPORTED_PROTOCOL = 442,
  STUN_ERROR_ROLE_CONFLICT = 487,
  STUN_ERROR_SERVER_ERROR = 500,
};

inline constexpr char kStunErrorReasonUnauthorized[] = "Unauthorized";
inline constexpr char kStunErrorReasonBadRequest[] = "Bad Request";
inline constexpr char kStunErrorReasonRoleConflict[] = "Role Conflict";
inline constexpr char kStunErrorReasonUnknownAttribute[] = "Unknown Attribute";

using StunBytes = std::vector<uint8_t>;

struct StunAttribute {
  uint16_t type = 0;
  StunBytes value;
};

class StunMessage {
 public:
  StunMessage() = default;
  // An empty `transaction_id` draws a random one.
  explicit StunMessage(uint16_t type, std::string transaction_id = {});

  uint16_t type() const { return type_; }
  // The method with the class bits cleared (0x0001 for every Binding message).
  uint16_t method() const;
  bool IsRequest() const { return (type_ & 0x0110) == 0x0000; }
  bool IsIndication() const { return (type_ & 0x0110) == 0x0010; }
  bool IsSuccessResponse() const { return (type_ & 0x0110) == 0x0100; }
  bool IsErrorResponse() const { return (type_ & 0x0110) == 0x0110; }
  const std::string& transaction_id() const { return transaction_id_; }
  const std::vector<StunAttribute>& attributes() const { return attributes_; }

  void AddAttribute(uint16_t type, StunBytes value);
  void AddString(uint16_t type, std::string_view value);
  void AddUInt32(uint16_t type, uint32_t value);
  void AddUInt64(uint16_t type, uint64_t value);
  void AddFlag(uint16_t type) { AddAttribute(type, {}); }
  // XOR-obfuscated for the XOR-* types, plain otherwise.
  void AddAddress(uint16_t type, const SocketAddress& address);
  void AddErrorCode(int code, std::string_view reason);
  void AddUnknownAttributes(const std::vector<uint16_t>& types);

  bool Has(uint16_t type) const { return Find(type) != nullptr; }
  const StunBytes* Find(uint16_t type) const;
  std::optional<std::string> GetString(uint16_t type) const;
  std::optional<uint32_t> GetUInt32(uint16_t type) const;
  std::optional<uint64_t> GetUInt64(uint16_t type) const;
  std::optional<SocketAddress> GetAddress(uint16_t type) const;
  // (code, reason) of ERROR-CODE.
  std::optional<std::pair<int, std::string>> GetErrorCode() const;
  std::vector<uint16_t> GetUnknownAttributes() const;
  // Comprehension-required types (below 0x8000) that are not in `known`.
  std::vector<uint16_t> UnknownComprehensionRequired(const std::vector<uint16_t>& known) const;

  // Serializes; a non-empty key adds MESSAGE-INTEGRITY, then FINGERPRINT when asked. Empty when
  // the message cannot be encoded: an attribute or the whole body past the 65535 bytes that the
  // length fields carry.
  StunBytes Write(std::string_view integrity_key, bool fingerprint) const;

  // Parses a whole message. A FINGERPRINT, when present, must be last and correct; attributes
  // after MESSAGE-INTEGRITY other than FINGERPRINT are ignored.
  static std::optional<StunMessage> Parse(const uint8_t* data, size_t size);
  // Checks MESSAGE-INTEGRITY of the parsed bytes with `key`; false when absent.
  bool ValidateMessageIntegrity(std::string_view key) const;
  bool has_message_integrity() const { return integrity_offset_ != 0; }

 private:
  uint16_t type_ = 0;
  std::string transaction_id_;
  std::vector<StunAttribute> attributes_;
  // For parsed messages: the bytes and where MESSAGE-INTEGRITY starts (0 when absent).
  StunBytes raw_;
  size_t integrity_offset_ = 0;
};

// A quick test that a datagram looks like STUN (demultiplexing from DTLS/RTP/TURN channel data).
bool IsStunMessage(const uint8_t* data, size_t size);
// The long-term credential key MD5(username ":" realm ":" password).
std::string ComputeStunCredentialHash(std::string_view username, std::string_view realm,
                                      std::string_view password);
// A random transaction id of 12 bytes.
std::string CreateStunTransactionId();

}  // namespace webrtc
