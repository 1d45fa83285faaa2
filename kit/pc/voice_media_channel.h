// The voice engine's media channels: Opus send streams and receive streams of one media
// section, made on a Call. The send channel sends the first Opus codec of the remote
// description; the receive channel decodes the first Opus codec of the local one.
//
// Threads: the worker thread, as for every media channel; audio reaches the send streams on
// the capture thread through the source they are attached to, and leaves the receive streams
// on the playout thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/call/audio_receive_stream.h"
#include "kit/call/audio_send_stream.h"
#include "kit/call/call.h"
#include "kit/dtls/crypto_options.h"
#include "kit/pc/frame_transformer_switch.h"
#include "kit/pc/media_channel.h"
#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {

class VoiceSendChannel final : public VoiceMediaSendChannelInterface, private Transport {
public:
    VoiceSendChannel(Call* call, const MediaConfig& config, const AudioOptions& options,
                     const CryptoOptions& crypto_options);
    ~VoiceSendChannel() override;
    VoiceSendChannel(const VoiceSendChannel&) = delete;
    VoiceSendChannel& operator=(const VoiceSendChannel&) = delete;

    void SetInterface(Transport* transport) override { transport_ = transport; }
    bool SetSenderParameters(const MediaSenderParameters& parameters) override;
    bool AddSendStream(const StreamParams& stream) override;
    bool RemoveSendStream(uint32_t ssrc) override;
    void SetSend(bool send) override;
    RtpParameters GetRtpSendParameters(uint32_t ssrc) const override;
    RTCError SetRtpSendParameters(uint32_t ssrc, const RtpParameters& parameters,
                                  SetParametersCallback callback) override;
    void SetEncoderToPacketizerFrameTransformer(
        uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) override;
    bool SetAudioSend(uint32_t ssrc, bool enable, const AudioOptions* options,
                      AudioSource* source) override;

    bool sending() const { return sending_; }
    // The stream of an SSRC, for its statistics; null when there is none (or no codec yet).
    const AudioSendStream* stream(uint32_t ssrc) const;

private:
    class SourceSink;
    struct SendStream;

    // Transport: the streams send through the channel's present transport.
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
    bool SendRtcp(std::span<const uint8_t> packet) override;

    // (Re)makes the stream of an entry from the present codec and extensions.
    void RecreateStream(SendStream& entry);
    void DestroyStream(SendStream& entry);
    void UpdateSending(SendStream& entry);

    Call* const call_;
    Transport* transport_ = nullptr;
    bool sending_ = false;
    std::optional<Codec> send_codec_;
    std::vector<RtpExtension> extensions_;
    int max_bandwidth_bps_ = -1;
    std::map<uint32_t, std::unique_ptr<SendStream>> streams_;
};

class VoiceReceiveChannel final : public VoiceMediaReceiveChannelInterface, private Transport {
public:
    // The SSRC receiver reports are sent from: a receive-only side has none of its own.
    static constexpr uint32_t kReceiverReportSsrc = 1;

    VoiceReceiveChannel(Call* call, const MediaConfig& config, const AudioOptions& options,
                        const CryptoOptions& crypto_options);
    ~VoiceReceiveChannel() override;
    VoiceReceiveChannel(const VoiceReceiveChannel&) = delete;
    VoiceReceiveChannel& operator=(const VoiceReceiveChannel&) = delete;

    void SetInterface(Transport* transport) override { transport_ = transport; }
    bool SetReceiverParameters(const MediaReceiverParameters& parameters) override;
    bool AddRecvStream(const StreamParams& stream) override;
    bool RemoveRecvStream(uint32_t ssrc) override;
    void SetReceive(bool receive) override;
    void OnPacketReceived(RtpPacketReceived packet) override;
    void SetDepacketizerToDecoderFrameTransformer(
        uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) override;
    void SetRawAudioSink(uint32_t ssrc, std::unique_ptr<AudioSinkInterface> sink) override;

    bool playing() const { return playout_; }
    const AudioReceiveStream* stream(uint32_t ssrc) const;

private:
    struct ReceiveStream {
        StreamParams params;
        AudioReceiveStream* stream = nullptr;
        scoped_refptr<FrameTransformerSwitch> transformer;
        std::unique_ptr<AudioSinkInterface> sink;
    };

    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
    bool SendRtcp(std::span<const uint8_t> packet) override;

    void RecreateStream(ReceiveStream& entry);
    void DestroyStream(ReceiveStream& entry);

    Call* const call_;
    const AudioOptions options_;
    Transport* transport_ = nullptr;
    bool playout_ = false;
    std::optional<Codec> receive_codec_;
    RtpHeaderExtensionMap extensions_;
    std::map<uint32_t, ReceiveStream> streams_;
};

}  // namespace webrtc
