// The video engine's media channels: the video send streams and receive streams of one media
// section, made on a Call. The send channel sends the first codec of the remote description that
// its encoder factory can make, one simulcast layer per SSRC of a stream's SIM group (each with
// its FID partner for retransmissions); the receive channel decodes every codec of the local
// description its decoder factory supports, one stream per announced stream, keyed by its main
// SSRC (the first of its SIM group, else its first).
//
// Threads: the worker thread, as for every media channel; frames reach the send streams on the
// source's thread through the sink each stream is attached with, and leave the receive streams
// on their decode threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/base/environment.h"
#include "kit/call/call.h"
#include "kit/call/video_receive_stream.h"
#include "kit/call/video_send_stream.h"
#include "kit/dtls/crypto_options.h"
#include "kit/pc/media_channel.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/video/video_bitrate_allocator.h"
#include "kit/video/video_codec_factory.h"

namespace webrtc {

class VideoSendChannel final : public VideoMediaSendChannelInterface, private Transport {
public:
    // Neither factory is owned; both must outlive the channel.
    VideoSendChannel(const Environment& env, Call* call, const MediaConfig& config,
                     const VideoOptions& options, const CryptoOptions& crypto_options,
                     VideoEncoderFactory* encoder_factory,
                     VideoBitrateAllocatorFactory* bitrate_allocator_factory);
    ~VideoSendChannel() override;
    VideoSendChannel(const VideoSendChannel&) = delete;
    VideoSendChannel& operator=(const VideoSendChannel&) = delete;

    void SetInterface(Transport* transport) override;
    bool SetSenderParameters(const MediaSenderParameters& parameters) override;
    // The stream's SIM group gives its layers (at most three), its FID groups their
    // retransmission SSRCs; without a SIM group it sends one layer on its first SSRC.
    bool AddSendStream(const StreamParams& stream) override;
    // Any SSRC of the stream names it.
    bool RemoveSendStream(uint32_t ssrc) override;
    void SetSend(bool send) override;
    // One encoding per layer, lowest first. Layers are switched on and off together: a change
    // that leaves some active and some not is refused, as is a per-layer bitrate. The
    // degradation preference is kept as given; the streams never scale their input, which is
    // what MAINTAIN_RESOLUTION asks.
    RtpParameters GetRtpSendParameters(uint32_t ssrc) const override;
    RTCError SetRtpSendParameters(uint32_t ssrc, const RtpParameters& parameters,
                                  SetParametersCallback callback) override;
    // Per layer: `ssrc` names the layer whose frames pass the transformer.
    void SetEncoderToPacketizerFrameTransformer(
        uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) override;
    bool SetVideoSend(uint32_t ssrc, const VideoOptions* options,
                      VideoSourceInterface<VideoFrame>* source) override;

    bool sending() const { return sending_; }
    // The stream that has this SSRC, for its statistics; null when there is none (or no codec
    // yet).
    const VideoSendStream* stream(uint32_t ssrc) const;

private:
    class SourceSink;
    struct SendStream;

    // Transport: the streams send through the channel's present transport.
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
    bool SendRtcp(std::span<const uint8_t> packet) override;

    SendStream* Find(uint32_t ssrc);
    const SendStream* Find(uint32_t ssrc) const;
    // (Re)makes the stream of an entry from the present codec, extensions and options.
    void RecreateStream(SendStream& entry);
    void DestroyStream(SendStream& entry);
    void UpdateSending(SendStream& entry);

    const Environment env_;
    Call* const call_;
    VideoEncoderFactory* const encoder_factory_;
    VideoBitrateAllocatorFactory* const bitrate_allocator_factory_;
    VideoOptions options_;
    std::mutex transport_mutex_;
    Transport* transport_ = nullptr;
    bool sending_ = false;
    std::vector<Codec> send_codecs_;
    std::vector<RtpExtension> extensions_;
    int max_bandwidth_bps_ = -1;
    std::map<uint32_t, std::unique_ptr<SendStream>> streams_;
};

class VideoReceiveChannel final : public VideoMediaReceiveChannelInterface, private Transport {
public:
    // The SSRC receiver reports and feedback are sent from: a receive-only side has none of its
    // own.
    static constexpr uint32_t kReceiverReportSsrc = 1;

    // The decoder factory is not owned and must outlive the channel.
    VideoReceiveChannel(const Environment& env, Call* call, const MediaConfig& config,
                        const VideoOptions& options, const CryptoOptions& crypto_options,
                        VideoDecoderFactory* decoder_factory);
    ~VideoReceiveChannel() override;
    VideoReceiveChannel(const VideoReceiveChannel&) = delete;
    VideoReceiveChannel& operator=(const VideoReceiveChannel&) = delete;

    void SetInterface(Transport* transport) override;
    bool SetReceiverParameters(const MediaReceiverParameters& parameters) override;
    // A stream without a main SSRC (no SIM group, no SSRC) is refused.
    bool AddRecvStream(const StreamParams& stream) override;
    bool RemoveRecvStream(uint32_t ssrc) override;
    // Off: frames are still received and decoded, but reach no sink.
    void SetReceive(bool receive) override;
    void OnPacketReceived(RtpPacketReceived packet) override;
    void SetDepacketizerToDecoderFrameTransformer(
        uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) override;
    bool SetSink(uint32_t ssrc, VideoSinkInterface<VideoFrame>* sink) override;

    bool receiving() const { return receiving_; }
    const VideoReceiveStream* stream(uint32_t ssrc) const;

    // The SSRC a stream is received on: the first of its SIM group, else its first SSRC.
    static uint32_t MainSsrc(const StreamParams& stream);

private:
    struct ReceiveStream {
        StreamParams params;
        uint32_t ssrc = 0;
        VideoReceiveStream* stream = nullptr;
        VideoSinkInterface<VideoFrame>* sink = nullptr;
        scoped_refptr<FrameTransformerInterface> transformer;
    };

    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
    bool SendRtcp(std::span<const uint8_t> packet) override;

    ReceiveStream* Find(uint32_t ssrc);
    const ReceiveStream* Find(uint32_t ssrc) const;
    void RecreateStream(ReceiveStream& entry);
    void DestroyStream(ReceiveStream& entry);

    const Environment env_;
    Call* const call_;
    VideoDecoderFactory* const decoder_factory_;
    // Decode threads send key frame requests too: the transport is guarded.
    std::mutex transport_mutex_;
    Transport* transport_ = nullptr;
    bool receiving_ = false;
    std::vector<Codec> codecs_;
    bool rtcp_reduced_size_ = false;
    RtpHeaderExtensionMap extensions_;
    std::map<uint32_t, ReceiveStream> streams_;
};

}  // namespace webrtc
