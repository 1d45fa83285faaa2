// Cryptographically random strings and ids (OpenSSL's RAND_bytes).
//
//   std::string ufrag = CreateRandomString(4);   // characters from the ICE set
#ifndef KIT_BASE_RANDOM_H_
#define KIT_BASE_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webrtc {

// The ICE character set (RFC 8445 ice-char): letters, digits, '+' and '/'.
inline constexpr std::string_view kIceCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// `length` characters drawn uniformly from the ICE set. Aborts if the system has no randomness.
std::string CreateRandomString(size_t length);
// The same into `out`; false (and `out` cleared) when no random bytes could be had.
bool CreateRandomString(size_t length, std::string* out);
// Characters drawn uniformly from `table` (1 to 256 characters).
bool CreateRandomString(size_t length, std::string_view table, std::string* out);

// A random version-4 UUID in lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string CreateRandomUuid();

uint32_t CreateRandomId();
uint64_t CreateRandomId64();
uint32_t CreateRandomNonZeroId();

}  // namespace webrtc

#endif  // KIT_BASE_RANDOM_H_
