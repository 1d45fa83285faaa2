// Which codecs a local media section can use, from the media engine's lists, and where the
// offer/answer engine finds them and its payload-type suggester.
#pragma once

#include <vector>

#include "kit/media_base/codec.h"
#include "kit/media_base/media_types.h"
#include "kit/pc/media_engine.h"
#include "kit/pc/payload_type_suggester.h"
#include "kit/pc/rtp_parameters.h"

namespace webrtc {

class CodecVendor {
public:
    // Reads the engine's lists once; without RTX the retransmission codecs are left out.
    CodecVendor(const MediaEngineInterface* media_engine, bool rtx_enabled);

    // Send-only sections use the send codecs, receive-only ones the receive codecs, and the
    // others the send codecs that can also be received. Empty for data.
    std::vector<Codec> CodecsFor(MediaType type, RtpTransceiverDirection direction) const;

private:
    std::vector<Codec> audio_send_;
    std::vector<Codec> audio_recv_;
    std::vector<Codec> video_send_;
    std::vector<Codec> video_recv_;
};

class CodecLookupHelper {
public:
    virtual ~CodecLookupHelper() = default;
    virtual webrtc::PayloadTypeSuggester* PayloadTypeSuggester() = 0;
    virtual CodecVendor* GetCodecVendor() = 0;
};

}  // namespace webrtc
