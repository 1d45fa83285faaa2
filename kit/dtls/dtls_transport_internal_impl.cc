/*
 * Runs one DTLS session at a time over an ICE transport and reports its state, writability and
 * packets to the layers above. The setters and the ICE writable signal all lead to MaybeStartDtls,
 * which creates the engine once its inputs are complete. Datagrams from ICE are sorted in
 * OnIcePacket; the engine answers through callbacks that send datagrams, deliver application data
 * and report state. RestartDtls drops the engine but keeps the certificate and role, so that a new
 * handshake can follow. The ICE transport is a raw pointer used even in the destructor, so it must
 * outlive this object.
 */
#include "kit/dtls/dtls_transport_internal_impl.h"

#include <algorithm>
#include <cerrno>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "kit/dtls/packet_demux.h"
#include "kit/dtls/srtp_key_material.h"
#include "kit/dtls/ssl_fingerprint.h"

namespace webrtc {
namespace {

constexpr uint8_t kDtlsHandshakeContentType = 22;
constexpr uint8_t kClientHelloMessageType = 1;
constexpr size_t kDtlsRecordHeaderSize = 13;
// A ClientHello fits one datagram.
constexpr size_t kMaxCachedClientHelloSize = 2048;

// Reads the record's content type at byte 0 and the handshake message type at byte 13, right
// behind the header. A datagram of 13 bytes has no byte 13 and is refused; 14 bytes is the
// shortest that can pass.
bool IsClientHello(std::span<const uint8_t> data) {
    return data.size() > kDtlsRecordHeaderSize && data.size() <= kMaxCachedClientHelloSize &&
           data[0] == kDtlsHandshakeContentType &&
           data[kDtlsRecordHeaderSize] == kClientHelloMessageType;
}

}  // namespace

DtlsTransportInternalImpl::DtlsTransportInternalImpl(const Environment& env,
                                                     IceTransportInternal* ice_transport,
                                                     const CryptoOptions& crypto_options,
                                                     SSLProtocolVersion)
    : env_(env),
      ice_transport_(ice_transport),
      crypto_options_(crypto_options),
      thread_(Thread::Current()) {
    // The callbacks capture this and are registered under it as their tag; the destructor removes
    // them by the same tag, so a subscription added here needs its removal there.
    ice_transport_->RegisterReceivedPacketCallback(
        this, [this](PacketTransportInternal*, const ReceivedIpPacket& packet) {
            OnIcePacket(packet);
        });
    ice_transport_->SignalWritableState.AddReceiver(
        this, [this](PacketTransportInternal*) { OnIceWritableState(); });
    ice_transport_->SignalReceivingState.AddReceiver(
        this, [this](PacketTransportInternal*) { OnIceReceivingState(); });
    // ICE can be ready before the handshake is done. Passing that on early would invite sends that
    // SendPacket refuses, so SetWritable sends the signal itself when DTLS becomes writable.
    ice_transport_->SignalReadyToSend.AddReceiver(this, [this](PacketTransportInternal*) {
        if (writable_) SignalReadyToSend.Send(this);
    });
    ice_transport_->SignalSentPacket.AddReceiver(
        this, [this](PacketTransportInternal*, const SentPacketInfo& info) {
            SignalSentPacket.Send(this, info);
        });
    ice_transport_->SignalNetworkRouteChanged.AddReceiver(
        this, [this](std::optional<NetworkRoute> route) { SignalNetworkRouteChanged.Send(route); });
    // The signal reports changes only, so the present value is copied here. The writable flag is
    // not copied: it stays false until DTLS connects.
    receiving_ = ice_transport_->receiving();
}

DtlsTransportInternalImpl::~DtlsTransportInternalImpl() {
    ice_transport_->DeregisterReceivedPacketCallback(this);
    ice_transport_->SignalWritableState.RemoveReceivers(this);
    ice_transport_->SignalReceivingState.RemoveReceivers(this);
    ice_transport_->SignalReadyToSend.RemoveReceivers(this);
    ice_transport_->SignalSentPacket.RemoveReceivers(this);
    ice_transport_->SignalNetworkRouteChanged.RemoveReceivers(this);
    // Tell the peer we are gone, unless told not to; no state notices from a transport being
    // destroyed.
    destroying_ = true;
    // The alert leaves through the send_packet callback, so this must run while the engine and the
    // ICE transport still exist.
    if (engine_ && close_alert_on_destroy_) engine_->Close();
}

const std::string& DtlsTransportInternalImpl::transport_name() const {
    return ice_transport_->transport_name();
}

int DtlsTransportInternalImpl::component() const { return ice_transport_->component(); }

std::optional<NetworkRoute> DtlsTransportInternalImpl::network_route() const {
    return ice_transport_->network_route();
}

int DtlsTransportInternalImpl::SetOption(Socket::Option option, int value) {
    return ice_transport_->SetOption(option, value);
}

bool DtlsTransportInternalImpl::GetOption(Socket::Option option, int* value) {
    return ice_transport_->GetOption(option, value);
}

// Leaves the output untouched and returns false while no role has been agreed.
bool DtlsTransportInternalImpl::GetDtlsRole(SSLRole* role) const {
    if (!role_) return false;
    *role = *role_;
    return true;
}

bool DtlsTransportInternalImpl::SetDtlsRole(SSLRole role) {
    if (role_ == role) return true;
    // The role is fixed when the engine is created, so a change during a session is refused here.
    // SetRemoteParameters can still change it, because it restarts DTLS.
    if (engine_ && engine_->state() != DtlsEngine::State::kNew) {
        RTC_LOG(LS_ERROR) << "Cannot change the DTLS role once the handshake has started";
        return false;
    }
    role_ = role;
    MaybeStartDtls();
    return true;
}

bool DtlsTransportInternalImpl::SetLocalCertificate(
    const scoped_refptr<RTCCertificate>& certificate) {
    if (!certificate) return false;
    // Setting the same certificate again is harmless; a different one is refused, since a restart
    // reuses this one for its next handshake.
    if (local_certificate_) {
        if (local_certificate_ == certificate) return true;
        RTC_LOG(LS_ERROR) << "Cannot replace the local certificate of a DTLS transport";
        return false;
    }
    local_certificate_ = certificate;
    MaybeStartDtls();
    return true;
}

RTCError DtlsTransportInternalImpl::SetRemoteParameters(std::string_view digest_alg,
                                                        const uint8_t* digest, size_t digest_len,
                                                        std::optional<SSLRole> role) {
    // A length of 0 marks an algorithm that is not supported. For "sha-256" the digest must have
    // 32 bytes, so one of 20 bytes fails the next check. Both checks come before any member
    // changes, so a refused call leaves the session as it was.
    const size_t expected = DigestLength(digest_alg);
    if (expected == 0) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "Unsupported fingerprint algorithm: " + std::string(digest_alg));
    }
    if (!digest || digest_len != expected) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "Fingerprint of the wrong length for " + std::string(digest_alg));
    }
    std::vector<uint8_t> new_digest(digest, digest + digest_len);
    const bool same_fingerprint = remote_algorithm_ == digest_alg && remote_digest_ == new_digest;
    // Only a switch between two known roles counts. A first role, or a call without one, does not
    // restart a running handshake.
    const bool role_changes = role && role_ && *role != *role_;
    if (same_fingerprint && !role_changes) {
        // Repeated parameters, as in a renegotiation that changes nothing, must not disturb a
        // connected session; they may only supply a role that was still open.
        if (role) role_ = role;
        MaybeStartDtls();
        return RTCError::OK();
    }
    const bool had_fingerprint = !remote_digest_.empty();
    remote_algorithm_ = std::string(digest_alg);
    remote_digest_ = std::move(new_digest);
    if (role) role_ = role;
    // New parameters for a running handshake mean a new peer or a new session.
    if (engine_ && (had_fingerprint || role_changes)) RestartDtls();
    MaybeStartDtls();
    return RTCError::OK();
}

