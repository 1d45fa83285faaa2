// The legacy signaling transport (protocol versions 8 and 9): every packet of the reliable mode
// of the encryption goes to the script host as it is, with the encryption's own sequence
// numbers, acknowledgements and resends; nothing is compressed.
#pragma once

#include "signaling/signaling_interface.hpp"

namespace sonorix::signaling {

class ExternalSignalingConnection final : public SignalingInterface {
public:
    ExternalSignalingConnection(const wrtc::utils::SafeThread& networkThread,
                                const wrtc::utils::SafeThread& signalingThread,
                                const crypto::EncryptionKey& key, EmitFunction onEmitData,
                                ReceiveFunction onSignalData);

    bool supports_compression() const override { return false; }
    // Emits the packet on the calling thread; nothing when encryption refused the message.
    void send(const bytes::binary& data) override;
    // Delivers the packet's messages on the signaling thread, also when there are none.
    void receive(const bytes::binary& data) override;
};

}  // namespace sonorix::signaling
