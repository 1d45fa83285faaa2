// One media section of a connection: its send and receive media channels joined to the
// connection's RTP transport. The local description gives the receive codecs and header
// extensions and the streams we send; the remote description gives the send codecs and header
// extensions and the streams we receive; the directions of both and Enable gate sending and
// playout.
//
//   auto channel = std::make_unique<VoiceChannel>(worker, network, signaling, std::move(send),
//                                                 std::move(receive), "0", false, crypto, &ids);
//   network->BlockingCall([&] { channel->SetRtpTransport(rtp_transport); });
//   worker->BlockingCall([&] {
//       channel->SetLocalContent(&local, SdpType::kOffer, error);
//       channel->SetRemoteContent(&remote, SdpType::kAnswer, error);
//   });
//   channel->Enable(true);
//   ...
//   network->BlockingCall([&] { channel->SetRtpTransport(nullptr); });
//   worker->BlockingCall([&] { channel.reset(); });
//
// Threads: SetRtpTransport on the network thread; the content calls, the media channels and
// destruction on the worker thread; Enable from any thread (it runs on the worker). Received
// RTP comes in on the network thread and is handed to the worker; what the media channels send
// goes from the worker to the network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/thread.h"
#include "kit/base/unique_id_generator.h"
#include "kit/call/transport.h"
#include "kit/dtls/crypto_options.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/pc/media_channel.h"
#include "kit/pc/rtp_parameters.h"
#include "kit/pc/sdp_type.h"
#include "kit/pc/session_description.h"
#include "kit/rtp/rtp_demuxer.h"

namespace webrtc {

class BaseChannel : public RtpPacketSinkInterface, private Transport {
public:
    ~BaseChannel() override;
    BaseChannel(const BaseChannel&) = delete;
    BaseChannel& operator=(const BaseChannel&) = delete;

    const std::string& mid() const { return mid_; }
    MediaType media_type() const { return send_channel_->media_type(); }
    bool srtp_required() const { return srtp_required_; }

    // Network thread. Registers the channel's demuxer sink (once the descriptions say what it
    // takes) and follows the transport's readiness; null detaches. Done before destruction.
    bool SetRtpTransport(RtpTransport* rtp_transport);

    // Worker thread. False, with `error` saying why (and logged), when the description does
    // not fit the channel; what could be applied stays applied.
    bool SetLocalContent(const MediaContentDescription* content, SdpType type, std::string& error);
    bool SetRemoteContent(const MediaContentDescription* content, SdpType type, std::string& error);

    // Any thread: off stops all RTP of the send streams and the playout of the receive streams.
    void Enable(bool enable);
    // Worker thread.
    bool enabled() const { return enabled_; }

    MediaSendChannelInterface* media_send_channel() { return send_channel_.get(); }
    MediaReceiveChannelInterface* media_receive_channel() { return receive_channel_.get(); }
    // Null for a channel of the other kind.
    virtual VoiceMediaSendChannelInterface* voice_media_send_channel() { return nullptr; }
    virtual VoiceMediaReceiveChannelInterface* voice_media_receive_channel() { return nullptr; }

    // RtpPacketSinkInterface, network thread.
    void OnRtpPacket(const RtpPacketReceived& packet) override;

protected:
    // Worker thread. The signaling thread, crypto options and SSRC generator are taken as the
    // connection layer hands them over; the transport applies the crypto, and the streams of
    // the descriptions bring their own SSRCs.
    BaseChannel(Thread* worker_thread, Thread* network_thread, Thread* signaling_thread,
                std::unique_ptr<MediaSendChannelInterface> send_channel,
                std::unique_ptr<MediaReceiveChannelInterface> receive_channel, std::string mid,
                bool srtp_required, const CryptoOptions& crypto_options,
                UniqueRandomIdGenerator* ssrc_generator);

private:
    // What the network thread keeps; posted tasks hold it, not the channel.
    struct NetworkState {
        RtpTransport* rtp_transport = nullptr;
        std::optional<RtpDemuxerCriteria> criteria;
        std::vector<RtpExtension> extensions;
    };

    // Transport, worker thread: what the media channels send.
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
    bool SendRtcp(std::span<const uint8_t> packet) override;
    bool SendPacket(bool rtcp, std::span<const uint8_t> packet, const RtpPacketOptions& options);

    bool CheckContent(const MediaContentDescription* content, const char* which,
                      std::string& error) const;
    bool UpdateLocalStreams(const std::vector<StreamParams>& streams, std::string& error);
    bool UpdateRemoteStreams(const std::vector<StreamParams>& streams, std::string& error);
    // Hands the demuxer criteria and the header extensions to the network thread.
    void UpdateTransport();
    void UpdateMediaSendRecvState();
    void OnReadyToSend(bool ready);

    Thread* const worker_thread_;
    Thread* const network_thread_;
    const std::string mid_;
    const bool srtp_required_;
    std::unique_ptr<MediaSendChannelInterface> send_channel_;
    std::unique_ptr<MediaReceiveChannelInterface> receive_channel_;

    // Worker thread.
    bool enabled_ = false;
    bool ready_to_send_ = false;
    std::optional<RtpTransceiverDirection> local_direction_;
    std::optional<RtpTransceiverDirection> remote_direction_;
    std::vector<StreamParams> local_streams_;
    std::vector<StreamParams> remote_streams_;
    std::vector<RtpExtension> receive_extensions_;
    std::vector<uint8_t> receive_payload_types_;

    // Network thread.
    std::shared_ptr<NetworkState> network_ = std::make_shared<NetworkState>();
    std::atomic<bool> attached_{false};

    // Last: tasks posted to the worker stop before anything above goes.
    ScopedTaskSafety worker_safety_;
};

class VoiceChannel final : public BaseChannel {
public:
    // Worker thread.
    VoiceChannel(Thread* worker_thread, Thread* network_thread, Thread* signaling_thread,
                 std::unique_ptr<VoiceMediaSendChannelInterface> send_channel,
                 std::unique_ptr<VoiceMediaReceiveChannelInterface> receive_channel,
                 std::string mid, bool srtp_required, const CryptoOptions& crypto_options,
                 UniqueRandomIdGenerator* ssrc_generator);

    VoiceMediaSendChannelInterface* voice_media_send_channel() override { return voice_send_; }
    VoiceMediaReceiveChannelInterface* voice_media_receive_channel() override {
        return voice_receive_;
    }

private:
    VoiceMediaSendChannelInterface* const voice_send_;
    VoiceMediaReceiveChannelInterface* const voice_receive_;
};

}  // namespace webrtc
