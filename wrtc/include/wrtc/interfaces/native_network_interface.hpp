// The shared base of the private-call and group-call connections: a complete media transport
// built from the kit's parts without SDP (port allocator, ICE transport, DTLS over it, DTLS-SRTP
// for RTP and RTCP, the Call, the channel manager, the local certificate and ICE credentials),
// one "connected" flag made of the ICE and DTLS states (and a DTLS session the far end ended
// after its handshake told apart as a transport lost for good), received RTP, RTCP and
// sent-packet notices routed to the Call, and a teardown in a fixed order. Its media half attaches
// local tracks to the outgoing channels, keeps the incoming channels per remote endpoint (limited,
// recorded, switched off and on), and sends data-channel messages.
//
// What differs between the two kinds of call is asked of the subclass through the pure hooks
// below: servers, allocator flags, roles, intervals, what a state change or a received RTP
// packet means, and what starts after set-up. A subclass's open() calls init_connection from a
// thread that may block on the network and worker threads; owners call close() before they
// release the last reference (instances always live in a shared pointer), and one released
// without it is taken apart by its destructor in the same order.
//
// Threads: ICE, DTLS, DTLS-SRTP and the data channel are made, used and destroyed on the network
// thread, where the aggregate flag and state_updated run; the Call, the channel manager and every
// media channel live on the worker thread, which received RTP and RTCP are posted to. The
// contents mutex guards the incoming channel and content maps; channels are destroyed only after
// it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/interfaces/media/frame_transformer.hpp>
#include <wrtc/interfaces/media/local_video_adapter.hpp>
#include <wrtc/interfaces/network_interface.hpp>
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>
#include <wrtc/interfaces/video_formats.hpp>
#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>
#include <wrtc/models/ice_candidate.hpp>
#include <wrtc/models/media_content.hpp>

#include "kit/base/socket_server.h"
#include "kit/base/time_delta.h"
#include "kit/call/call.h"
#include "kit/dtls/crypto_options.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/rtc_certificate.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/ssl_role.h"
#include "kit/net/async_dns_resolver.h"
#include "kit/net/socket_address.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/ice_parameters.h"
#include "kit/p2p/ice_transport_interface.h"
#include "kit/p2p/p2p_transport_channel.h"
#include "kit/p2p/port_allocator.h"
#include "kit/p2p/relay_port_factory_interface.h"
#include "kit/pc/local_audio_sink_adapter.h"
#include "kit/pc/payload_type_suggester.h"
#include "kit/rtp/rtp_packet_received.h"
#include "kit/video/sdp_video_format.h"

