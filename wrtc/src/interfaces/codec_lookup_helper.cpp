/*
 * Gives WebRTC's session description code one codec vendor, owned here, and a payload type
 * suggester that is only borrowed.
 */
#include <wrtc/interfaces/media/codec_lookup_helper.hpp>

namespace wrtc::interfaces::media {

CodecLookupHelper::CodecLookupHelper(const webrtc::MediaEngineInterface* mediaEngine,
                                     webrtc::PayloadTypeSuggester* payloadTypeSuggester)
    : codecVendor(mediaEngine, true), payloadTypeSuggester(payloadTypeSuggester) {}

CodecLookupHelper::~CodecLookupHelper() = default;

webrtc::PayloadTypeSuggester* CodecLookupHelper::PayloadTypeSuggester() {
    return payloadTypeSuggester;
}

// Points into this object, so it is valid only as long as the helper lives.
webrtc::CodecVendor* CodecLookupHelper::GetCodecVendor() { return &codecVendor; }

}  // namespace wrtc::interfaces::media
