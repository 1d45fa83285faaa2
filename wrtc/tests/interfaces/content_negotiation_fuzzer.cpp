// The peer's negotiation messages are outside input: whatever records arrive, a context answers
// them, ignores them or throws "Unknown media type", and stays usable; it never crashes. The
// input is read as a script of local tracks, own offers and peer messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kit/base/ref_count.h"
#include "kit/base/unique_id_generator.h"
#include "kit/pc/media_engine.h"
#include "kit/pc/payload_type_suggester.h"
#include "kit/pc/video_engine.h"
#include "kit/pc/voice_engine.h"
#include "kit/rtp/rtp_extension.h"

#include <wrtc/interfaces/content_negotiation.hpp>
#include <wrtc/utils/exceptions.hpp>
#include <wrtc/video_factory/video_factory_config.hpp>

namespace {

using wrtc::interfaces::ContentNegotiationContext;
using wrtc::models::MediaContent;

// Reads the fuzz data from front to back and gives 0 once it is used up. A script cut off at any
// point therefore still yields whole values, and the counts read after the end are 0. It keeps a
// pointer to the data, which must outlive it.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool empty() const { return position >= size; }
    uint8_t byte() { return position < size ? data[position++] : 0; }
    // The first byte is the highest: 01 02 03 04 gives 0x01020304, and with just 01 02 left the
    // result is 0x01020000.
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | byte();
        return value;
    }
    template <size_t N>
    const char* pick(const char* const (&choices)[N]) {
        // The modulo makes a valid index of any byte; with the nine names below, byte 10 picks
        // index 1, "VP8".
        return choices[byte() % N];
    }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

