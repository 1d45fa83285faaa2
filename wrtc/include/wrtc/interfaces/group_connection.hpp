// The media connection of a group call (and of its screen share): a native connection to the
// service's media server instead of to a peer. It invents its SSRCs, writes the join payload the
// host hands to the service, takes the server's answer as remote ICE and DTLS parameters,
// candidates and codecs, and then runs as the ICE-controlled, DTLS-server side of one transport,
// reported connecting and connected as it comes and goes, and failed (finally) once it is lost
// for good after a connect: ICE gave up, nothing arrived for the dead-path time, or the server
// ended the DTLS session.
// Remote participants' audio is found from the RTP packets themselves; their videos are added and
// removed on request. For broadcasts it switches to a stream mode in which no transport is used
// and the media come from parts the host downloads.
//
//   auto connection = std::make_shared<GroupConnection>(/*presentation=*/false, /*conference=*/false);
//   connection->open();
//   std::string payload = connection->get_join_payload();   // to the service
//   ResponsePayload answer(serverAnswer);
//   connection->set_connection_mode(ConnectionMode::Rtc);
//   connection->set_remote_params(answer.transport, std::move(answer.fingerprint));
//   for (const auto& candidate : answer.candidates) connection->add_ice_candidate(...);
//   connection->create_channels(answer.media);
//   ...
//   connection->close();
//
// Threads: the payload, remote parameters and candidates, gathering and the data channel on the
// network thread; packet inspection, the silent-audio clean-up, SSRC mappings and video add and
// remove on the worker thread; state reports on the signaling thread, where the broadcast stream
// also works. The mode switch, channel creation and the broadcast methods run on the caller's
// thread; the first two wait for the worker thread, where what is wanted of remote media (the
// incoming media switched on, the videos named) changes, in order with the packets. Every posted
// task holds only a weak reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <wrtc/interfaces/native_network_interface.hpp>
#include <wrtc/interfaces/response_payload.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/models/media_segment.hpp>
#include <wrtc/models/segment_part_request.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/p2p/connection.h"

namespace wrtc::interfaces {

namespace mtproto {
class MTProtoStream;
}

class GroupConnection final : public NativeNetworkInterface {
public:
    // Silent incoming audio is looked for this often, and dropped after this much silence.
    static constexpr int64_t kAudioCleanupIntervalMs = 500;
    static constexpr int64_t kAudioSilenceTimeoutMs = 1000;
    // A broadcast stream counts as connected this long after it was started.
    static constexpr int64_t kStreamConnectDelayMs = 500;
    // The only payload type remote participants' audio is taken from.
    static constexpr uint8_t kOpusPayloadType = 111;
    // A transport that was connected and is no longer usable has failed once ICE has given up on
    // every pair, or once nothing has arrived on any pair for the kit's dead-path time (as long
    // as the kit checks a pair that gets no answers before it gives it up). It is looked at this
    // often while it is not usable.
    static constexpr int64_t kDeadPathMs = webrtc::ConnectionTimeouts{}.write_timeout;
    static constexpr int64_t kTransportWatchIntervalMs = 1000;

    GroupConnection(bool isPresentation, bool isConference);
    ~GroupConnection() override;

    // The transport stack, the SSRCs, the audio clean-up timer.
    void open() override;
    // Clears the SSRC groups and ends the broadcast stream, then the transport.
    void close() override;

    // After open().
    std::string get_join_payload();
    // A new server session (new ICE credentials) gets a DTLS handshake and a data channel of its
    // own; the answer of before keeps both, and an open data channel is announced as opened
    // again (on_data_channel_opened), as after any switch to RTC.
    void set_remote_params(models::PeerIceParameters parameters,
                           std::unique_ptr<webrtc::SSLFingerprint> fingerprint);
    // Throws wrtc::SdpParseException for a candidate that does not parse.
    void add_ice_candidate(const models::IceCandidate& candidate) const override;
    // Makes the outgoing channels for the answer's codecs; channels already made for this
    // connection's SSRCs stay as they are. Then, in RTC, the incoming channels for what is
    // wanted, with these codecs.
    void create_channels(const ResponsePayload::Media& media);
    ResponsePayload::Media get_media_config() const;

    // Throws wrtc::RTCException "Invalid connection mode" for NONE or an unknown value, before
    // anything changes. A switch from another mode is reported afresh: connecting at once, then
    // connected as a first connect. In RTC the transport counts only once set_remote_params has
    // applied the answer, also when it stayed up from before.
    // What the call wants of remote media (enable_*_incoming, the videos named) is kept whatever
    // the mode: a broadcast is given all of it when it starts, and the incoming channels, which
    // go while a broadcast plays, are made for it again once create_channels has the answer.
    void set_connection_mode(ConnectionMode mode);
    ConnectionMode get_connection_mode() const override;

