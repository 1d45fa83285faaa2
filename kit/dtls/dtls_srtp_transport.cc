/*
 * Turns a finished DTLS handshake into SRTP keys and drops them when the session is lost.
 * SetDtlsTransports subscribes to the transports it is given, and their state changes land in
 * OnDtlsState, which either clears the keys or calls SetupSrtp for new ones. The transports are
 * held as raw pointers, so they must be detached, by (null, null) or by the destructor, before
 * they are destroyed.
 */
#include "kit/dtls/dtls_srtp_transport.h"

#include "kit/base/logging.h"
#include "kit/dtls/srtp_key_material.h"

namespace webrtc {

DtlsSrtpTransport::DtlsSrtpTransport(bool rtcp_mux_enabled, const FieldTrialsView& field_trials)
    : SrtpTransport(rtcp_mux_enabled, field_trials) {}

DtlsSrtpTransport::~DtlsSrtpTransport() { SetDtlsTransports(nullptr, nullptr); }

void DtlsSrtpTransport::SetDtlsTransports(DtlsTransportInternal* rtp_dtls,
                                          DtlsTransportInternal* rtcp_dtls) {
    // Compared before the calls below overwrite both slots.
    const bool changed = rtp_dtls != rtp_dtls_ || rtcp_dtls != rtcp_dtls_;
    SetDtlsTransport(rtp_dtls, &rtp_dtls_);
    SetDtlsTransport(rtcp_dtls, &rtcp_dtls_);
    SetRtpPacketTransport(rtp_dtls);
    SetRtcpPacketTransport(rtcp_dtls);
    // Keys belong to one DTLS session: new transports start without them.
    if (changed) ResetParams();
    OnDtlsState();
}

void DtlsSrtpTransport::SetDtlsTransport(DtlsTransportInternal* transport,
                                         DtlsTransportInternal** slot) {
    // Keeps the existing subscription, so a repeated call does not register a second callback.
    if (*slot == transport) return;
    if (*slot) (*slot)->UnsubscribeDtlsTransportState(this);
    *slot = transport;
    if (transport) {
        transport->SubscribeDtlsTransportState(
            this, [this](DtlsTransportInternal*, DtlsTransportState) { OnDtlsState(); });
    }
}

bool DtlsSrtpTransport::IsWritable(bool rtcp) const {
    DtlsTransportInternal* dtls = rtcp && !rtcp_mux_enabled() ? rtcp_dtls_ : rtp_dtls_;
    return IsSrtpActive() && dtls && dtls->writable();
}

void DtlsSrtpTransport::OnDtlsState() {
    // A missing RTCP transport does not hold SRTP back, but an unmultiplexed one must connect too.
    const bool connected =
        rtp_dtls_ && rtp_dtls_->dtls_state() == DtlsTransportState::kConnected &&
        (rtcp_mux_enabled() || !rtcp_dtls_ ||
         rtcp_dtls_->dtls_state() == DtlsTransportState::kConnected);
    if (!connected) {
        if (IsSrtpActive()) ResetParams();
        MaybeUpdateWritableState();
        return;
    }
    // Active keys stay; a DTLS restart has already cleared them in the branch above.
    if (!IsSrtpActive()) SetupSrtp();
    MaybeUpdateWritableState();
}

void DtlsSrtpTransport::SetupSrtp() {
    int suite = 0;
    SSLRole role;
    std::vector<uint8_t> material;
    std::vector<uint8_t> send_key;
    std::vector<uint8_t> receive_key;
    // The suite and role must be read first, because they decide how the exported block is split.
    if (!rtp_dtls_->GetSrtpCryptoSuite(&suite) || !rtp_dtls_->GetDtlsRole(&role) ||
        !rtp_dtls_->ExportSrtpKeyingMaterial(material) ||
        !SplitSrtpKeyingMaterial(suite, role, material, &send_key, &receive_key)) {
        RTC_LOG(LS_ERROR) << "DTLS-SRTP key export failed: no SRTP on "
                          << rtp_dtls_->transport_name();
        return;
    }
    if (SetRtpParams(suite, send_key, suite, receive_key)) {
        RTC_LOG(LS_INFO) << "DTLS-SRTP active with SRTP suite " << suite;
    }
}

}  // namespace webrtc
