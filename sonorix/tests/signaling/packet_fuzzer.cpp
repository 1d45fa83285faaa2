// Feeds arbitrary packets to the signaling decryption, both as they arrive from the host
// (almost always failing the message-key check) and sealed under the right key, so that the
// record reader and the acknowledgement and replay state see arbitrary plaintexts.
//
// Input: chunks of [flags][length: 2 bytes big-endian][bytes]. Flags bit 0: reliable mode;
// bit 1: seal the bytes as a plaintext first; bit 2: also send the bytes ourselves; bits 4-5: a
// service packet to prepare afterwards (3: none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "packet_test_util.hpp"
#include "signaling/crypto/signaling_encryption.hpp"

namespace {

using sonorix::signaling::crypto::EncryptionKey;
using sonorix::signaling::crypto::SignalingEncryption;

std::shared_ptr<const EncryptionKey::Bytes> fuzz_key() {
    auto key = std::make_shared<EncryptionKey::Bytes>();
    for (size_t i = 0; i < key->size(); ++i) key->at(i) = static_cast<uint8_t>(i * 7 + 3);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = fuzz_key();
    SignalingEncryption receiver({key, true});
    SignalingEncryption sender({key, true});
    SignalingEncryption peer({key, false});
    // The hook only schedules work; the fuzzer asks for service packets itself.
    receiver.on_service_message([](int, int) {});

    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t flags = data[at];
        const size_t length = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2],
                                               size - at - 3);
        const bytes::binary chunk(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        const bool reliable = flags & 1;

        const bytes::binary packet =
            flags & 2 ? sonorix::signaling::testing::seal(*key, false, chunk) : chunk;
        receiver.decrypt(webrtc::CopyOnWriteBuffer(packet.data(), packet.size()), reliable);

        if (flags & 4) {
            // What we send in raw mode, the peer reads back unchanged; only an empty message,
            // whose packet the peer would refuse, is not sent.
            const webrtc::CopyOnWriteBuffer message(chunk.data(), chunk.size());
            const auto sent = sender.encrypt(message, false);
            if (sent.has_value() == chunk.empty()) std::abort();
            if (sent) {
                const auto read =
                    peer.decrypt(webrtc::CopyOnWriteBuffer(sent->data(), sent->size()), false);
                if (read.size() != 1 || !(read[0] == message)) std::abort();
            }
            receiver.encrypt(message, true);
        }
        const int cause = (flags >> 4) & 3;
        if (cause != 3) receiver.prepare_for_sending_service(cause);
    }
    return 0;
}
