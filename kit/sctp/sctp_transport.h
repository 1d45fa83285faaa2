/*
 * Declares the SCTP transport for data channels and the factory that makes it. The transport owns
 * its association, but holds the DTLS transport and the sink as plain pointers it does not own.
 * Its state falls into three groups: what Start asked for, the open streams with their byte
 * counts, and the association itself, which is created late, so methods have to cope with its
 * being null.
 */
#pragma once

#include <map>
#include <memory>
#include <set>

#include "kit/base/environment.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/thread.h"
#include "kit/net/async_packet_socket.h"
#include "kit/sctp/sctp_association.h"
#include "kit/sctp/sctp_transport_internal.h"

namespace webrtc {

// SctpTransportInternal over usrsctp. usrsctp's own threads only post work here: every packet,
// message and notice reaches the DTLS transport and the sink on the network thread.
class SctpTransport : public SctpTransportInternal {
public:
    SctpTransport(const Environment& env, Thread* network_thread,
                  DtlsTransportInternal* transport);
    ~SctpTransport() override;

    void SetDataChannelSink(DataChannelSink* sink) override { sink_ = sink; }
    void SetDtlsTransport(DtlsTransportInternal* transport) override;
    bool Start(const SctpOptions& options) override;
    bool OpenStream(int sid, PriorityValue priority) override;
    bool ResetStream(int sid) override;
    RTCError SendData(int sid, const SendDataParams& params,
                      const CopyOnWriteBuffer& payload) override;
    bool ReadyToSendData() override { return ready_to_send_; }
    size_t buffered_amount(int sid) const override;
    size_t buffered_amount_low_threshold(int sid) const override;
    void SetBufferedAmountLowThreshold(int sid, size_t bytes) override;
    int max_message_size() const override { return options_.max_message_size; }
    std::optional<int> max_outbound_streams() const override;
    std::optional<int> max_inbound_streams() const override;

private:
    void MaybeStartAssociation();
    void OnPacket(const ReceivedIpPacket& packet);
    void OnWritableState();
    void SendPacket(const uint8_t* data, size_t size);
    // Everything sent has been acknowledged.
    void OnSenderDry();
    int AnnouncedOutboundStreams() const;

    Thread* const network_thread_;
    DtlsTransportInternal* dtls_transport_ = nullptr;
    DataChannelSink* sink_ = nullptr;
    // Taken from the first accepted Start; until then the defaults hold, and max_message_size()
    // answers with them.
    SctpOptions options_;
    bool start_requested_ = false;
    // Set by the association's ready_to_send callback, cleared when a send would block or the
    // association closes.
    bool ready_to_send_ = false;
    // Sorted, as AnnouncedOutboundStreams reads the highest id from its end.
    std::set<int> open_streams_;
    struct StreamBuffer {
        size_t amount = 0;
        size_t low_threshold = 0;
    };
    std::map<int, StreamBuffer> buffered_;
    std::unique_ptr<SctpAssociation> association_;
    // Declared last and so destroyed first among the members; wakeup tasks still waiting on the
    // thread then do nothing.
    ScopedTaskSafety safety_;
};

// Makes SCTP transports bound to the network thread.
class SctpTransportFactory {
public:
    explicit SctpTransportFactory(Thread* network_thread) : network_thread_(network_thread) {}
    std::unique_ptr<SctpTransportInternal> CreateSctpTransport(const Environment& env,
                                                               DtlsTransportInternal* transport);

private:
    Thread* const network_thread_;
};

}  // namespace webrtc