void DtlsTransportInternalImpl::ResetForNewPeer() {
    remote_algorithm_.clear();
    remote_digest_.clear();
    // A ClientHello kept so far was sent to the session that ends here.
    cached_client_hello_.clear();
    // Nothing has to end if no engine was made and the state is still kNew. With the digest
    // cleared, MaybeStartDtls stays idle until SetRemoteParameters is called.
    if (engine_ || dtls_state_ != DtlsTransportState::kNew) RestartDtls();
}

void DtlsTransportInternalImpl::RestartDtls() {
    RTC_LOG(LS_INFO) << "Restarting DTLS on " << transport_name() << " for a new far end";
    // The engine goes first and without Close, so no alert is sent. The new generation disarms
    // timer tasks meant for the old engine, which would otherwise fire on its successor. The kNew
    // notice then makes DtlsSrtpTransport discard its keys.
    engine_.reset();
    ++timer_generation_;
    SetWritable(false);
    SetDtlsState(DtlsTransportState::kNew);
}

// Callable at any time and in any order of the setters: it returns until all inputs are there, and
// again once an engine exists. An engine that failed also counts, so there is no new attempt until
// RestartDtls removes it.
void DtlsTransportInternalImpl::MaybeStartDtls() {
    if (engine_ || !local_certificate_ || !role_ || remote_digest_.empty() ||
        !ice_transport_->writable()) {
        return;
    }
    DtlsEngine::Callbacks callbacks;
    callbacks.send_packet = [this](const uint8_t* data, size_t size) {
        if (ice_transport_->SendPacket(reinterpret_cast<const char*>(data), size, PacketOptions(),
                                       0) < 0) {
            RTC_LOG(LS_VERBOSE) << "A DTLS datagram could not be sent; retransmission covers it";
        }
    };
    callbacks.application_data = [this](const uint8_t* data, size_t size) {
        OnApplicationData(data, size);
    };
    callbacks.state_changed = [this](DtlsEngine::State state) { OnEngineState(state); };
    engine_ = std::make_unique<DtlsEngine>(*local_certificate_->identity(), *role_,
                                           crypto_options_, std::move(callbacks));
    // Must precede Start, so that the handshake has a fingerprint to check the peer's certificate
    // against.
    engine_->SetRemoteFingerprint(remote_algorithm_, remote_digest_.data(), remote_digest_.size());
    if (!engine_->Start()) {
        RTC_LOG(LS_ERROR) << "Could not start DTLS on " << transport_name();
        SetDtlsState(DtlsTransportState::kFailed);
        return;
    }
    // Without the replay, a server would have to wait for the client to send its hello again.
    if (*role_ == SSL_SERVER && !cached_client_hello_.empty()) {
        const std::vector<uint8_t> hello = std::move(cached_client_hello_);
        cached_client_hello_.clear();
        engine_->OnPacket(hello.data(), hello.size());
    }
    // A client has no use for a stored hello, and from here on packets go straight to the engine.
    cached_client_hello_.clear();
    ArmRetransmitTimer();
}

