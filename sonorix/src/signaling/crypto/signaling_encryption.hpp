// Encrypted signaling packets of a private call. Each packet is a 16-byte message key followed
// by the AES-256-CTR encryption of its plaintext under key material of the sending direction.
//
// Reliable mode (legacy transport): every custom message carries a sequence number with flags
// and is kept until the peer acknowledges it; acknowledgements and resends ride along in later
// packets or in service packets that the owner sends when the service hook asks for them.
// Raw mode (SCTP transport): one message per packet behind a sequence number, nothing else.
// Both modes share the counter and the replay window, and neither sends a packet that the peer
// would refuse. A message is delivered at most once, however resends and acknowledgements cross.
//
//   SignalingEncryption encryption(key);
//   encryption.on_service_message([&](int delay_ms, int cause) { schedule(delay_ms, cause); });
//   auto packet = encryption.encrypt(message, true);        // hand *packet to the host
//   auto messages = encryption.decrypt(from_host, true);    // new messages, in order
//   auto service = encryption.prepare_for_sending_service(cause);  // when the delay is over
//
// The instance is not thread-safe: its owner serializes every call. The service hook runs
// synchronously inside encrypt, decrypt and prepare_for_sending_service; it must only schedule
// work and never call back into the instance. Failures are logged and give an empty result;
// nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <wrtc/crypto/bytes.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/base/copy_on_write_buffer.h"
#include "signaling/crypto/encryption_key.hpp"

namespace sonorix::signaling::crypto {

class SignalingEncryption {
public:
    // Why the service hook asks for a service packet.
    enum ServiceCause : int {
        kAckNow = 0,       // a new message that requires acknowledgement arrived
        kPendingAcks = 1,  // acknowledgements are waiting
        kResend = 2,       // messages are waiting for acknowledgement
    };

    static constexpr size_t kMessageKeySize = 16;
    static constexpr size_t kMaxPacketSize = 16384;
    static constexpr size_t kMinIncomingPacketSize = 21;
    static constexpr size_t kMaxIncomingPacketSize = 131072;
    static constexpr uint32_t kMaxCounter = 0x3FFFFFFF;
    static constexpr size_t kMaxNotAckedMessages = 65536;
    static constexpr uint32_t kReplayWindow = 64;
    static constexpr int64_t kResendIntervalMs = 3000;
    static constexpr int kServiceDelayMs = 5000;

    explicit SignalingEncryption(const EncryptionKey& key);
    SignalingEncryption(const SignalingEncryption&) = delete;
    SignalingEncryption& operator=(const SignalingEncryption&) = delete;
    ~SignalingEncryption();

    // One outgoing packet, or nothing on failure. In reliable mode the packet may carry
    // acknowledgements and resends, and is a service packet when earlier messages still wait.
    std::optional<bytes::binary> encrypt(const webrtc::CopyOnWriteBuffer& message, bool reliable);

    // The new messages of one incoming packet in record order; empty on any failure and when
    // the packet held nothing new.
    std::vector<webrtc::CopyOnWriteBuffer> decrypt(const webrtc::CopyOnWriteBuffer& packet,
                                                   bool reliable);

    // Acknowledgements and due resends behind an empty message, or nothing to send.
    std::optional<bytes::binary> prepare_for_sending_service(int cause);

    // Replaces the service hook, called with (delay in ms, cause); an empty function clears it.
    void on_service_message(std::function<void(int, int)> callback);

private:
    friend struct SignalingEncryptionTestAccess;

    struct MessageForResend {
        webrtc::CopyOnWriteBuffer data;  // the whole record, sequence number first
        int64_t last_sent_ms = 0;        // 0: due at once
    };

    bytes::binary encrypt_prepared(bytes::const_span plaintext) const;
    std::vector<webrtc::CopyOnWriteBuffer> process_raw_packet(bytes::const_span plaintext,
                                                              uint32_t seq);
    bool register_incoming_counter(uint32_t counter);
    bool register_sent_ack(uint32_t counter, bool first);
    void ack_my_message(uint32_t seq);
    void append_acks_to_send(bytes::binary& packet);
    void append_messages(bytes::binary& packet);
    void arm_resend_timer();
    std::optional<bytes::binary> prepare_for_sending_message_internal(bytes::binary record,
                                                                      uint32_t seq);
    void send_ack_postponed(uint32_t seq);
    bool have_messages() const;

    uint64_t counter = 0;
    const std::shared_ptr<const EncryptionKey::Bytes> key;
    const bool is_outgoing;
    std::vector<uint32_t> incoming_counters;  // ascending: the replay window
    std::vector<MessageForResend> not_acked_messages;
    std::vector<uint32_t> acks_sent_counters;  // ascending
    uint32_t acks_floor = 0;  // every counter below it that required acknowledgement was received
    std::vector<uint32_t> acks_to_send;        // in arrival order
    bool acks_timer_active = false;
    bool resend_timer_active = false;
    wrtc::utils::synchronized_callback<void(int, int)> service_callback;
};

}  // namespace sonorix::signaling::crypto
