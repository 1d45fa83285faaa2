/*
 * Turns messages into encrypted packets and back, with one outgoing counter numbering both packets
 * and reliable messages. encrypt wraps a single message or, in reliable mode, also keeps its
 * record in not_acked_messages, and append_messages adds acknowledgements and resends. decrypt
 * checks the message key, then the replay window, and hands reliable plaintext to
 * process_raw_packet, which delivers new messages, drops acknowledged ones and queues
 * acknowledgements. The service callback asks the owner to call prepare_for_sending_service with
 * the same cause, which clears the matching timer flag.
 */
#include "signaling/crypto/signaling_encryption.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <wrtc/crypto/aes.hpp>
#include <wrtc/crypto/hash.hpp>

#include "kit/base/byte_buffer.h"
#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "signaling/messages/message.hpp"

namespace sonorix::signaling::crypto {
namespace {

using messages::Message;

constexpr uint32_t kSingleMessageFlag = 0x80000000;
constexpr uint32_t kRequiresAckFlag = 0x40000000;

constexpr uint8_t kCustomType = 0x7F;
constexpr uint8_t kEmptyType = 0xFE;
constexpr uint8_t kAckType = 0xFF;

constexpr size_t kSeqSize = 4;
constexpr size_t kAckRecordSize = kSeqSize + 1;
constexpr size_t kCustomHeaderSize = kSeqSize + 1 + 4;

// Offsets into the key: the sending direction of the calling side uses kCallerOffset, the
// other direction kCalleeOffset, so the two directions never share key material.
constexpr int32_t kCallerOffset = 128;
constexpr int32_t kCalleeOffset = 136;
// For an offset x the hashed key part is bytes 88 + x to 119 + x. With x = 136 it ends at byte
// 255, the last of the 256-byte key, so a larger offset would read past the end.
constexpr size_t kMessageKeyBase = 88;
constexpr size_t kMessageKeySource = 32;
constexpr size_t kMessageKeyDigestOffset = 8;

uint32_t counter_from_seq(uint32_t seq) { return seq & SignalingEncryption::kMaxCounter; }

void append_seq(bytes::binary& out, uint32_t seq) {
    out.push_back(static_cast<uint8_t>(seq >> 24));
    out.push_back(static_cast<uint8_t>(seq >> 16));
    out.push_back(static_cast<uint8_t>(seq >> 8));
    out.push_back(static_cast<uint8_t>(seq));
}

uint32_t read_seq(const uint8_t* data) {
    return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) |
           uint32_t{data[3]};
}

// Compares all bytes whatever the first difference, so the time taken tells nothing about
// where a forged message key goes wrong.
bool const_time_is_different(const uint8_t* a, const uint8_t* b, size_t size) {
    uint8_t difference = 0;
    for (size_t i = 0; i < size; ++i) {
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return difference != 0;
}

// Hashes 32 key bytes followed by the plaintext and keeps digest bytes 8 to 23. Both ends must use
// the same x for a packet.
std::array<uint8_t, SignalingEncryption::kMessageKeySize> compute_message_key(
    const EncryptionKey::Bytes& key, int32_t x, bytes::const_span plaintext) {
    const auto digest =
        openssl::Sha256::concat({key.data() + kMessageKeyBase + x, kMessageKeySource}, plaintext);
    std::array<uint8_t, SignalingEncryption::kMessageKeySize> message_key{};
    std::copy_n(digest.begin() + kMessageKeyDigestOffset, message_key.size(), message_key.begin());
    return message_key;
}

// The 9 header bytes are number (4), type (1) and length (4), so 100 bytes of content give a
// record of 109. Resending and ACK matching rely on the number at offset 0 and the type at offset
// 4.
bytes::binary serialize_raw_message_with_seq(const webrtc::CopyOnWriteBuffer& message,
                                             uint32_t seq) {
    bytes::binary record;
    record.reserve(kCustomHeaderSize + message.size());
    append_seq(record, seq);
    record.push_back(kCustomType);
    append_seq(record, static_cast<uint32_t>(message.size()));
    record.insert(record.end(), message.data(), message.data() + message.size());
    return record;
}

// These 5 bytes plus the 16-byte message key make 21, exactly kMinIncomingPacketSize, so even a
// bare service packet passes the peer's size check.
bytes::binary serialize_empty_message_with_seq(uint32_t seq) {
    bytes::binary record;
    append_seq(record, seq);
    record.push_back(kEmptyType);
    return record;
}

}  // namespace

SignalingEncryption::SignalingEncryption(const EncryptionKey& key)
    : key(key.key), is_outgoing(key.is_outgoing) {}

SignalingEncryption::~SignalingEncryption() { service_callback = nullptr; }

void SignalingEncryption::on_service_message(std::function<void(int, int)> callback) {
    service_callback = std::move(callback);
}

// The message key is both the check value at the front of the packet and an input to the AES key
// and IV. The plaintext starts with a number used for no other packet, so equal messages still get
// different key streams.
bytes::binary SignalingEncryption::encrypt_prepared(bytes::const_span plaintext) const {
    const int32_t x = is_outgoing ? kCallerOffset : kCalleeOffset;
    const auto message_key = compute_message_key(*key, x, plaintext);
    auto key_iv = openssl::Aes::prepare_key_iv(key->data(), message_key.data(), x);
    bytes::binary packet(kMessageKeySize + plaintext.size());
    std::copy(message_key.begin(), message_key.end(), packet.begin());
    openssl::Aes::process_ctr(plaintext, packet.data() + kMessageKeySize, key_iv);
    return packet;
}

std::optional<bytes::binary> SignalingEncryption::encrypt(const webrtc::CopyOnWriteBuffer& message,
                                                          bool reliable) {
    if (!reliable) {
        // Whatever the peer would refuse is not sent: the message would be lost silently.
        const size_t plaintext_size = kSeqSize + message.size();
        // The limits allow 1 to 131052 message bytes: an empty message gives 16 + 4 = 20, one
        // short of the minimum. Both checks come before the counter is raised, so a refused
        // message uses up no number.
        if (kMessageKeySize + plaintext_size > kMaxIncomingPacketSize) {
            RTC_LOG(LS_ERROR) << "Too large packet: " << plaintext_size;
            return std::nullopt;
        }
        if (kMessageKeySize + plaintext_size < kMinIncomingPacketSize) {
            RTC_LOG(LS_ERROR) << "Too small packet: " << plaintext_size;
            return std::nullopt;
        }
        // The peer reads only the low 30 bits of the sequence number as the counter, so a
        // larger counter would reach it as an old one.
        if (counter == kMaxCounter) {
            RTC_LOG(LS_ERROR) << "Outgoing packet limit reached.";
            return std::nullopt;
        }
        ++counter;
        bytes::binary plaintext;
        plaintext.reserve(plaintext_size);
        append_seq(plaintext, static_cast<uint32_t>(counter));
        plaintext.insert(plaintext.end(), message.data(), message.data() + message.size());
        return encrypt_prepared(plaintext);
    }
    if (not_acked_messages.size() >= kMaxNotAckedMessages) {
        RTC_LOG(LS_ERROR) << "Too many not ACKed messages.";
        return std::nullopt;
    }
    if (counter == kMaxCounter) {
        RTC_LOG(LS_ERROR) << "Outgoing packet limit reached.";
        return std::nullopt;
    }
    ++counter;
    // The flagged value identifies the message from here on: counter 5 becomes 0x40000005, and
    // ack_my_message compares all 32 bits with the number in the peer's ACK.
    const uint32_t seq = static_cast<uint32_t>(counter) | kRequiresAckFlag;
    return prepare_for_sending_message_internal(serialize_raw_message_with_seq(message, seq), seq);
}

// With nothing waiting, the new record itself opens the packet under its own counter. Otherwise it
// joins the queue and a service packet goes out under the next counter, oldest record first; the
// new one is included only if everything before it fits.
std::optional<bytes::binary> SignalingEncryption::prepare_for_sending_message_internal(
    bytes::binary record, uint32_t seq) {
    if (record.size() + kMessageKeySize > kMaxPacketSize) {
        RTC_LOG(LS_ERROR) << "Too large packet: " << record.size();
        return std::nullopt;
    }
    const bool was_empty = not_acked_messages.empty();
    bytes::binary packet;
    if (was_empty) {
        RTC_LOG(LS_VERBOSE) << "Add SEND:type" << int{kCustomType} << "#" << counter_from_seq(seq);
        packet = record;
        append_messages(packet);
    } else {
        RTC_LOG(LS_VERBOSE) << "Enqueue SEND:type" << int{kCustomType} << "#"
                            << counter_from_seq(seq);
    }
    not_acked_messages.push_back(
        {webrtc::CopyOnWriteBuffer(record.data(), record.size()), webrtc::TimeMillis()});
    if (was_empty) {
        // Without this a lost first message would wait for unrelated traffic to be resent.
        arm_resend_timer();
        return encrypt_prepared(packet);
    }
    // append_messages stops at the first message that is not due, so without this reset a recently
    // sent message would hold back the new one.
    for (MessageForResend& waiting : not_acked_messages) {
        waiting.last_sent_ms = 0;
    }
    return prepare_for_sending_service(kAckNow);
}

// The timer flag is cleared even if there is nothing to send; otherwise it would stay set and the
// hook would not be asked again. kAckNow has no flag, so it leaves both timers alone.
std::optional<bytes::binary> SignalingEncryption::prepare_for_sending_service(int cause) {
    if (cause == kResend) {
        resend_timer_active = false;
    } else if (cause == kPendingAcks) {
        acks_timer_active = false;
    }
    if (!have_messages()) {
        return std::nullopt;
    }
    if (counter == kMaxCounter) {
        RTC_LOG(LS_ERROR) << "Outgoing packet limit reached.";
        return std::nullopt;
    }
    // Even a packet that only repeats old records needs a fresh number, because the peer's replay
    // window drops a counter it has seen.
    ++counter;
    bytes::binary packet = serialize_empty_message_with_seq(static_cast<uint32_t>(counter));
    RTC_LOG(LS_VERBOSE) << "SEND:empty#" << counter;
    append_messages(packet);
    return encrypt_prepared(packet);
}

// Moves queued acknowledgements into the packet, oldest first, while 5 more bytes fit; the rest
// stay queued. A sent one is forgotten at once: if the packet is lost, the peer's repeated message
// queues it again.
void SignalingEncryption::append_acks_to_send(bytes::binary& packet) {
    size_t appended = 0;
    while (appended < acks_to_send.size() &&
           packet.size() + kMessageKeySize + kAckRecordSize <= kMaxPacketSize) {
        const uint32_t seq = acks_to_send[appended++];
        append_seq(packet, seq);
        packet.push_back(kAckType);
        RTC_LOG(LS_VERBOSE) << "Add ACK#" << counter_from_seq(seq);
    }
    acks_to_send.erase(acks_to_send.begin(),
                       acks_to_send.begin() + static_cast<std::ptrdiff_t>(appended));
    for (const uint32_t seq : acks_to_send) {
        RTC_LOG(LS_VERBOSE) << "Skip ACK#" << counter_from_seq(seq)
                            << " (no space, length: " << kAckRecordSize
                            << ", already: " << packet.size() << ")";
    }
}

// Adds acknowledgements, then waiting messages from the oldest on. The loop breaks at a message
// that is not due or does not fit, rather than skipping it, because the peer takes the first
// message of a packet as proof that it has all earlier ones. If 4 and 6 wait and 6 went out alone,
// the peer would raise its floor to 6 and refuse 4 later.
void SignalingEncryption::append_messages(bytes::binary& packet) {
    append_acks_to_send(packet);
    if (not_acked_messages.empty()) {
        return;
    }
    const int64_t now = webrtc::TimeMillis();
    for (MessageForResend& waiting : not_acked_messages) {
        const int type = waiting.data[kSeqSize];
        const uint32_t counter_of_message = counter_from_seq(read_seq(waiting.data.data()));
        // A message sent at 1000 is due again at 4000, and is resent from that millisecond on.
        const int64_t due =
            waiting.last_sent_ms == 0 ? 0 : waiting.last_sent_ms + kResendIntervalMs;
        if (due > now) {
            RTC_LOG(LS_VERBOSE) << "Skip RESEND:type" << type << "#" << counter_of_message
                                << " (wait " << due - now << "ms).";
            break;
        }
        const size_t size = waiting.data.size();
        if (size >= kMaxPacketSize || size + packet.size() + kMessageKeySize > kMaxPacketSize) {
            RTC_LOG(LS_VERBOSE) << "Skip RESEND:type" << type << "#" << counter_of_message
                                << " (no space, length: " << size
                                << ", already: " << packet.size() << ")";
            break;
        }
        RTC_LOG(LS_VERBOSE) << "Add RESEND:type" << type << "#" << counter_of_message;
        packet.insert(packet.end(), waiting.data.data(), waiting.data.data() + size);
        waiting.last_sent_ms = now;
    }
    arm_resend_timer();
}

// The flag prevents a second request while one is outstanding. The 5000 ms delay exceeds
// kResendIntervalMs, so a message sent when the timer starts is due again when it ends.
void SignalingEncryption::arm_resend_timer() {
    if (!resend_timer_active) {
        resend_timer_active = true;
        service_callback(kServiceDelayMs, kResend);
    }
}

std::vector<webrtc::CopyOnWriteBuffer> SignalingEncryption::decrypt(
    const webrtc::CopyOnWriteBuffer& packet, bool reliable) {
    if (packet.size() < kMinIncomingPacketSize || packet.size() > kMaxIncomingPacketSize) {
        RTC_LOG(LS_ERROR) << "Bad incoming data size";
        return {};
    }
    // The peer encrypted with its own sending offset, so the choice is the reverse of the one in
    // encrypt_prepared.
    const int32_t x = is_outgoing ? kCalleeOffset : kCallerOffset;
    auto key_iv = openssl::Aes::prepare_key_iv(key->data(), packet.data(), x);
    bytes::binary plaintext(packet.size() - kMessageKeySize);
    openssl::Aes::process_ctr({packet.data() + kMessageKeySize, plaintext.size()}, plaintext.data(),
                              key_iv);
    // The message key can only be recomputed from the decrypted plaintext, so decryption comes
    // first. Nothing in the plaintext is used before the comparison passes, and a packet that
    // fails it leaves the replay window unchanged.
    const auto message_key = compute_message_key(*key, x, plaintext);
    if (const_time_is_different(message_key.data(), packet.data(), kMessageKeySize)) {
        RTC_LOG(LS_ERROR) << "Bad incoming data hash";
        return {};
    }
    const uint32_t seq = read_seq(plaintext.data());
    if (!register_incoming_counter(counter_from_seq(seq))) {
        RTC_LOG(LS_ERROR) << "Already handled packet received." << counter_from_seq(seq);
        return {};
    }
    if (!reliable) {
        return {webrtc::CopyOnWriteBuffer(plaintext.data() + kSeqSize, plaintext.size() - kSeqSize)};
    }
    return process_raw_packet(plaintext, seq);
}

// Accepts a counter once, and only if it is less than kReplayWindow below the largest one seen.
// With 100 as the largest, 37 may still pass but 36 is refused, as 36 + 64 <= 100. Counters have
// at most 30 bits, so these sums cannot overflow.
bool SignalingEncryption::register_incoming_counter(uint32_t incoming) {
    const auto position =
        std::lower_bound(incoming_counters.begin(), incoming_counters.end(), incoming);
    const uint32_t largest = incoming_counters.empty() ? 0 : incoming_counters.back();
    if ((position != incoming_counters.end() && *position == incoming) ||
        incoming + kReplayWindow <= largest) {
        return false;
    }
    // Counters outside the window can go, since the distance test alone refuses them from now on.
    // Erasing may invalidate position, hence the second search.
    std::erase_if(incoming_counters,
                  [incoming](uint32_t known) { return known + kReplayWindow <= incoming; });
    incoming_counters.insert(
        std::lower_bound(incoming_counters.begin(), incoming_counters.end(), incoming), incoming);
    return true;
}

// Tells whether a message that requires acknowledgement is new, and remembers it. The replay
// window cannot do this, because a resent record keeps its old counter inside a packet with a new
// one. With 5, 7 and 9 known, a packet whose first such message is 7 raises the floor to 7 and
// leaves 7 and 9.
bool SignalingEncryption::register_sent_ack(uint32_t incoming, bool first) {
    // A packet made before the floor was raised may still arrive: what it resends is old.
    if (incoming < acks_floor) {
        return false;
    }
    const auto position =
        std::lower_bound(acks_sent_counters.begin(), acks_sent_counters.end(), incoming);
    const bool already = position != acks_sent_counters.end() && *position == incoming;
    if (first) {
        // The peer resends its waiting messages oldest first and forgets one only once it is
        // acknowledged, so every message below the first one of a packet has been received.
        acks_floor = incoming;
        acks_sent_counters.erase(acks_sent_counters.begin(), position);
        if (!already) {
            acks_sent_counters.insert(acks_sent_counters.begin(), incoming);
        }
    } else if (!already) {
        acks_sent_counters.insert(position, incoming);
    }
    return !already;
}

void SignalingEncryption::send_ack_postponed(uint32_t seq) {
    if (std::find(acks_to_send.begin(), acks_to_send.end(), seq) == acks_to_send.end()) {
        acks_to_send.push_back(seq);
    }
}

// Removing the record is what ends its resends. An ACK for a message that is already gone, such as
// a second ACK after a resend, is ignored.
void SignalingEncryption::ack_my_message(uint32_t seq) {
    const auto found = std::find_if(
        not_acked_messages.begin(), not_acked_messages.end(),
        [seq](const MessageForResend& waiting) { return read_seq(waiting.data.data()) == seq; });
    if (found == not_acked_messages.end()) {
        RTC_LOG(LS_VERBOSE) << "Repeated ACK#" << counter_from_seq(seq);
        return;
    }
    RTC_LOG(LS_VERBOSE) << "Got ACK:type" << int{found->data[kSeqSize]} << "#"
                        << counter_from_seq(seq);
    not_acked_messages.erase(found);
}

bool SignalingEncryption::have_messages() const {
    return !not_acked_messages.empty() || !acks_to_send.empty();
}

std::vector<webrtc::CopyOnWriteBuffer> SignalingEncryption::process_raw_packet(
    bytes::const_span plaintext, uint32_t seq) {
    constexpr char kUnparsable[] = "Could not parse message from packet, type: ";
    if (plaintext.size() < kSeqSize + 1) {
        RTC_LOG(LS_ERROR) << "Bad incoming data size";
        return {};
    }
    webrtc::ByteBufferReader reader(plaintext.subspan(kSeqSize));
    std::vector<webrtc::CopyOnWriteBuffer> result;
    bool first_pending = true;
    bool need_ack_now = false;

    // Keeps a custom message that requires acknowledgement unless it was seen before; its
    // acknowledgement is queued either way, since the peer evidently missed the earlier one.
    const auto take_acknowledged = [&](webrtc::CopyOnWriteBuffer message, uint32_t record_seq) {
        const uint32_t record_counter = counter_from_seq(record_seq);
        const bool is_new = register_sent_ack(record_counter, first_pending);
        send_ack_postponed(record_seq);
        RTC_LOG(LS_VERBOSE) << (is_new ? "Got RECV:type" : "Repeated RECV:type")
                            << int{kCustomType} << "#" << record_counter;
        first_pending = false;
        if (is_new) {
            result.push_back(std::move(message));
            need_ack_now = true;
        }
    };

    uint8_t type = 0;
    reader.ReadUInt8(&type);
    if (type == kAckType) {
        RTC_LOG(LS_ERROR) << "Ack message must not be the first one in the packet.";
        return {};
    }
    if (type == kEmptyType) {
        RTC_LOG(LS_VERBOSE) << "Got RECV:empty#" << counter_from_seq(seq);
    } else if (type == kCustomType) {
        auto message = Message::deserialize_raw(reader);
        if (!message) {
            RTC_LOG(LS_ERROR) << kUnparsable << int{kCustomType};
            return {};
        }
        if (seq & kRequiresAckFlag) {
            take_acknowledged(std::move(*message), seq);
        } else {
            // decrypt has already registered this counter as the packet's own, so registering it
            // again here would refuse the message.
            result.push_back(std::move(*message));
        }
    } else {
        RTC_LOG(LS_ERROR) << "Unknown message type: " << int{type};
        return {};
    }

    while (reader.Length() > 0) {
        if (seq & kSingleMessageFlag) {
            RTC_LOG(LS_ERROR) << "Single message didn't fill the entire packet.";
            return {};
        }
        // The shortest record is an ACK of 5 bytes; with those present, the reads of number and
        // type below cannot fail.
        if (reader.Length() < kAckRecordSize) {
            RTC_LOG(LS_ERROR) << "Bad remaining data size: " << reader.Length();
            return {};
        }
        uint32_t record_seq = 0;
        reader.ReadUInt32(&record_seq);
        if (record_seq & kSingleMessageFlag) {
            RTC_LOG(LS_ERROR) << "Single message packet with additional message";
            return {};
        }
        reader.ReadUInt8(&type);
        if (type == kCustomType) {
            auto message = Message::deserialize_raw(reader);
            if (!message) {
                RTC_LOG(LS_ERROR) << kUnparsable << int{kCustomType};
                return {};
            }
            if (record_seq & kRequiresAckFlag) {
                take_acknowledged(std::move(*message), record_seq);
            } else if (register_incoming_counter(counter_from_seq(record_seq))) {
                result.push_back(std::move(*message));
            }
        } else if (type == kAckType) {
            ack_my_message(record_seq);
        } else if (type == kEmptyType) {
            RTC_LOG(LS_ERROR) << "Got RECV:empty in additional message";
            return {};
        } else {
            RTC_LOG(LS_ERROR) << "Unknown message type: " << int{type};
            return {};
        }
    }

    // A new message asks for a service packet at once. If only repeats or leftovers are queued,
    // one delayed request covers them, and they may leave earlier in an ordinary packet. The
    // immediate request sets no flag, because kAckNow would not clear it.
    if (!acks_to_send.empty()) {
        if (need_ack_now) {
            service_callback(0, kAckNow);
        } else if (!acks_timer_active) {
            acks_timer_active = true;
            service_callback(kServiceDelayMs, kPendingAcks);
        }
    }
    return result;
}

}  // namespace sonorix::signaling::crypto
