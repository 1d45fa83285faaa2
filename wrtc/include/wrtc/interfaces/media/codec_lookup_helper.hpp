// Where content negotiation's offer/answer engine finds its codecs (a vendor over the media
// engine, with retransmission) and its payload-type suggester (the connection's).
#pragma once

#include "kit/pc/codec_vendor.h"
#include "kit/pc/media_engine.h"
#include "kit/pc/payload_type_suggester.h"

namespace wrtc::interfaces::media {

class CodecLookupHelper final : public webrtc::CodecLookupHelper {
public:
    // Neither is owned; both must outlive the helper.
    CodecLookupHelper(const webrtc::MediaEngineInterface* mediaEngine,
                      webrtc::PayloadTypeSuggester* payloadTypeSuggester);
    ~CodecLookupHelper() override;

    webrtc::PayloadTypeSuggester* PayloadTypeSuggester() override;
    webrtc::CodecVendor* GetCodecVendor() override;

private:
    webrtc::CodecVendor codecVendor;
    webrtc::PayloadTypeSuggester* payloadTypeSuggester;
};

}  // namespace wrtc::interfaces::media