void DtlsTransportInternalImpl::OnIcePacket(const ReceivedIpPacket& packet) {
    const std::span<const uint8_t> data = packet.payload();
    switch (ClassifyPacket(data.data(), data.size())) {
        case PacketKind::kDtls:
            if (engine_) {
                engine_->OnPacket(data.data(), data.size());
                ArmRetransmitTimer();
            } else if (IsClientHello(data)) {
                // A later hello replaces an earlier one, so one datagram of at most 2048 bytes is
                // held.
                cached_client_hello_.assign(data.begin(), data.end());
            }
            return;
        case PacketKind::kRtpOrRtcp:
            // SRTP exists only once DTLS has keyed it; anything earlier is not from our peer.
            if (dtls_state_ != DtlsTransportState::kConnected) return;
            // Wrapped anew to mark the payload as still encrypted; source address, arrival time
            // and ECN are carried over.
            NotifyPacketReceived(ReceivedIpPacket(data, packet.source_address(),
                                                  packet.arrival_time(), packet.ecn(),
                                                  ReceivedIpPacket::kSrtpEncrypted));
            return;
        default:
            return;
    }
}

void DtlsTransportInternalImpl::OnApplicationData(const uint8_t* data, size_t size) {
    // The engine hands over bare bytes, so the source address is left empty and the time is that
    // of decryption, not of arrival.
    NotifyPacketReceived(ReceivedIpPacket(std::span<const uint8_t>(data, size), SocketAddress(),
                                          CurrentTime(), EcnMarking::kNotEct,
                                          ReceivedIpPacket::kDtlsDecrypted));
}