namespace wrtc::interfaces {

namespace media {
class ChannelManager;
namespace channels {
class IncomingAudioChannel;
class IncomingVideoChannel;
class OutgoingAudioChannel;
class OutgoingVideoChannel;
}  // namespace channels
}  // namespace media

class NativeNetworkInterface : public NetworkInterface,
                               public std::enable_shared_from_this<NativeNetworkInterface> {
public:
    using H264FormatParameters = interfaces::H264FormatParameters;

    // Incoming audio channels kept at most, and how long one must have been silent to make
    // room for a new one.
    static constexpr size_t kMaxIncomingAudioChannels = 11;
    static constexpr int64_t kSilenceBeforeEvictionMs = 1000;
    // Contents are recorded only while fewer audio contents than this are.
    static constexpr size_t kMaxRecordedAudioContents = 10;

    NativeNetworkInterface();
    ~NativeNetworkInterface() override;

    // Tears down in a fixed order: media on the worker thread (channels, sinks, the Call, the
    // channel manager), then, the first time only, the transport on the network thread, then
    // the callbacks. A second close repeats only the (empty) worker step and the callbacks.
    void close() override;
    // Posted to the network thread: sent at once while the data channel is open, queued until it
    // opens otherwise, dropped without a data channel. Throws wrtc::RTCException for a message
    // larger than the data channel's largest (SctpDataChannelProviderInterfaceImpl::
    // kMaxMessageSize), and for one that would make the bytes posted and waiting in the data
    // channel more than its kMaxQueuedBytes, before anything is posted.
    void send_data_channel_message(const bytes::binary& message) const override;
    // The same for a message that describes the whole of some state (the receiver video
    // constraints, a private call's media state): one that has not left yet, whether still
    // posted or waiting in the data channel, is replaced by it, so however often it is sent at
    // most one waits. Never refused for what waits.
    void send_data_channel_state(const bytes::binary& message) const override;
    // The newest audio (video) track feeds the outgoing audio (video) channel: an earlier one is
    // detached, and its handle no longer switches the channel. Throws wrtc::RTCException
    // "Unsupported track type" for any other track.
    std::unique_ptr<media::tracks::MediaTrackInterface> add_outgoing_track(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) override;
    // The sinks reach only channels made afterwards.
    void add_incoming_audio_track(const std::weak_ptr<media::RemoteAudioSink>& sink) override;
    void add_incoming_video_track(const std::weak_ptr<media::RemoteVideoSink>& sink,
                                  bool isScreen) override;
    ConnectionMode get_connection_mode() const override;
    // What is wanted is set on the worker thread, in order with the packets that make channels
    // of streams not seen before; both block until the channels there match it.
    void enable_audio_incoming(bool enable) override;
    void enable_video_incoming(bool enable, bool isScreen) override;

    // Null before init_connection.
    std::unique_ptr<webrtc::SSLFingerprint> local_fingerprint() const;
    models::PeerIceParameters local_ice_parameters();
    // The ids of the recorded video contents, in id order.
    std::vector<std::string> get_endpoints();

    // The kit's defaults with the SRTP GCM suites and encrypted header extensions on: the
    // transport's, and every media channel's.
    static webrtc::CryptoOptions get_default_crypto_options() {
        webrtc::CryptoOptions options;
        options.srtp.enable_gcm_crypto_suites = true;
        options.srtp.enable_encrypted_rtp_header_extensions = true;
        return options;
    }

    static std::vector<webrtc::SdpVideoFormat> filter_supported_video_formats(
        const std::vector<webrtc::SdpVideoFormat>& formats);
    static H264FormatParameters parse_h264_format_parameters(const webrtc::SdpVideoFormat& format);
    static int get_h264_profile_level_id_priority(const std::string& profileLevelId);
    static int get_h264_packetization_mode_priority(const std::string& packetizationMode);
    static int get_h264_level_assymetry_allowed_priority(const std::string& levelAssymetryAllowed);

protected:
    // The hooks, in the order of their slots.
    virtual std::pair<std::set<webrtc::SocketAddress>, std::vector<webrtc::RelayServerConfig>>
    get_stun_and_turn_servers() = 0;
    // Owned by the subclass; null: the kit's own relay ports.
    virtual webrtc::RelayPortFactoryInterface* get_relay_port_factory() = 0;
    virtual void set_port_allocator_flags(webrtc::BasicPortAllocator* portAllocator) = 0;
    virtual webrtc::TimeDelta get_regather_on_failed_networks_interval() = 0;
    virtual bool get_custom_parameter_bool(const std::string& name) const = 0;
    virtual bool supports_renomination() const = 0;
    virtual webrtc::IceRole ice_role() const = 0;
    virtual webrtc::IceMode ice_mode() const = 0;
    virtual int candidate_pool_size() const = 0;
    virtual bool is_group_connection() const = 0;
    virtual std::optional<webrtc::SSLRole> dtls_role() const = 0;
    // After the base's own subscriptions on a new ICE transport.
    virtual void register_transport_callbacks(webrtc::P2PTransportChannel* transportChannel) = 0;
    // Network thread: every change of the aggregate flag, once, in order.
    virtual void state_updated(bool isConnected) = 0;
    // Network thread, at most once per DTLS session: the far end ended the session after its
    // handshake (a close alert, or a fatal one). Nothing brings that session back, whatever ICE
    // still does, so the transport is lost for good; the subclass reports the connection failed.
    virtual void transport_failed() = 0;
    virtual void start() = 0;
    // Worker thread: every RTP packet that unprotects and parses.
    virtual void rtp_packet_received(const webrtc::RtpPacketReceived& packet) = 0;

    // From the subclass's open(), on a thread that may block on the network and worker threads:
    // credentials, certificate, the transport chain, the Call, the channel manager, the video
    // formats and payload kinds. `supportsPacketSending`: sent-packet notices feed the Call's
    // congestion control. Makes nothing once the connection is closed, also when close() runs
    // meanwhile.
    void init_connection(bool supportsPacketSending);
    // Network thread: a new port allocator, ICE transport and DTLS transport, each replacing its
    // predecessor, joined to the DTLS-SRTP transport.
    void reset_dtls_srtp_transport();
    // Network thread: unsubscribes and frees the transport chain in the order of its references
    // (data channel, DTLS-SRTP, DTLS, ICE, allocator).
    void release_transports_n();
    // Marks the connection closed, frees the media on the worker thread and then, the first time
    // only, the transport chain on the network thread; whether it was closed already. close()
    // does this, and so does the destructor of a connection released without close() (a
    // subclass whose members the chain uses does it in its own destructor, before they go).
    bool tear_down();
    void dtls_ready_to_send(bool isReadyToSend);
    void dtls_state_changed_n(webrtc::DtlsTransportState state);
    void update_aggregate_states_n();
    void handle_role_conflict();

    // Worker thread: records the content of a remote endpoint (a known endpoint keeps the
    // content it has) and makes its channel when one is wanted and it has none. An endpoint's
    // channel is never replaced: two channels for the same SSRCs would leave both silent.
    void add_incoming_smart_source(const std::string& endpoint,
                                   const models::MediaContent& content);
    // Worker thread: makes the incoming channels what the recorded contents and the wanted
    // media say: a channel for every recorded content that wants one and has none, and none for
    // any other. Whatever changed, and in whatever order, this is where it ends.
    void update_incoming_channels();
    // Worker thread: whether the endpoint of this content is to have a channel now.
    bool wants_channel(const models::MediaContent& content) const;
    // Worker thread: whether incoming channels are made at all now. A group connection makes
    // none while a broadcast plays its media, nor before an answer has given it their codecs.
    virtual bool makes_incoming_channels() const { return true; }
    // Worker thread: drops the endpoint's audio channel and its recorded content.
    void remove_incoming_audio(const std::string& endpoint);
    // Destroys channels taken out of the maps (never under the contents mutex), lowering the
    // audio sink's source count once per audio channel.
    void destroy_incoming_channels(
        std::vector<std::unique_ptr<media::channels::IncomingAudioChannel>> audio,
        std::vector<std::unique_ptr<media::channels::IncomingVideoChannel>> video);

    std::unique_ptr<webrtc::BasicPortAllocator> portAllocator;
    webrtc::scoped_refptr<webrtc::RTCCertificate> localCertificate;
    std::unique_ptr<webrtc::BasicAsyncDnsResolverFactory> asyncResolverFactory;
    std::mutex contentsMutex;
    std::unique_ptr<webrtc::Call> call;
    std::unique_ptr<webrtc::SdpPayloadTypeSuggester> payloadTypeSuggester;
    webrtc::LocalAudioSinkAdapter localAudioAdapter;
    media::LocalVideoAdapter localVideoAdapter;
    std::weak_ptr<media::RemoteAudioSink> audioSink;
    std::weak_ptr<media::RemoteVideoSink> cameraSink;
    std::weak_ptr<media::RemoteVideoSink> screenSink;
    std::unique_ptr<media::ChannelManager> channelManager;
    // Set and reset on the worker thread.
    std::unique_ptr<media::channels::OutgoingAudioChannel> outgoingAudioChannel;
    std::unique_ptr<media::channels::OutgoingVideoChannel> outgoingVideoChannel;
    models::PeerIceParameters localParameters;
    models::PeerIceParameters remoteParameters;
    webrtc::SocketServer* socketServer = nullptr;
    std::unique_ptr<webrtc::DtlsTransportInternalImpl> dtlsTransport;
    std::unique_ptr<WrappedDtlsSrtpTransport> dtlsSrtpTransport;
    std::unique_ptr<webrtc::IceTransportInternal> transportChannel;
    webrtc::scoped_refptr<webrtc::IceTransportWithPointer> iceTransport;
    std::vector<webrtc::SdpVideoFormat> supportedVideoFormats;
    media::E2EEncryptor* frameEncryptor = nullptr;
    PayloadKinds payloadKinds;
    std::unique_ptr<SctpDataChannelProviderInterfaceImpl> dataChannelInterface;
    // The bytes of data-channel messages posted and not yet taken by the provider, and of those
    // it holds (SctpDataChannelProviderInterfaceImpl::count_queued_bytes: every provider made is
    // given it).
    const std::shared_ptr<std::atomic<size_t>> dataChannelQueuedBytes =
        std::make_shared<std::atomic<size_t>>(0);
    std::map<std::string, std::unique_ptr<media::channels::IncomingAudioChannel>>
        incomingAudioChannels;
    std::map<std::string, std::unique_ptr<media::channels::IncomingVideoChannel>>
        incomingVideoChannels;
    std::map<std::string, models::MediaContent> incomingContents;
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    // Network thread: the current DTLS session finished its handshake.
    bool dtlsSessionEstablished = false;
    // Set before the teardown: the DTLS session goes without its close alert, for a connection
    // whose call is handed over, not ended, so the peer does not take it for a hang-up.
    std::atomic<bool> quietTeardown{false};

private:
    // The tracks the local adapters are attached to, so the adapters leave them on close (a
    // track outlives a connection) and when a newer track replaces them. Guarded by
    // tracksMutex; each handle knows the generation it switches.
    std::mutex tracksMutex;
    webrtc::scoped_refptr<webrtc::AudioTrackInterface> outgoingAudioTrack;
    webrtc::scoped_refptr<webrtc::VideoTrackInterface> outgoingVideoTrack;
    uint64_t audioTrackGeneration = 0;
    uint64_t videoTrackGeneration = 0;

    // The state message posted and not yet taken by the network thread; a newer one replaces
    // it there rather than being posted behind it.
    mutable std::mutex stateMessageMutex;
    mutable std::optional<bytes::binary> postedStateMessage;

    void detach_outgoing_tracks();
    // Worker thread: makes the endpoint's channel unless it has one; false when none could be
    // made (the audio channels are full, or the kit refused it).
    bool make_incoming_channel(const std::string& endpoint, const models::MediaContent& content);
};

}  // namespace wrtc::interfaces
