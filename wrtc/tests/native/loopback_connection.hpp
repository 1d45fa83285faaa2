// A native connection for tests: host candidates on loopback only, roles fixed by the side it
// plays, candidates handed to the other side through the connection's own candidate callback,
// the data channel opened by the controlling side, and media channels made straight from
// contents. Two of them, wired with connect_pair, behave like the two ends of a private call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wrtc/interfaces/media/channels/incoming_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/incoming_video_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_video_channel.hpp>
#include <wrtc/interfaces/native_network_interface.hpp>

#include "kit/p2p/ice_candidate.h"
#include "kit/p2p/port_allocator.h"

namespace wrtc::interfaces::testing {

class LoopbackConnection final : public NativeNetworkInterface {
public:
    // Owners call close() before they let go, as with every connection.
    // `controlling`: the ICE role, and the DTLS client. `dataChannel`: whether start() makes
    // the data channel (a peer may have no SCTP). `iceRole`: another ICE role than the one
    // `controlling` names.
    explicit LoopbackConnection(bool controlling, bool dataChannel = true,
                                std::optional<webrtc::IceRole> iceRole = std::nullopt)
        : controlling(controlling), dataChannel(dataChannel), iceRoleOverride(iceRole) {}

    void open() override {
        init_connection(true);
        network_thread().BlockingCall([&] { start(); });
    }

    void add_ice_candidate(const models::IceCandidate& candidate) const override {
        std::shared_ptr<webrtc::IceCandidate> parsed = parse_ice_candidate(candidate);
        network_thread().PostTask([weak = weak_from_this(), parsed] {
            const auto strong = std::static_pointer_cast<const LoopbackConnection>(weak.lock());
            if (strong && strong->transportChannel) {
                strong->transportChannel->AddRemoteCandidate(parsed->candidate());
            }
        });
    }

    // What a peer that ends its DTLS session and keeps its ICE agent does: the DTLS transport
    // goes (its close alert leaves over ICE), the ICE transport stays and answers checks.
    void close_dtls() {
        network_thread().BlockingCall([&] {
            dataChannelInterface.reset();
            dtlsSrtpTransport->SetDtlsTransports(nullptr, nullptr);
            dtlsTransport.reset();
        });
    }
    webrtc::DtlsTransportState dtls_state() const {
        return network_thread().BlockingCall([&] {
            return dtlsTransport ? dtlsTransport->dtls_state()
                                 : webrtc::DtlsTransportState::kClosed;
        });
    }
    webrtc::IceTransportState ice_state() const {
        return network_thread().BlockingCall(
            [&] { return transportChannel->GetIceTransportState(); });
    }
    // How often the transport was reported failed.
    int failures() const {
        std::lock_guard lock(mutex);
        return failureCount;
    }
    // Waits in real time, at most `limit`, for a report of a failed transport.
    bool wait_failed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return stateChanged.wait_for(lock, limit, [&] { return failureCount > 0; });
    }

    // The other side's credentials and certificate, then gathering starts.
    void set_remote(const models::PeerIceParameters& parameters,
                    const webrtc::SSLFingerprint& fingerprint) {
        network_thread().BlockingCall([&] {
            remoteParameters = parameters;
            transportChannel->SetRemoteIceParameters(webrtc::IceParameters(
                parameters.ufrag, parameters.pwd, parameters.supportsRenomination));
            dtlsTransport->SetRemoteParameters(fingerprint.algorithm, fingerprint.digest.data(),
                                               fingerprint.digest.size(), dtls_role());
            transportChannel->MaybeStartGathering();
        });
    }
    void set_remote(const LoopbackConnection& peer) {
        set_remote(peer.localParameters, *peer.local_fingerprint());
    }

    void send_audio(const models::MediaContent& content) {
        outgoingAudioChannel = std::make_unique<media::channels::OutgoingAudioChannel>(
            call.get(), channelManager.get(), dtlsSrtpTransport.get(), content, worker_thread(),
            network_thread(), &localAudioAdapter, payloadKinds, frameEncryptor,
            media::FrameTransformer::LevelProvider());
    }
    void send_video(const models::MediaContent& content) {
        outgoingVideoChannel = std::make_unique<media::channels::OutgoingVideoChannel>(
            call.get(), channelManager.get(), dtlsSrtpTransport.get(), content, worker_thread(),
            network_thread(), &localVideoAdapter, payloadKinds, frameEncryptor);
    }
    void receive(const std::string& endpoint, const models::MediaContent& content) {
        worker_thread().BlockingCall([&] { add_incoming_smart_source(endpoint, content); });
    }
    void set_encryptor(media::E2EEncryptor* encryptor) { frameEncryptor = encryptor; }
    const std::vector<webrtc::SdpVideoFormat>& video_formats() const {
        return supportedVideoFormats;
    }

    // The endpoints with an incoming channel, and those recorded, in id order.
    std::vector<std::string> audio_channels() { return keys_of(incomingAudioChannels); }
    std::vector<std::string> video_channels() { return keys_of(incomingVideoChannels); }
    std::vector<std::string> recorded() { return keys_of(incomingContents); }
    // What a packet of the endpoint's SSRC does to its audio channel's activity.
    void touch(const std::string& endpoint) {
        std::lock_guard lock(contentsMutex);
        if (const auto it = incomingAudioChannels.find(endpoint);
            it != incomingAudioChannels.end()) {
            it->second->update_activity();
        }
    }