    // The broadcast stream's methods; each throws wrtc::RTCException "MTProto stream not
    // initialized" outside the stream modes. A part status the stream does not act on
    // (Downloading, or a value outside the enumeration) is dropped without an error.
    void connect_media_stream();
    void send_broadcast_part(int64_t segmentId, int32_t partId,
                             models::MediaSegment::Part::Status status, bool qualityUpdate,
                             const std::optional<bytes::binary>& data) const;
    void send_broadcast_timestamp(int64_t timestamp) const;
    // Each function returns whether the request was taken; see MTProtoStream.
    void on_request_broadcast_part(const std::function<bool(models::SegmentPartRequest)>& callback);
    void on_request_broadcast_timestamp(const std::function<bool()>& callback);

    // Conference calls: fired once per remote audio SSRC nobody is known to send.
    void on_request_participants(const std::function<void()>& callback);
    void update_audio_ssrc_mappings(const std::vector<models::SsrcMapping>& mappings);
    // The main SSRC of the added video, 0 when the endpoint is known already. Named in any
    // mode, a video is the call's until it is removed: received in RTC, shown by a broadcast.
    uint32_t add_incoming_video(int64_t userId, const std::string& endpoint,
                                const std::vector<models::SsrcGroup>& ssrcGroups);
    // Whether the endpoint was named (or its broadcast showed it).
    bool remove_incoming_video(const std::string& endpoint);
    // Not owned; used by the channels made afterwards.
    void set_e2e_encryptor(media::E2EEncryptor* encryptor);

    void enable_audio_incoming(bool enable) override;
    void enable_video_incoming(bool enable, bool isScreen) override;

    uint32_t audio_ssrc() const { return audioSsrc; }
    std::vector<models::SsrcGroup> ssrc_groups() const;

protected:
    std::pair<std::set<webrtc::SocketAddress>, std::vector<webrtc::RelayServerConfig>>
    get_stun_and_turn_servers() override;
    webrtc::RelayPortFactoryInterface* get_relay_port_factory() override;
    void set_port_allocator_flags(webrtc::BasicPortAllocator* portAllocator) override;
    webrtc::TimeDelta get_regather_on_failed_networks_interval() override;
    bool get_custom_parameter_bool(const std::string& name) const override;
    bool supports_renomination() const override;
    webrtc::IceRole ice_role() const override;
    webrtc::IceMode ice_mode() const override;
    int candidate_pool_size() const override;
    bool is_group_connection() const override;
    std::optional<webrtc::SSLRole> dtls_role() const override;
    void register_transport_callbacks(webrtc::P2PTransportChannel* transportChannel) override;
    void state_updated(bool isConnected) override;
    void transport_failed() override;
    void start() override;
    void rtp_packet_received(const webrtc::RtpPacketReceived& packet) override;
    bool makes_incoming_channels() const override;

private:
    std::shared_ptr<GroupConnection> self();
    std::weak_ptr<GroupConnection> weak_self();
    std::shared_ptr<mtproto::MTProtoStream> stream() const;
    std::shared_ptr<mtproto::MTProtoStream> require_stream() const;

    // Serialized by stateMutex: decides from the mode and the flags whether to report.
    void update_connected_state();
    // Under stateMutex, on a switch from one mode to another: what the call hears next is a
    // first connect in the new mode, not a reconnection.
    void begin_mode_locked();
    // Network thread. A new data channel in place of the one before, which goes with its SCTP
    // association; the call is told when the new one opens.
    void restart_data_channel();
    void start_gathering();
    void watch_transport();
    void on_transport_watch();
    // Why the transport has failed, or null while it may still come back.
    const char* transport_failure() const;
    // Any thread: the final report; no other follows it.
    void report_failed();
    // Worker thread.
    void add_audio_stream(uint32_t ssrc, int64_t userId);
    void arm_audio_cleanup();
    void remove_silent_audio();

    uint32_t audioSsrc = 0;
    uint32_t videoBaseSsrc = 0;
    mutable std::mutex ssrcMutex;
    std::vector<models::SsrcGroup> ssrcGroups;
    const bool isPresentation;
    const bool isConference;

    std::mutex stateMutex;
    bool transportConnected = false;
    // In RTC mode: set_remote_params has applied the answer of the latest switch to RTC.
    bool answerApplied = false;
    bool streamConnected = false;
    // None after a switch from one mode to another: the new mode's state is reported afresh,
    // even when it equals the last report of the mode before.
    std::optional<bool> reportedConnected = false;
    std::atomic<ConnectionMode> connectionMode{ConnectionMode::None};
    // Network thread: the transport was usable in the current RTC mode, and a watch is armed.
    bool transportWasConnected = false;
    bool watchingTransport = false;

    mutable std::mutex mediaMutex;
    ResponsePayload::Media mediaConfig;

    mutable std::mutex streamMutex;
    std::shared_ptr<mtproto::MTProtoStream> broadcastStream;

    // Worker thread only.
    // The incoming channels are made: in RTC mode once create_channels has the answer's codecs.
    bool channelsMade = false;
    std::map<uint32_t, int64_t> ssrcMappings;
    std::unordered_set<uint32_t> requestedSsrcs;
    utils::synchronized_callback<void()> participantsRequest;
};

}  // namespace wrtc::interfaces
