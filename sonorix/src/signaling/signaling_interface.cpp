/*
 * Holds the state that the signaling channels share: the encryption and the two callbacks, guarded
 * by one mutex. Outgoing data is compressed if the channel supports it and then encrypted;
 * incoming data is decrypted into messages, which are decompressed where needed. The encryption
 * may also ask for service packets, which are sent from the signaling thread. init has to run
 * after a shared_ptr owns the object, and once close has returned, the methods here neither
 * encrypt nor decrypt.
 */
#include "signaling/signaling_interface.hpp"

#include <utility>
#include <wrtc/crypto/gzip.hpp>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/logging.h"
#include "kit/base/time_delta.h"

namespace sonorix::signaling {

SignalingInterface::SignalingInterface(const wrtc::utils::SafeThread& networkThread,
                                       const wrtc::utils::SafeThread& signalingThread,
                                       const crypto::EncryptionKey& key, EmitFunction onEmitData,
                                       ReceiveFunction onSignalData)
    : encryption(std::make_unique<crypto::SignalingEncryption>(key)),
      onSignalData(std::move(onSignalData)),
      onEmitData(std::move(onEmitData)),
      networkThread(networkThread),
      signalingThread(signalingThread) {}

SignalingInterface::~SignalingInterface() = default;

void SignalingInterface::init() {
    // A weak pointer, because this object owns the encryption, which keeps the callback: a shared
    // one would form a cycle that keeps the object alive.
    const std::weak_ptr<SignalingInterface> weak = shared_from_this();
    std::lock_guard<std::mutex> lock(mutex);
    // Called inside the encryption with the mutex held: it only schedules.
    const wrtc::utils::SafeThread* thread = &signalingThread;
    encryption->on_service_message([weak, thread](int delay, int cause) {
        if (weak.expired()) return;
        auto task = [weak, cause] {
            if (const std::shared_ptr<SignalingInterface> self = weak.lock()) {
                self->send_service_packet(cause);
            }
        };
        if (delay == 0) {
            thread->PostTask(std::move(task));
        } else {
            thread->PostDelayedTask(std::move(task), webrtc::TimeDelta::Millis(delay));
        }
    });
}

void SignalingInterface::send_service_packet(int cause) {
    std::lock_guard<std::mutex> lock(mutex);
    // A request made before close can come due after it.
    if (!encryption) return;
    const std::optional<bytes::binary> packet = encryption->prepare_for_sending_service(cause);
    // The callback runs with the mutex held, so it must not call back into a method that takes the
    // mutex.
    if (packet && onEmitData) onEmitData(*packet);
}

void SignalingInterface::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Unhooked first, so that the encryption schedules nothing new while close waits.
        if (encryption) encryption->on_service_message(nullptr);
        onEmitData = nullptr;
        onSignalData = nullptr;
    }
    // A delivery or service send already running there finishes with the old functions.
    if (!signalingThread.IsCurrent()) signalingThread.BlockingCall([] {});
    // The mutex is free during the wait above, since a running send_service_packet needs it to
    // finish; holding it there would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    encryption.reset();
}

bytes::binary SignalingInterface::pre_send_data(const bytes::binary& data, bool reliable) {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty result stands for both a closed channel and a failed encryption;
    // ExternalSignalingConnection::send drops it.
    if (!encryption) return {};
    bytes::binary message = data;
    if (supports_compression()) {
        RTC_LOG(LS_VERBOSE) << "Compressing packet";
        // Compression has to come before encryption, as encrypted bytes hardly shrink.
        message = bytes::GZip::zip(message);
    }
    RTC_LOG(LS_VERBOSE) << "Encrypting packet";
    std::optional<bytes::binary> packet =
        encryption->encrypt(webrtc::CopyOnWriteBuffer(message), reliable);
    if (!packet) {
        RTC_LOG(LS_ERROR) << "Failed to encrypt packet";
        return {};
    }
    RTC_LOG(LS_VERBOSE) << "Packet encrypted";
    return std::move(*packet);
}

std::vector<bytes::binary> SignalingInterface::pre_read_data(const bytes::binary& data,
                                                             bool reliable) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!encryption) return {};
    RTC_LOG(LS_VERBOSE) << "Decrypting packets";
    const std::vector<webrtc::CopyOnWriteBuffer> decrypted =
        encryption->decrypt(webrtc::CopyOnWriteBuffer(data), reliable);
    if (decrypted.empty()) return {};
    RTC_LOG(LS_VERBOSE) << "Packets decrypted";
    std::vector<bytes::binary> messages;
    messages.reserve(decrypted.size());
    for (const webrtc::CopyOnWriteBuffer& message : decrypted) {
        const bytes::const_span view(message.data(), message.size());
        // Decided by the content, not by supports_compression, so plain messages pass unchanged
        // even on a channel that compresses.
        if (!bytes::GZip::is_gzip(view)) {
            messages.emplace_back(view.begin(), view.end());
            continue;
        }
        RTC_LOG(LS_VERBOSE) << "Decompressing packet";
        std::optional<bytes::binary> inflated = bytes::GZip::unzip(view, kMaxDecompressedSize);
        if (!inflated) {
            RTC_LOG(LS_ERROR) << "Failed to decompress packet";
            // Only this message is lost: of three with a damaged second, the first and third are
            // returned.
            continue;
        }
        messages.push_back(std::move(*inflated));
    }
    return messages;
}

SignalingInterface::EmitFunction SignalingInterface::emit_function() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returned as a copy, so the caller can invoke it without the mutex; after close it is empty.
    return onEmitData;
}

SignalingInterface::ReceiveFunction SignalingInterface::signal_function() {
    std::lock_guard<std::mutex> lock(mutex);
    return onSignalData;
}

}  // namespace sonorix::signaling