// A track without media, where kind and id are what the script varies.
class Track : public webrtc::MediaStreamTrackInterface {
public:
    Track(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
    std::string kind() const override { return kind_; }
    std::string id() const override { return id_; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return false; }
    TrackState state() const override { return kLive; }

private:
    std::string kind_;
    std::string id_;
};

// Built at the first call and then shared by the contexts of later inputs, as making the codec
// factories for each input would slow the fuzzer down. The object is not deleted, so no destructor
// runs at exit.
const webrtc::MediaEngineInterface& engine() {
    static const auto* made = [] {
        const wrtc::video_factory::VideoFactoryConfig config;
        webrtc::PayloadTypePicker taken;
        // Tells the video engine that the payload type of Opus is taken before it is given the
        // codec factories.
        taken.Reserve(webrtc::kOpusPayloadType);
        return new webrtc::CompositeMediaEngine(
            std::make_unique<webrtc::VoiceEngine>(),
            std::make_unique<webrtc::VideoEngine>(config.create_video_encoder_factory(),
                                                  config.create_video_decoder_factory(), taken));
    }();
    return *made;
}

// This table and those below mix real names and values with empty and unknown ones, to reach both
// the matching and the ignoring of what a peer sends.
constexpr const char* kNames[] = {"opus", "VP8", "VP9", "H264", "AV1", "rtx", "red", "", "x"};
constexpr const char* kParameters[] = {"apt", "profile-level-id", "packetization-mode",
                                       "profile-id", "minptime", ""};
constexpr const char* kValues[] = {"96", "97", "42e01f", "640c1f", "1", "0", "2", "", "zz"};
constexpr const char* kUris[] = {webrtc::RtpExtension::kAudioLevelUri,
                                 webrtc::RtpExtension::kAbsSendTimeUri,
                                 webrtc::RtpExtension::kTransportSequenceNumberUri,
                                 webrtc::RtpExtension::kVideoRotationUri, "", "urn:x"};
constexpr const char* kSemantics[] = {"FID", "SIM", ""};
// "11" and "22" are also SSRCs that content() picks, and "_11" is the name that the section of a
// retired peer stream 11 gets, so tracks and peer streams can clash by name.
constexpr const char* kTrackIds[] = {"mic", "cam", "11", "_11", "", "22"};
constexpr size_t kMaxContents = 4;

MediaContent content(Input& input) {
    MediaContent content;
    // Gives the values 1 to 3; 3 is no known media type and leads to the exception the script loop
    // catches.
    content.type = static_cast<MediaContent::Type>(1 + input.byte() % 3);
    // Few distinct SSRCs, so that contents and channels collide.
    content.ssrc = input.byte() % 2 ? input.byte() % 8 * 11 : input.u32();
    content.userId = static_cast<int64_t>(input.u32());
    // Up to past the bounds of 8 groups and 16 SSRCs a content.
    for (int groups = input.byte() % 10; groups > 0; --groups) {
        wrtc::models::SsrcGroup group{input.pick(kSemantics), {}};
        for (int n = input.byte() % 18; n > 0; --n) group.ssrcs.push_back(input.byte() % 8 * 11);
        content.ssrcGroups.push_back(group);
    }
    for (int types = input.byte() % 5; types > 0; --types) {
        wrtc::models::PayloadType payloadType;
        // An RTP payload type has 7 bits, so half of these values lie outside its range.
        payloadType.id = input.byte();
        payloadType.name = input.pick(kNames);
        // Rate and channels are drawn apart from the name, so "opus" may come with 90000 and no
        // channels.
        payloadType.clockrate = input.byte() % 2 ? 90000 : 48000;
        payloadType.channels = input.byte() % 3;
        for (int n = input.byte() % 3; n > 0; --n) {
            payloadType.parameters.emplace_back(input.pick(kParameters), input.pick(kValues));
        }
        for (int n = input.byte() % 3; n > 0; --n) {
            payloadType.feedbackTypes.push_back({input.byte() % 2 ? "nack" : "transport-cc",
                                                 input.byte() % 2 ? "pli" : ""});
        }
        content.payloadTypes.push_back(payloadType);
    }
    for (int n = input.byte() % 4; n > 0; --n) {
        // The id is a free byte, so two extensions of one content may share it.
        content.rtpExtensions.emplace_back(input.pick(kUris), input.byte());
    }
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    webrtc::UniqueRandomIdGenerator ids;
    webrtc::SdpPayloadTypeSuggester suggester;
    // The context is given the addresses of the engine, the generator and the suggester. The last
    // two are declared before it and so are destroyed after it.
    ContentNegotiationContext context(input.byte() % 2, &engine(), &ids, &suggester);
    context.copy_codecs_from_channel_manager(input.byte() % 2);
    uint32_t lastOffer = 0;
    // The limit of 12 bounds the time one input takes, however long it is.
    for (int step = 0; step < 12 && !input.empty(); ++step) {
        try {
            // Values 2 and 3 both go to the default branch, so half of the byte values send a peer
            // message.
            switch (input.byte() % 4) {
                case 0:
                    context.add_outgoing_channel(webrtc::make_ref_counted<Track>(
                        input.byte() % 2 ? "audio" : "video", input.pick(kTrackIds)));
                    break;
                case 1:
                    if (auto offer = context.get_pending_offer()) lastOffer = offer->exchangeId;
                    break;
                default: {
                    auto message = std::make_unique<ContentNegotiationContext::NegotiationContents>();
                    // An odd byte addresses our last offer, so that answers are reached and not
                    // just offers; lastOffer is 0 as long as none was made.
                    message->exchangeId = input.byte() % 2 ? lastOffer : input.u32();
                    // Kept here because the message is moved away before the reply is compared
                    // with it.
                    const uint32_t exchangeId = message->exchangeId;
                    // Up to past the bound of 4 contents a message.
                    for (int n = input.byte() % 7; n > 0; --n) {
                        message->contents.push_back(content(input));
                    }
                    auto reply = context.set_pending_answer(std::move(message));
                    // A reply must belong to the exchange it answers and hold no more contents
                    // than a peer may send.
                    if (reply && reply->exchangeId != exchangeId) std::abort();
                    if (reply && reply->contents.size() > kMaxContents) std::abort();
                    break;
                }
            }
        } catch (const wrtc::RTCException&) {
        }
        // Both reads follow each step, also one that threw, so that a state left broken shows at
        // the step that broke it.
        context.coordinated_state();
        context.outgoing_channel_ssrc("mic");
    }
    return 0;
}
