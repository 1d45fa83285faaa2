/*
 * Encodes and decodes STUN messages held as a flat list of typed byte values. The Add methods
 * encode values at once; Write pads them, then appends HMAC and CRC, each computed over the bytes
 * before it. Parse checks framing and CRC and keeps the raw bytes, so ValidateMessageIntegrity can
 * recompute the HMAC once the caller has a key; Parse alone does not verify MESSAGE-INTEGRITY.
 * Getters of fixed-size values check sizes on reading, so a malformed value yields no result
 * instead of failing the parse.
 */
#include "kit/p2p/stun_message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace webrtc {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kAttributeHeaderSize = 4;
constexpr size_t kFingerprintAttributeSize = 8;
constexpr size_t kIntegrityAttributeSize = kAttributeHeaderSize + kStunMessageIntegritySize;
constexpr size_t kMaxStunLength = 0xFFFF;
constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutU16(StunBytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(StunBytes& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}
void SetU16(StunBytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

bool IsXorAddressType(uint16_t type) {
  return type == STUN_ATTR_XOR_MAPPED_ADDRESS || type == STUN_ATTR_XOR_PEER_ADDRESS ||
         type == STUN_ATTR_XOR_RELAYED_ADDRESS;
}

uint32_t StunCrc32(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size))) ^
         kFingerprintXor;
}

void HmacSha1(std::string_view key, const uint8_t* data, size_t size, uint8_t* out) {
  unsigned int len = kStunMessageIntegritySize;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, size, out, &len);
}

// The XOR pad of an address: the cookie, then the transaction id for IPv6.
StunBytes XorPad(const std::string& transaction_id) {
  StunBytes pad;
  PutU32(pad, kStunMagicCookie);
  pad.insert(pad.end(), transaction_id.begin(), transaction_id.end());
  return pad;
}

// The length field holds the unpadded size, while zero bytes fill up to a multiple of four: a
// 5-byte value is announced as 5 and takes 8. Rounding the whole buffer works because the header
// has 20 bytes and each call leaves it aligned.
void AppendAttribute(StunBytes& out, uint16_t type, const StunBytes& value) {
  PutU16(out, type);
  PutU16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.resize((out.size() + 3) & ~size_t{3}, 0);
}

}  // namespace

// An id of any length but 12 is replaced by a random one, not just an empty one, since the header
// has exactly 12 bytes for it.
StunMessage::StunMessage(uint16_t type, std::string transaction_id)
    : type_(type),
      transaction_id_(transaction_id.size() == kStunTransactionIdLength ? std::move(transaction_id)
                                                                        : CreateStunTransactionId()) {}

// Clears the class bits 0x0100 and 0x0010, so a request and its answers compare equal: 0x0113 and
// 0x0003 both give 0x0003.
uint16_t StunMessage::method() const { return type_ & 0x3EEF; }

void StunMessage::AddAttribute(uint16_t type, StunBytes value) {
  attributes_.push_back({type, std::move(value)});
}

void StunMessage::AddString(uint16_t type, std::string_view value) {
  AddAttribute(type, StunBytes(value.begin(), value.end()));
}

void StunMessage::AddUInt32(uint16_t type, uint32_t value) {
  StunBytes v;
  PutU32(v, value);
  AddAttribute(type, std::move(v));
}

void StunMessage::AddUInt64(uint16_t type, uint64_t value) {
  StunBytes v;
  PutU32(v, static_cast<uint32_t>(value >> 32));
  PutU32(v, static_cast<uint32_t>(value));
  AddAttribute(type, std::move(v));
}

