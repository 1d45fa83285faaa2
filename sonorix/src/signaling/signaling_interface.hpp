// The encrypted signaling channel of one private call as the call sees it: messages in, packets
// for the script host out, and the peer's packets in, messages out. The base owns the call's
// SignalingEncryption, compresses and encrypts, decrypts and inflates, and answers the
// encryption's requests for service packets on the signaling thread; its two subclasses carry
// the packets (ExternalSignalingConnection, SignalingSctpConnection).
//
//   std::shared_ptr<SignalingInterface> channel = Signaling::create(version, ...);  // init()ed
//   channel->send(message);   // packets reach on_emit_data
//   channel->receive(packet); // messages reach on_signal_data, on the signaling thread
//   channel->close();         // no callback runs after it returns
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "signaling/crypto/encryption_key.hpp"
#include "signaling/crypto/signaling_encryption.hpp"

namespace sonorix::signaling {

class SignalingInterface : public std::enable_shared_from_this<SignalingInterface> {
public:
    // Each outgoing packet for the host to relay.
    using EmitFunction = std::function<void(const bytes::binary&)>;
    // The messages of one incoming packet, in order; possibly none.
    using ReceiveFunction = std::function<void(const std::vector<bytes::binary>&)>;

    // The largest message inflated from a compressed one.
    static constexpr size_t kMaxDecompressedSize = 0x200000;

    SignalingInterface(const wrtc::utils::SafeThread& networkThread,
                       const wrtc::utils::SafeThread& signalingThread,
                       const crypto::EncryptionKey& key, EmitFunction onEmitData,
                       ReceiveFunction onSignalData);
    SignalingInterface(const SignalingInterface&) = delete;
    SignalingInterface& operator=(const SignalingInterface&) = delete;

    virtual bool supports_compression() const = 0;
    virtual ~SignalingInterface();
    // Any thread, also at once with receive.
    virtual void send(const bytes::binary& data) = 0;
    virtual void receive(const bytes::binary& data) = 0;
    // Clears the callbacks, waits for deliveries and service sends already running on the
    // signaling thread and drops the encryption. Later sends and receives do nothing. Must not
    // be called on the network thread.
    virtual void close();

    // Lets the encryption ask for service packets. Throws std::bad_weak_ptr unless the object is
    // owned by a shared pointer.
    void init();

protected:
    // Compressed when the transport supports it, then encrypted; empty on failure and after
    // close.
    bytes::binary pre_send_data(const bytes::binary& data, bool reliable);
    // Decrypted, and inflated where a message looks compressed; empty on failure.
    std::vector<bytes::binary> pre_read_data(const bytes::binary& data, bool reliable);
    EmitFunction emit_function();
    ReceiveFunction signal_function();
    const wrtc::utils::SafeThread& network_thread() const { return networkThread; }
    const wrtc::utils::SafeThread& signaling_thread() const { return signalingThread; }

private:
    void send_service_packet(int cause);

    std::mutex mutex;
    std::unique_ptr<crypto::SignalingEncryption> encryption;
    ReceiveFunction onSignalData;
    EmitFunction onEmitData;
    const wrtc::utils::SafeThread& networkThread;
    const wrtc::utils::SafeThread& signalingThread;
};

}  // namespace sonorix::signaling