void DtlsTransportInternalImpl::OnIceWritableState() {
    if (!engine_) {
        MaybeStartDtls();
    }
    // Losing ICE writability does not end the session: the state stays kConnected, and when ICE
    // recovers the transport is writable again without a new handshake.
    SetWritable(dtls_state_ == DtlsTransportState::kConnected && ice_transport_->writable());
}

void DtlsTransportInternalImpl::OnIceReceivingState() {
    SetReceiving(ice_transport_->receiving());
}

void DtlsTransportInternalImpl::OnEngineState(DtlsEngine::State state) {
    if (destroying_) return;
    switch (state) {
        case DtlsEngine::State::kNew:
            return;
        case DtlsEngine::State::kConnecting:
            SetDtlsState(DtlsTransportState::kConnecting);
            return;
        case DtlsEngine::State::kConnected:
            RTC_LOG(LS_INFO) << "DTLS handshake complete on " << transport_name();
            // The state goes out before writability, so DtlsSrtpTransport can install its keys
            // before listeners learn that they may send. Closing and failing use the reverse
            // order, which stops senders first.
            SetDtlsState(DtlsTransportState::kConnected);
            SetWritable(ice_transport_->writable());
            return;
        case DtlsEngine::State::kClosed:
            // Only the peer's close alert closes a session that is not being destroyed.
            RTC_LOG(LS_INFO) << "DTLS closed by the peer on " << transport_name();
            SetWritable(false);
            SetDtlsState(DtlsTransportState::kClosed);
            return;
        case DtlsEngine::State::kFailed:
            // The member still holds the state from before the failure, which tells a broken
            // session from a failed handshake.
            if (dtls_state_ == DtlsTransportState::kConnected) {
                RTC_LOG(LS_ERROR) << "DTLS failed on " << transport_name()
                                  << " after its handshake (a fatal alert, received or sent)";
            } else {
                RTC_LOG(LS_ERROR)
                    << "DTLS failed on " << transport_name()
                    << " (handshake error or certificate not matching the fingerprint)";
            }
            SetWritable(false);
            SetDtlsState(DtlsTransportState::kFailed);
            return;
    }
}

// Called after each step that may change the engine's retransmission deadline. Without a deadline
// nothing is posted.
void DtlsTransportInternalImpl::ArmRetransmitTimer() {
    if (!engine_ || !thread_) return;
    const std::optional<int64_t> delay = engine_->TimeUntilRetransmitMs();
    if (!delay) return;
    // Posted tasks are not cancelled but outdated: if task 5 is pending and a packet arms task 6,
    // task 5 finds the counter at 6 and returns.
    const uint64_t generation = ++timer_generation_;
    // The safety flag drops the task if the transport is gone by then. The delay is at least 1 ms,
    // so a deadline of 0 cannot make the task repost itself without a pause.
    thread_->PostDelayedTask(SafeTask(safety_.flag(),
                                      [this, generation] {
                                          if (generation != timer_generation_ || !engine_) return;
                                          engine_->OnRetransmitTimeout();
                                          ArmRetransmitTimer();
                                      }),
                             TimeDelta::Millis(std::max<int64_t>(*delay, 1)));
}

