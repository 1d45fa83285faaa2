// The media channels a BaseChannel drives: a send channel that owns the send streams of one
// media section and a receive channel that owns its receive streams, both made by the engine
// over a Call. The BaseChannel gives them the transport (through SetInterface) and applies the
// negotiated codecs, header extensions and streams; everything else is the media's own.
//
// Threads: every method runs on the worker thread, except where a comment says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/audio/audio_sink.h"
#include "kit/audio/audio_source.h"
#include "kit/base/rtc_error.h"
#include "kit/base/scoped_refptr.h"
#include "kit/call/frame_transformer_interface.h"
#include "kit/call/transport.h"
#include "kit/media_base/audio_options.h"
#include "kit/media_base/codec.h"
#include "kit/media_base/media_types.h"
#include "kit/media_base/stream_params.h"
#include "kit/pc/rtp_parameters.h"
#include "kit/rtp/rtp_extension.h"
#include "kit/rtp/rtp_packet_received.h"

namespace webrtc {

// Settings of a media channel beyond the negotiated ones; the engine's defaults serve every
// channel this kit makes, so there are none to choose yet.
struct MediaConfig {
    bool operator==(const MediaConfig&) const = default;
};

// What the remote description says about sending: the codecs it accepts (the first one usable
// is sent), the header extensions, the bandwidth and RTCP form.
struct MediaSenderParameters {
    std::vector<Codec> codecs;
    std::vector<RtpExtension> extensions;
    // Bits per second; -1: no limit.
    int max_bandwidth_bps = -1;
    bool rtcp_reduced_size = false;
};

// What the local description says about receiving.
struct MediaReceiverParameters {
    std::vector<Codec> codecs;
    std::vector<RtpExtension> extensions;
    bool rtcp_reduced_size = false;
};

class MediaSendChannelInterface {
public:
    virtual ~MediaSendChannelInterface() = default;
    virtual MediaType media_type() const = 0;

    // Where packets go; null while the channel has no transport. Send streams keep sending
    // into it as it changes.
    virtual void SetInterface(Transport* transport) = 0;
    // False when no codec of the list can be sent, or an extension list cannot be used.
    virtual bool SetSenderParameters(const MediaSenderParameters& parameters) = 0;
    // False when a stream with one of its SSRCs exists, or it has none.
    virtual bool AddSendStream(const StreamParams& stream) = 0;
    virtual bool RemoveSendStream(uint32_t ssrc) = 0;
    // Whether the send streams send at all.
    virtual void SetSend(bool send) = 0;

    // One encoding per SSRC of the stream; empty parameters for an unknown SSRC.
    virtual RtpParameters GetRtpSendParameters(uint32_t ssrc) const = 0;
    virtual RTCError SetRtpSendParameters(uint32_t ssrc, const RtpParameters& parameters,
                                          SetParametersCallback callback) = 0;
    // Every encoded frame of the stream passes the transformer before packetizing; null
    // removes it.
    virtual void SetEncoderToPacketizerFrameTransformer(
        uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) = 0;
};

class MediaReceiveChannelInterface {
public:
    virtual ~MediaReceiveChannelInterface() = default;
    virtual MediaType media_type() const = 0;

    // Where the receive streams' RTCP goes; null while the channel has no transport.
    virtual void SetInterface(Transport* transport) = 0;
    virtual bool SetReceiverParameters(const MediaReceiverParameters& parameters) = 0;
    virtual bool AddRecvStream(const StreamParams& stream) = 0;
    virtual bool RemoveRecvStream(uint32_t ssrc) = 0;
    // Whether received media is played out (audio) or rendered (video).
    virtual void SetReceive(bool receive) = 0;
    // A packet of this channel from the transport.
    virtual void OnPacketReceived(RtpPacketReceived packet) = 0;
    // Every received frame of the stream passes the transformer before decoding; null removes
    // it.
    virtual void SetDepacketizerToDecoderFrameTransformer(
        uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) = 0;
};

class VoiceMediaSendChannelInterface : public MediaSendChannelInterface {
public:
    MediaType media_type() const override { return MediaType::AUDIO; }
    // `enable` false mutes the stream: it keeps sending, silence. A source attaches the stream
    // as its sink (replacing the one before); null detaches it. Options may be null. False for
    // an unknown SSRC.
    virtual bool SetAudioSend(uint32_t ssrc, bool enable, const AudioOptions* options,
                              AudioSource* source) = 0;
};

class VoiceMediaReceiveChannelInterface : public MediaReceiveChannelInterface {
public:
    MediaType media_type() const override { return MediaType::AUDIO; }
    // The channel owns the sink from now on and gives it every frame played of the stream.
    // Replacing it (null: none) destroys the old one once an OnData running on it has
    // returned. A sink for an SSRC without a stream is dropped.
    virtual void SetRawAudioSink(uint32_t ssrc, std::unique_ptr<AudioSinkInterface> sink) = 0;
};

}  // namespace webrtc