    bool is_connected() const { return connected; }
    // Waits in real time, at most `limit`, for the aggregate flag to become `value`.
    bool wait_connected(bool value, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return stateChanged.wait_for(lock, limit, [&] { return connected == value; });
    }
    std::vector<bool> states() const {
        std::lock_guard lock(mutex);
        return stateChanges;
    }
    // RTP packets that reached the hook, by SSRC.
    size_t rtp_count(uint32_t ssrc) const {
        std::lock_guard lock(mutex);
        const auto it = rtpPackets.find(ssrc);
        return it == rtpPackets.end() ? 0 : it->second;
    }

protected:
    std::pair<std::set<webrtc::SocketAddress>, std::vector<webrtc::RelayServerConfig>>
    get_stun_and_turn_servers() override {
        return {};
    }
    webrtc::RelayPortFactoryInterface* get_relay_port_factory() override { return nullptr; }
    void set_port_allocator_flags(webrtc::BasicPortAllocator* allocator) override {
        allocator->set_flags(allocator->flags() | webrtc::PORTALLOCATOR_DISABLE_TCP |
                             webrtc::PORTALLOCATOR_DISABLE_STUN |
                             webrtc::PORTALLOCATOR_DISABLE_RELAY);
    }
    webrtc::TimeDelta get_regather_on_failed_networks_interval() override {
        return webrtc::TimeDelta::Seconds(8);
    }
    bool get_custom_parameter_bool(const std::string&) const override { return false; }
    bool supports_renomination() const override { return true; }
    webrtc::IceRole ice_role() const override {
        if (iceRoleOverride) return *iceRoleOverride;
        return controlling ? webrtc::ICEROLE_CONTROLLING : webrtc::ICEROLE_CONTROLLED;
    }
    webrtc::IceMode ice_mode() const override { return webrtc::ICEMODE_FULL; }
    int candidate_pool_size() const override { return 0; }
    bool is_group_connection() const override { return false; }
    std::optional<webrtc::SSLRole> dtls_role() const override {
        return controlling ? webrtc::SSL_CLIENT : webrtc::SSL_SERVER;
    }
    void register_transport_callbacks(webrtc::P2PTransportChannel* channel) override {
        channel->SubscribeCandidateGathered(
            [this](webrtc::IceTransportInternal*, const webrtc::Candidate& candidate) {
                notify_ice_candidate(models::IceCandidate(webrtc::IceCandidate("0", 0, candidate)));
            });
    }
    void state_updated(bool isConnected) override {
        {
            std::lock_guard lock(mutex);
            stateChanges.push_back(isConnected);
        }
        stateChanged.notify_all();
    }
    void transport_failed() override {
        {
            std::lock_guard lock(mutex);
            ++failureCount;
        }
        stateChanged.notify_all();
    }
    void start() override {
        if (!dataChannel) return;
        dataChannelInterface = std::make_unique<SctpDataChannelProviderInterfaceImpl>(
            env, dtlsTransport.get(), controlling, network_thread().thread());
        dataChannelInterface->count_queued_bytes(dataChannelQueuedBytes);
        dataChannelInterface->on_state_changed([this](bool open) {
            dataChannelOpen = open;
            if (open) notify_data_channel_opened();
        });
        dataChannelInterface->on_message_received(
            [this](const bytes::binary& message) { notify_data_channel_message(message); });
    }
    void rtp_packet_received(const webrtc::RtpPacketReceived& packet) override {
        {
            std::lock_guard lock(mutex);
            ++rtpPackets[packet.Ssrc()];
        }
        std::lock_guard lock(contentsMutex);
        for (auto& [endpoint, channel] : incomingAudioChannels) {
            if (channel && channel->ssrc() == packet.Ssrc()) channel->update_activity();
        }
    }

private:
    template <typename Map>
    std::vector<std::string> keys_of(const Map& map) {
        std::lock_guard lock(contentsMutex);
        std::vector<std::string> keys;
        for (const auto& entry : map) keys.push_back(entry.first);
        return keys;
    }

    const bool controlling;
    const bool dataChannel;
    const std::optional<webrtc::IceRole> iceRoleOverride;
    mutable std::mutex mutex;
    std::condition_variable stateChanged;
    std::vector<bool> stateChanges;
    std::map<uint32_t, size_t> rtpPackets;
    int failureCount = 0;
};

// Each side's candidates go to the other; then both learn the other's credentials.
inline void connect_pair(const std::shared_ptr<LoopbackConnection>& a,
                         const std::shared_ptr<LoopbackConnection>& b) {
    const std::weak_ptr<LoopbackConnection> weakA = a, weakB = b;
    a->on_ice_candidate([weakB](const models::IceCandidate& candidate) {
        if (const auto peer = weakB.lock()) peer->add_ice_candidate(candidate);
    });
    b->on_ice_candidate([weakA](const models::IceCandidate& candidate) {
        if (const auto peer = weakA.lock()) peer->add_ice_candidate(candidate);
    });
    a->set_remote(*b);
    b->set_remote(*a);
}

}  // namespace wrtc::interfaces::testing
