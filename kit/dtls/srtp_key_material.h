#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/dtls/ssl_role.h"

namespace webrtc {

// The exporter label of DTLS-SRTP (RFC 5764 4.2).
inline constexpr char kDtlsSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";

// Bytes to export for a suite: both keys and both salts; 0 for an unknown suite.
size_t SrtpKeyingMaterialSize(int crypto_suite);

// Splits exported material laid out as client key, server key, client salt, server salt into
// key+salt pairs for this side's sending and receiving. False when the size does not fit.
bool SplitSrtpKeyingMaterial(int crypto_suite, SSLRole role, const std::vector<uint8_t>& material,
                             std::vector<uint8_t>* send_key, std::vector<uint8_t>* receive_key);

}  // namespace webrtc
