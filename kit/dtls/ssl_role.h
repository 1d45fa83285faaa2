#pragma once

namespace webrtc {

// Which side of the DTLS handshake this endpoint plays. The numeric values appear in keys that
// callers build from the role, so they are fixed.
enum SSLRole { SSL_CLIENT = 0, SSL_SERVER = 1 };

enum SSLProtocolVersion { SSL_PROTOCOL_DTLS_10 = 1, SSL_PROTOCOL_DTLS_12 = 3 };

}  // namespace webrtc
