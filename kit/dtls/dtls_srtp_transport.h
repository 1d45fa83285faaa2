#pragma once

#include "kit/dtls/dtls_transport_internal.h"
#include "kit/dtls/srtp_transport.h"

namespace webrtc {

// SRTP keyed by DTLS (RFC 5764): when the DTLS transport connects, keys come from its exporter
// ("EXTRACTOR-dtls_srtp") for the negotiated profile, the client's keys protecting what the
// client sends. SRTP stops whenever DTLS is not connected.
class DtlsSrtpTransport : public SrtpTransport {
public:
    DtlsSrtpTransport(bool rtcp_mux_enabled, const FieldTrialsView& field_trials);
    ~DtlsSrtpTransport() override;

    // (null, null) detaches. With RTCP multiplexed, `rtcp_dtls` is null.
    void SetDtlsTransports(DtlsTransportInternal* rtp_dtls, DtlsTransportInternal* rtcp_dtls);
    DtlsTransportInternal* rtp_dtls_transport() const { return rtp_dtls_; }

    bool IsWritable(bool rtcp) const override;

private:
    void SetDtlsTransport(DtlsTransportInternal* transport, DtlsTransportInternal** slot);
    void OnDtlsState();
    void SetupSrtp();

    DtlsTransportInternal* rtp_dtls_ = nullptr;
    DtlsTransportInternal* rtcp_dtls_ = nullptr;
};

}  // namespace webrtc
