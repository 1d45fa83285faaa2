/*
 * Encrypts outgoing messages and emits them on the calling thread, and decrypts incoming packets
 * on the calling thread but delivers their messages through a task on the signaling thread.
 */
#include "signaling/external_signaling_connection.hpp"

#include <utility>

namespace sonorix::signaling {

ExternalSignalingConnection::ExternalSignalingConnection(
    const wrtc::utils::SafeThread& networkThread, const wrtc::utils::SafeThread& signalingThread,
    const crypto::EncryptionKey& key, EmitFunction onEmitData, ReceiveFunction onSignalData)
    : SignalingInterface(networkThread, signalingThread, key, std::move(onEmitData),
                         std::move(onSignalData)) {}

void ExternalSignalingConnection::send(const bytes::binary& data) {
    const bytes::binary packet = pre_send_data(data, true);
    // An empty packet would reach the peer only to be refused there: the failure is logged.
    if (packet.empty()) return;
    if (const EmitFunction emit = emit_function()) emit(packet);
}

void ExternalSignalingConnection::receive(const bytes::binary& data) {
    std::vector<bytes::binary> messages = pre_read_data(data, true);
    ReceiveFunction deliver = signal_function();
    if (!deliver) return;
    signaling_thread().PostTask(
        [weak = weak_from_this(), deliver = std::move(deliver), messages = std::move(messages)] {
            // The task owns the function and the messages but holds only a weak reference to the
            // channel: if the channel is destroyed before the task runs, nothing is delivered.
            if (!weak.expired()) deliver(messages);
        });
}

}  // namespace sonorix::signaling