// Writes a zero byte, the family, the port and the address. For XOR types the port is masked with
// the upper half of the cookie, so 3478 (0x0D96) becomes 0x2C84. The IPv6 pad includes the
// transaction id, so such a value can be read back only under the same id.
void StunMessage::AddAddress(uint16_t type, const SocketAddress& address) {
  const IPAddress& ip = address.ipaddr();
  StunBytes v{0, ip.family() == AF_INET6 ? kFamilyIPv6 : kFamilyIPv4};
  uint16_t port = address.port();
  StunBytes ip_bytes(ip.bytes(), ip.bytes() + ip.Size());
  if (IsXorAddressType(type)) {
    const StunBytes pad = XorPad(transaction_id_);
    port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    for (size_t i = 0; i < ip_bytes.size(); ++i) ip_bytes[i] ^= pad[i];
  }
  PutU16(v, port);
  v.insert(v.end(), ip_bytes.begin(), ip_bytes.end());
  AddAttribute(type, std::move(v));
}

// The code is split into hundreds and remainder, so 438 is stored as 4 and 38, and GetErrorCode
// joins them again. The hundreds digit has three bits, which limits codes to 799.
void StunMessage::AddErrorCode(int code, std::string_view reason) {
  StunBytes v{0, 0, static_cast<uint8_t>((code / 100) & 0x07), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  AddAttribute(STUN_ATTR_ERROR_CODE, std::move(v));
}

void StunMessage::AddUnknownAttributes(const std::vector<uint16_t>& types) {
  StunBytes v;
  for (uint16_t t : types) PutU16(v, t);
  AddAttribute(STUN_ATTR_UNKNOWN_ATTRIBUTES, std::move(v));
}

// Returns the first attribute of the type, so the getters do not see later duplicates. The pointer
// goes into attributes_ and may dangle after another Add call.
const StunBytes* StunMessage::Find(uint16_t type) const {
  for (const auto& a : attributes_) {
    if (a.type == type) return &a.value;
  }
  return nullptr;
}

std::optional<std::string> StunMessage::GetString(uint16_t type) const {
  const StunBytes* v = Find(type);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

std::optional<uint32_t> StunMessage::GetUInt32(uint16_t type) const {
  const StunBytes* v = Find(type);
  if (!v || v->size() != 4) return std::nullopt;
  return ReadU32(v->data());
}

std::optional<uint64_t> StunMessage::GetUInt64(uint16_t type) const {
  const StunBytes* v = Find(type);
  if (!v || v->size() != 8) return std::nullopt;
  return (uint64_t{ReadU32(v->data())} << 32) | ReadU32(v->data() + 4);
}

std::optional<SocketAddress> StunMessage::GetAddress(uint16_t type) const {
  const StunBytes* v = Find(type);
  if (!v || v->size() < 4) return std::nullopt;
  const uint8_t family = (*v)[1];
  const size_t ip_size = family == kFamilyIPv4 ? 4 : family == kFamilyIPv6 ? 16 : 0;
  // Requires the exact size for the family, which also bounds the copy into the 16-byte buffer and
  // the XOR loop below.
  if (ip_size == 0 || v->size() != 4 + ip_size) return std::nullopt;
  uint16_t port = ReadU16(v->data() + 2);
  uint8_t ip_bytes[16];
  std::memcpy(ip_bytes, v->data() + 4, ip_size);
  if (IsXorAddressType(type)) {
    const StunBytes pad = XorPad(transaction_id_);
    port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    for (size_t i = 0; i < ip_size; ++i) ip_bytes[i] ^= pad[i];
  }
  IPAddress ip;
  if (ip_size == 4) {
    in_addr a;
    std::memcpy(&a, ip_bytes, 4);
    ip = IPAddress(a);
  } else {
    in6_addr a;
    std::memcpy(&a, ip_bytes, 16);
    ip = IPAddress(a);
  }
  return SocketAddress(ip, port);
}

std::optional<std::pair<int, std::string>> StunMessage::GetErrorCode() const {
  const StunBytes* v = Find(STUN_ATTR_ERROR_CODE);
  if (!v || v->size() < 4) return std::nullopt;
  const int code = ((*v)[2] & 0x07) * 100 + (*v)[3];
  return std::make_pair(code, std::string(v->begin() + 4, v->end()));
}

std::vector<uint16_t> StunMessage::GetUnknownAttributes() const {
  std::vector<uint16_t> types;
  const StunBytes* v = Find(STUN_ATTR_UNKNOWN_ATTRIBUTES);
  if (!v) return types;
  for (size_t i = 0; i + 1 < v->size(); i += 2) types.push_back(ReadU16(v->data() + i));
  return types;
}

std::vector<uint16_t> StunMessage::UnknownComprehensionRequired(
    const std::vector<uint16_t>& known) const {
  std::vector<uint16_t> unknown;
  for (const auto& a : attributes_) {
    // MESSAGE-INTEGRITY is left out whether or not the caller lists it, and a type that occurs
    // twice is reported once.
    if (a.type < 0x8000 && a.type != STUN_ATTR_MESSAGE_INTEGRITY &&
        std::find(known.begin(), known.end(), a.type) == known.end() &&
        std::find(unknown.begin(), unknown.end(), a.type) == unknown.end()) {
      unknown.push_back(a.type);
    }
  }
  return unknown;
}

StunBytes StunMessage::Write(std::string_view integrity_key, bool fingerprint) const {
  // The message's and each attribute's length fields have 16 bits: a length that wrapped would
  // make the peer read other bytes than were meant, so what does not fit is not written.
  size_t body = (integrity_key.empty() ? 0 : kIntegrityAttributeSize) +
                (fingerprint ? kFingerprintAttributeSize : 0);
  for (const auto& a : attributes_) {
    // Stored integrity and fingerprint attributes, for example from a parsed message, would not
    // match the new bytes, so Write appends its own when asked. The writing loop must skip the
    // same types, or body would not match the output.
    if (a.type == STUN_ATTR_MESSAGE_INTEGRITY || a.type == STUN_ATTR_FINGERPRINT) continue;
    if (a.value.size() > kMaxStunLength) return {};
    body += kAttributeHeaderSize + ((a.value.size() + 3) & ~size_t{3});
  }
  if (body > kMaxStunLength) return {};
  StunBytes out;
  out.reserve(kStunHeaderSize + body);
  PutU16(out, type_);
  PutU16(out, 0);
  PutU32(out, kStunMagicCookie);
  out.insert(out.end(), transaction_id_.begin(), transaction_id_.end());
  for (const auto& a : attributes_) {
    if (a.type == STUN_ATTR_MESSAGE_INTEGRITY || a.type == STUN_ATTR_FINGERPRINT) continue;
    AppendAttribute(out, a.type, a.value);
  }
  if (!integrity_key.empty()) {
    // The length covers the integrity attribute itself while the HMAC is computed.
    SetU16(out, 2, static_cast<uint16_t>(out.size() + kIntegrityAttributeSize - kStunHeaderSize));
    uint8_t mac[kStunMessageIntegritySize];
    // With no other attributes the length is 24 here, although the final header says 32 when a
    // fingerprint follows; ValidateMessageIntegrity rebuilds the same 24.
    HmacSha1(integrity_key, out.data(), out.size(), mac);
    AppendAttribute(out, STUN_ATTR_MESSAGE_INTEGRITY, StunBytes(mac, mac + sizeof(mac)));
  }
  // Must come after the integrity attribute, because Parse accepts a fingerprint only at the very
  // end. The length is set before the CRC is taken, as the CRC covers the header too.
  if (fingerprint) {
    SetU16(out, 2, static_cast<uint16_t>(out.size() + kFingerprintAttributeSize - kStunHeaderSize));
    StunBytes crc;
    PutU32(crc, StunCrc32(out.data(), out.size()));
    AppendAttribute(out, STUN_ATTR_FINGERPRINT, crc);
  }
  // Needed when neither trailer was added, as the length is still 0 then; otherwise it writes the
  // same value again.
  SetU16(out, 2, static_cast<uint16_t>(out.size() - kStunHeaderSize));
  return out;
}

std::optional<StunMessage> StunMessage::Parse(const uint8_t* data, size_t size) {
  if (!IsStunMessage(data, size)) return std::nullopt;
  StunMessage msg;
  msg.type_ = ReadU16(data);
  msg.transaction_id_.assign(reinterpret_cast<const char*>(data + 8), kStunTransactionIdLength);
  size_t pos = kStunHeaderSize;
  while (pos < size) {
    if (size - pos < kAttributeHeaderSize) return std::nullopt;
    const uint16_t type = ReadU16(data + pos);
    const size_t length = ReadU16(data + pos + 2);
    const size_t padded = (length + 3) & ~size_t{3};
    // At least 4 bytes remain here, so the subtraction cannot wrap; comparing with the padded
    // length also keeps pos from passing size.
    if (size - pos - kAttributeHeaderSize < padded) return std::nullopt;
    const uint8_t* value = data + pos + kAttributeHeaderSize;
    // Taken before this attribute is handled, so the first MESSAGE-INTEGRITY is itself still
    // stored. Zero can mean absent because attributes start at offset 20.
    const bool after_integrity = msg.integrity_offset_ != 0;
    if (type == STUN_ATTR_FINGERPRINT) {
      // The CRC covers the bytes before this attribute, with a header length that already counts
      // the fingerprint, as in Write. Nothing may follow, since the CRC would not cover it.
      if (length != 4 || pos + kFingerprintAttributeSize != size ||
          ReadU32(value) != StunCrc32(data, pos)) {
        return std::nullopt;
      }
    } else if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
      if (length != kStunMessageIntegritySize) return std::nullopt;
      if (!after_integrity) msg.integrity_offset_ = pos;
    }
    if (!after_integrity || type == STUN_ATTR_FINGERPRINT) {
      msg.attributes_.push_back({type, StunBytes(value, value + length)});
    }
    pos += kAttributeHeaderSize + padded;
  }
  msg.raw_.assign(data, data + size);
  return msg;
}

// Recomputes the HMAC over the bytes before the attribute, on a copy whose header length ends at
// that attribute, as Write had it. A fingerprint that follows therefore does not disturb the
// result. The comparison takes constant time, so its duration does not tell how many bytes
// matched.
bool StunMessage::ValidateMessageIntegrity(std::string_view key) const {
  if (integrity_offset_ == 0) return false;
  StunBytes covered(raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(integrity_offset_));
  SetU16(covered, 2,
         static_cast<uint16_t>(integrity_offset_ + kIntegrityAttributeSize - kStunHeaderSize));
  uint8_t mac[kStunMessageIntegritySize];
  HmacSha1(key, covered.data(), covered.size(), mac);
  return CRYPTO_memcmp(mac, raw_.data() + integrity_offset_ + kAttributeHeaderSize, sizeof(mac)) ==
         0;
}

// The size test comes first because the other reads need the full header. The length field must
// match the datagram exactly, so trailing bytes make it fail, and Parse can rely on size being the
// end of the message.
bool IsStunMessage(const uint8_t* data, size_t size) {
  return size >= kStunHeaderSize && (data[0] & 0xC0) == 0 &&
         ReadU32(data + 4) == kStunMagicCookie && (ReadU16(data + 2) & 3) == 0 &&
         ReadU16(data + 2) + kStunHeaderSize == size;
}

// Returns the 16 raw digest bytes, not hexadecimal text, so the result can hold zero bytes and
// must be passed on with its size.
std::string ComputeStunCredentialHash(std::string_view username, std::string_view realm,
                                      std::string_view password) {
  std::string input;
  input.append(username).append(":").append(realm).append(":").append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string CreateStunTransactionId() {
  std::string id(kStunTransactionIdLength, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
  return id;
}

}  // namespace webrtc
