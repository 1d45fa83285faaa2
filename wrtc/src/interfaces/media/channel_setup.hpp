// What the four media channels of a connection share in how they are set up: the content
// descriptions they give their kit channel (RTCP multiplexed and reduced-size, no bandwidth
// limit), the crypto options, the transport attachment and the content calls, with the threads
// each step runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wrtc/models/media_content.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "kit/dtls/crypto_options.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/media_base/codec.h"
#include "kit/media_base/stream_params.h"
#include "kit/pc/channel.h"
#include "kit/pc/session_description.h"
#include "kit/rtp/rtp_extension.h"

namespace wrtc::interfaces::media::channels {

// The crypto options of every media channel (those of the connection's transport).
webrtc::CryptoOptions channel_crypto_options();

// The mid of a channel named after an SSRC: its decimal text.
std::string ssrc_mid(uint32_t ssrc);

template <typename Description>
std::unique_ptr<Description> make_description(const std::vector<webrtc::RtpExtension>& extensions,
                                              const std::vector<webrtc::Codec>& codecs,
                                              webrtc::RtpTransceiverDirection direction) {
    auto description = std::make_unique<Description>();
    description->set_rtp_header_extensions(extensions);
    description->set_rtcp_mux(true);
    description->set_rtcp_reduced_size(true);
    description->set_codecs(codecs);
    description->set_bandwidth(-1);
    description->set_direction(direction);
    return description;
}

// The one codec an audio channel names: the payload type's, with in-band FEC and 60 ms frames
// asked for and its feedback types.
webrtc::Codec audio_codec_of(const models::PayloadType& payloadType);

// Throws wrtc::RTCException when the engine made no channel.
std::unique_ptr<webrtc::BaseChannel> require_channel(std::unique_ptr<webrtc::BaseChannel> channel,
                                                     const char* what);

// On the network thread: the channel's transport (null detaches) and, when given, whether the
// transport may route unknown SSRCs by payload type.
void attach_transport(webrtc::BaseChannel& channel, webrtc::RtpTransport* transport,
                      utils::SafeThread& networkThread,
                      std::optional<bool> payloadTypeDemuxing = std::nullopt);

// On the worker thread: the local description as an offer and the remote one as an answer. A
// description the channel cannot use is logged by the channel and otherwise ignored.
void apply_contents(webrtc::BaseChannel& channel, const webrtc::MediaContentDescription& local,
                    const webrtc::MediaContentDescription& remote, utils::SafeThread& workerThread);

}  // namespace wrtc::interfaces::media::channels
