// One side of an offer/answer exchange for tests: a media engine over listed video formats (the
// same both ways), an ECDSA certificate, an SSRC generator and the offer/answer engine.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kit/base/unique_id_generator.h"
#include "kit/dtls/rtc_certificate.h"
#include "kit/pc/codec_vendor.h"
#include "kit/pc/media_engine.h"
#include "kit/pc/media_session.h"
#include "kit/pc/payload_type_suggester.h"
#include "kit/pc/tests/fake_video_codec_factories.h"
#include "kit/pc/transport_description_factory.h"
#include "kit/pc/video_engine.h"
#include "kit/pc/voice_engine.h"

namespace webrtc {

// Wires a codec lookup, a media engine, a certificate and an SSRC generator into a description
// factory, so that a test can negotiate without building a connection. The lookup helper builds
// its codec vendor from the engine and hands out plain pointers to its own members. The side in
// turn hands the factory the addresses of its generator, transports and lookup, so a side should
// stay where it was built for as long as its factory is used.
class TestCodecLookupHelper final : public CodecLookupHelper {
public:
    TestCodecLookupHelper(const MediaEngineInterface* engine, bool rtx) : vendor_(engine, rtx) {}
    webrtc::PayloadTypeSuggester* PayloadTypeSuggester() override { return &suggester_; }
    CodecVendor* GetCodecVendor() override { return &vendor_; }
    SdpPayloadTypeSuggester& suggester() { return suggester_; }

private:
    CodecVendor vendor_;
    SdpPayloadTypeSuggester suggester_;
};

struct NegotiationSide {
    static std::vector<SdpVideoFormat> DefaultFormats() {
        return {SdpVideoFormat("VP8"), SdpVideoFormat("VP9"), H264Format("42e01f", "1")};
    }
    // Sets the Opus number aside in the picker the video engine receives, so that video cannot be
    // given the number voice uses.
    static PayloadTypePicker VoicePayloadTypes() {
        PayloadTypePicker picker;
        picker.Reserve(kOpusPayloadType);
        return picker;
    }

    explicit NegotiationSide(std::vector<SdpVideoFormat> video = DefaultFormats(), bool rtx = true)
        : engine(std::make_unique<VoiceEngine>(),
                 std::make_unique<VideoEngine>(std::make_unique<FormatListEncoderFactory>(video),
                                               std::make_unique<FormatListDecoderFactory>(video),
                                               VoicePayloadTypes())),
          lookup(&engine, rtx),
          factory(&ssrcs, &transports, &lookup),
          certificate(RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(),
                                                                   std::nullopt)) {
        // Runs once every member is built, so the certificate exists by now; the factory already
        // has the address of these transports.
        transports.set_certificate(certificate);
    }

    // Members are built in this order, whatever the initializer list says: the engine before the
    // lookup that takes its address, and the generator, transports and lookup before the factory.
    CompositeMediaEngine engine;
    UniqueRandomIdGenerator ssrcs;
    TransportDescriptionFactory transports;
    TestCodecLookupHelper lookup;
    MediaSessionDescriptionFactory factory;
    scoped_refptr<RTCCertificate> certificate;
};

}  // namespace webrtc
