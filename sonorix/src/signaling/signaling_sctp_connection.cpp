/*
 * Moves signaling messages through an SCTP association. send encrypts a message and either hands
 * it to the association or queues it until OnReadyToSend drains the queue; receive feeds a relayed
 * packet into the packet transport, and a message the association completes arrives in
 * OnDataReceived, which decrypts it and posts it to the signaling thread. The queue, readyToSend
 * and the transports change only on the network thread, which serialises them without a lock.
 */
#include "signaling/signaling_sctp_connection.hpp"

#include <utility>
#include <vector>

#include "kit/base/logging.h"

namespace sonorix::signaling {
namespace {

// Errors after which the association tells its sink when it can take the message again.
bool worth_retrying(webrtc::RTCErrorType type) {
    return type == webrtc::RTCErrorType::RESOURCE_EXHAUSTED ||
           type == webrtc::RTCErrorType::INVALID_STATE;
}

}  // namespace

SignalingSctpConnection::SignalingSctpConnection(const wrtc::utils::SafeThread& networkThread,
                                                 const wrtc::utils::SafeThread& signalingThread,
                                                 const webrtc::Environment& env,
                                                 const crypto::EncryptionKey& key,
                                                 EmitFunction onEmitData,
                                                 ReceiveFunction onSignalData, bool compression)
    : SignalingInterface(networkThread, signalingThread, key, onEmitData, std::move(onSignalData)),
      compression(compression) {
    networkThread.BlockingCall([&] {
        // The base got a copy of onEmitData rather than a moved one because it is used again here;
        // this second copy keeps emitting until the packet transport is destroyed.
        packetTransport = std::make_unique<SignalingPacketTransport>(onEmitData);
        sctpTransportFactory =
            std::make_unique<webrtc::SctpTransportFactory>(networkThread.thread());
        sctpTransport = sctpTransportFactory->CreateSctpTransport(env, packetTransport.get());
        sctpTransport->OpenStream(kStreamId,
                                  webrtc::PriorityValue(webrtc::PriorityValue::kVeryLow));
        // The sink is in place before Start, so the association finds it from its first event on.
        sctpTransport->SetDataChannelSink(this);
        webrtc::SctpOptions options;
        options.local_port = kSctpPort;
        options.remote_port = kSctpPort;
        options.max_message_size = kMaxMessageSize;
        options.max_num_outgoing_streams = kMaxOutgoingStreams;
        sctpTransport->Start(options);
    });
}

SignalingSctpConnection::~SignalingSctpConnection() {
    // The association calls back into this object until it is gone.
    if (sctpTransport) network_thread().BlockingCall([this] { destroy_transports(); });
}

void SignalingSctpConnection::destroy_transports() {
    // The association goes first: it was given a raw pointer to the packet transport and calls
    // into this object. A repeated close finds null pointers and an empty queue.
    sctpTransport.reset();
    sctpTransportFactory.reset();
    packetTransport.reset();
    pendingPackets.clear();
    readyToSend = false;
}

void SignalingSctpConnection::close() {
    SignalingInterface::close();
    network_thread().BlockingCall([this] { destroy_transports(); });
}

void SignalingSctpConnection::send(const bytes::binary& data) {
    network_thread().BlockingCall([&] {
        if (!sctpTransport) return;
        // Encrypting inside the network thread's call keeps concurrent senders in one order for
        // both encryption and sending.
        bytes::binary packet = pre_send_data(data, false);
        // Encryption refused it (and said why): nothing the peer could read goes out.
        if (packet.empty()) return;
        // Once OnReadyToSend has returned, readyToSend is true only with an empty queue. If A is
        // accepted and B gets RESOURCE_EXHAUSTED, B is queued and the flag falls, so C queues
        // behind B without an attempt and cannot overtake it.
        if (readyToSend) {
            if (send_packet(packet) != SendResult::kRetryLater) return;
            readyToSend = false;
        }
        pendingPackets.push_back(std::move(packet));
    });
}

void SignalingSctpConnection::receive(const bytes::binary& data) {
    network_thread().BlockingCall([&] {
        if (packetTransport) packetTransport->receive_data(data);
    });
}

SignalingSctpConnection::SendResult SignalingSctpConnection::send_packet(
    const bytes::binary& packet) {
    webrtc::SendDataParams params;
    params.type = webrtc::DataMessageType::kBinary;
    params.ordered = true;
    const webrtc::RTCError result =
        sctpTransport->SendData(kStreamId, params, webrtc::CopyOnWriteBuffer(packet));
    if (result.ok()) return SendResult::kSent;
    RTC_LOG(LS_ERROR) << "Failed to send data: " << result.message();
    // A packet that can never be sent must not hold back the ones behind it.
    return worth_retrying(result.type()) ? SendResult::kRetryLater : SendResult::kDropped;
}

void SignalingSctpConnection::OnReadyToSend() {
    if (!sctpTransport) return;
    readyToSend = true;
    while (!pendingPackets.empty()) {
        // The front packet leaves the queue only once sent or dropped; on a retry it stays first
        // for the next call.
        if (send_packet(pendingPackets.front()) == SendResult::kRetryLater) {
            readyToSend = false;
            return;
        }
        pendingPackets.pop_front();
    }
}

void SignalingSctpConnection::OnDataReceived(int, webrtc::DataMessageType,
                                             const webrtc::CopyOnWriteBuffer& buffer) {
    ReceiveFunction deliver = signal_function();
    std::vector<bytes::binary> messages =
        pre_read_data(bytes::binary(buffer.data(), buffer.data() + buffer.size()), false);
    if (!deliver) return;
    signaling_thread().PostTask([weak = weak_from_this(), deliver = std::move(deliver),
                                 messages = std::move(messages)] {
        if (!weak.expired()) deliver(messages);
    });
}

}  // namespace sonorix::signaling
