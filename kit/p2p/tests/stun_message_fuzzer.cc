#include <cstddef>
#include <cstdint>

#include "kit/p2p/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = webrtc::StunMessage::Parse(data, size);
  if (!msg) return 0;
  msg->ValidateMessageIntegrity("password");
  msg->GetErrorCode();
  msg->GetUnknownAttributes();
  msg->UnknownComprehensionRequired({webrtc::STUN_ATTR_USERNAME});
  for (uint16_t type : {webrtc::STUN_ATTR_XOR_MAPPED_ADDRESS, webrtc::STUN_ATTR_MAPPED_ADDRESS,
                        webrtc::STUN_ATTR_XOR_PEER_ADDRESS, webrtc::STUN_ATTR_XOR_RELAYED_ADDRESS}) {
    msg->GetAddress(type);
  }
  msg->GetUInt32(webrtc::STUN_ATTR_PRIORITY);
  msg->GetUInt64(webrtc::STUN_ATTR_ICE_CONTROLLING);
  // What this side writes from a parsed message must parse again, unless integrity and
  // fingerprint take the body past what its 16-bit length carries: then nothing is written.
  size_t body = 24 + 8;
  for (const auto& a : msg->attributes()) {
    if (a.type == webrtc::STUN_ATTR_MESSAGE_INTEGRITY || a.type == webrtc::STUN_ATTR_FINGERPRINT) {
      continue;
    }
    body += 4 + ((a.value.size() + 3) & ~size_t{3});
  }
  const webrtc::StunBytes again = msg->Write("password", true);
  if (body > 0xFFFF) {
    if (!again.empty()) __builtin_trap();
  } else if (again.size() != webrtc::kStunHeaderSize + body ||
             !webrtc::StunMessage::Parse(again.data(), again.size())) {
    __builtin_trap();
  }
  return 0;
}