int DtlsTransportInternalImpl::SendPacket(const char* data, size_t size,
                                          const PacketOptions& options, int flags) {
    // Passing this check also implies that the engine exists, which the call to
    // SendApplicationData relies on: RestartDtls clears the writable flag before it notifies
    // anyone.
    if (dtls_state_ != DtlsTransportState::kConnected || !writable_) {
        error_ = ENOTCONN;
        return -1;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (flags & PF_SRTP_BYPASS) {
        // Only SRTP may leave outside DTLS.
        if (ClassifyPacket(bytes, size) != PacketKind::kRtpOrRtcp) {
            error_ = EINVAL;
            return -1;
        }
        const int sent = ice_transport_->SendPacket(data, size, options, 0);
        // Copied because GetError reports this object's own error, not that of ICE.
        if (sent < 0) error_ = ice_transport_->GetError();
        return sent;
    }
    const int sent = engine_->SendApplicationData(bytes, size);
    if (sent < 0) {
        error_ = EMSGSIZE;
        return -1;
    }
    // The engine's datagrams go to ICE with default options, so the caller's packet_id is known
    // only here. Bypassed SRTP carries its options to ICE and is reported through the forwarded
    // ICE signal.
    SignalSentPacket.Send(this, SentPacketInfo(options.packet_id, TimeMillis()));
    return static_cast<int>(size);
}

// This and the getters below answer from the engine; before there is one they return false, 0 or
// no value.
bool DtlsTransportInternalImpl::GetSslVersionBytes(int* version) const {
    return engine_ && engine_->GetSslVersionBytes(version);
}

uint16_t DtlsTransportInternalImpl::GetSslGroupId() const {
    return engine_ ? engine_->GetSslGroupId() : 0;
}

bool DtlsTransportInternalImpl::GetSrtpCryptoSuite(int* cipher) const {
    return engine_ && engine_->GetSrtpCryptoSuite(cipher);
}

bool DtlsTransportInternalImpl::GetSslCipherSuite(int* cipher) const {
    return engine_ && engine_->GetSslCipherSuite(cipher);
}

std::optional<std::string> DtlsTransportInternalImpl::GetTlsCipherSuiteName() const {
    return engine_ ? engine_->GetTlsCipherSuiteName() : std::nullopt;
}

uint16_t DtlsTransportInternalImpl::GetSslPeerSignatureAlgorithm() const {
    return engine_ ? engine_->GetSslPeerSignatureAlgorithm() : 0;
}

// Returns just the peer's own certificate, as a chain of one, and null unless the handshake is
// complete.
std::unique_ptr<SSLCertChain> DtlsTransportInternalImpl::GetRemoteSSLCertChain() const {
    if (!engine_ || engine_->state() != DtlsEngine::State::kConnected ||
        !engine_->peer_certificate()) {
        return nullptr;
    }
    X509* certificate = engine_->peer_certificate();
    // With a null output, i2d_X509 only returns the encoded length, which sizes the buffer.
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return nullptr;
    std::vector<uint8_t> der(static_cast<size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return std::make_unique<SSLCertChain>(std::vector<std::vector<uint8_t>>{std::move(der)});
}

bool DtlsTransportInternalImpl::AppendSrtpKeyingMaterial(std::vector<uint8_t>& keying_material) {
    int suite = 0;
    if (!GetSrtpCryptoSuite(&suite)) return false;
    // The block holds keys and salts for both directions: 16-byte keys with 14-byte salts take 2 *
    // (16 + 14) = 60 bytes. The export goes into a local buffer, so a failure leaves the caller's
    // bytes unchanged.
    std::vector<uint8_t> material(SrtpKeyingMaterialSize(suite));
    if (material.empty() ||
        !engine_->ExportKeyingMaterial(kDtlsSrtpExporterLabel, material.data(), material.size())) {
        return false;
    }
    keying_material.insert(keying_material.end(), material.begin(), material.end());
    return true;
}

void DtlsTransportInternalImpl::SetWritable(bool writable) {
    // Callers pass the wanted value without checking the old one; only a real change is signalled.
    if (writable_ == writable) return;
    // Stored before the signal, so a listener that calls writable() or SendPacket from its
    // callback meets the new value.
    writable_ = writable;
    SignalWritableState.Send(this);
    if (writable_) SignalReadyToSend.Send(this);
}

void DtlsTransportInternalImpl::SetReceiving(bool receiving) {
    if (receiving_ == receiving) return;
    receiving_ = receiving;
    SignalReceivingState.Send(this);
}

void DtlsTransportInternalImpl::SetDtlsState(DtlsTransportState state) {
    // Repeated states stay silent, and the member is set before the notice because listeners such
    // as DtlsSrtpTransport read dtls_state() rather than the argument.
    if (dtls_state_ == state) return;
    dtls_state_ = state;
    SendDtlsState(this, state);
}

}  // namespace webrtc
