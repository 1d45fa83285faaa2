// Process-wide TLS library set-up, before the first certificate or DTLS session.
#pragma once

namespace webrtc {

// Loads OpenSSL's error strings and algorithms; safe to call more than once, from any thread.
// False when OpenSSL cannot initialise.
bool InitializeSSL();

}  // namespace webrtc
