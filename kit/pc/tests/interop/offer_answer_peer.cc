// The offer/answer engine against another implementation, over SDP text (sdp_text.h), driven by
// a script with one JSON object per line on stdin/stdout.
//
//   offer_answer_peer offer:  out {"sdp"} (audio and video send-receive with a sender each,
//                             data; bundled), in {"sdp"} (the answer), out {"result","detail"}
//   offer_answer_peer answer: in {"sdp"} (an offer), out {"sdp"} (the answer),
//                             out {"result","detail"}
//
// "result" is "ok" when the other side's answer (or our answer to its offer) negotiated what
// the engine's rules say it must; "detail" says what was negotiated or what went wrong.
#include <boost/json.hpp>
#include <iostream>
#include <sstream>
#include <string>

#include "kit/pc/tests/interop/sdp_text.h"
#include "kit/pc/tests/negotiation_side.h"

namespace {

using namespace webrtc;

// Runs one half of an offer/answer exchange per process and ends with a verdict. RunOffer prints
// an offer, waits for the answer and checks it step by step; RunAnswer reads an offer, prints an
// answer and checks that answer against the offer. Both take our side's sections from OurOptions,
// compare payload numbers and extension ids in CheckAgainstOffer, and leave through Finish. An
// empty problem string means that nothing has failed so far.
constexpr char kAudioLevel[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr char kAbsSendTime[] = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr char kTransportCc[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr char kRotation[] = "urn:3gpp:video-orientation";

void Emit(const boost::json::object& message) {
    // One message is one line, and std::endl flushes it, so a script at the other end of a pipe
    // gets the SDP before this process blocks on its own read.
    std::cout << boost::json::serialize(message) << std::endl;
}

// End of input, broken JSON and an object without "sdp" all give an empty string. sdp_text::Read
// turns that into a description without sections, so RunOffer then reports that the offered
// sections are not there.
std::string ReadSdp() {
    std::string line;
    if (!std::getline(std::cin, line)) return {};
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(line, error);
    if (error || !value.is_object() || !value.as_object().contains("sdp")) return {};
    return std::string(value.at("sdp").as_string());
}

// Writes the last output line and returns the exit code: 0 when problem is empty, otherwise 1 with
// the problem put in front of the detail.
int Finish(const std::string& problem, const std::string& detail) {
    Emit({{"result", problem.empty() ? "ok" : "fail"},
          {"detail", problem.empty() ? detail : problem + "; " + detail}});
    return problem.empty() ? 0 : 1;
}

// Gives text such as "96 VP8, 97 rtx apt=96, ext 2 <uri>, ". The comma after the last entry
// matters, because CheckAgainstOffer searches for a wanted codec together with its comma.
std::string Describe(const MediaContentDescription& media) {
    std::ostringstream out;
    for (const Codec& codec : media.codecs()) {
        out << codec.id << " " << codec.name;
        std::string apt;
        if (codec.GetParam("apt", &apt)) out << " apt=" << apt;
        out << ", ";
    }
    for (const RtpExtension& extension : media.rtp_header_extensions()) {
        out << "ext " << extension.id << " " << extension.uri << ", ";
    }
    return out.str();
}

// Makes one section per pair, in the order given, so RunAnswer can mirror the sections of the
// offer it has read. Audio and video use the same ids for the two extensions they share, since
// bundled sections travel over one transport. A data section gets neither extensions nor a sender.
MediaSessionOptions OurOptions(const std::vector<std::pair<MediaType, std::string>>& sections) {
    MediaSessionOptions options;
    options.bundle_enabled = true;
    options.offer_extmap_allow_mixed = true;
    for (const auto& [type, mid] : sections) {
        MediaDescriptionOptions section(type, mid, RtpTransceiverDirection::kSendRecv, false);
        if (type == MediaType::AUDIO) {
            section.header_extensions = {{kAudioLevel, 1}, {kAbsSendTime, 2}, {kTransportCc, 3}};
            section.AddAudioSender("mic", {"stream"});
        } else if (type == MediaType::VIDEO) {
            section.header_extensions = {{kAbsSendTime, 2}, {kTransportCc, 3}, {kRotation, 13}};
            section.AddVideoSender("cam", {"stream"});
        }
        options.media_description_options.push_back(section);
    }
    return options;
}

// What an answer must hold for an offer: every answered codec offered under the same number
// (retransmission for the same codec), the answered extensions offered with the same ids, and
// `required` among the codecs.
std::string CheckAgainstOffer(const MediaContentDescription& offered,
                              const MediaContentDescription& answered,
                              const std::vector<std::string>& required) {
    for (const Codec& codec : answered.codecs()) {
        // Looks up by number first and compares the format second, so both a known codec under a
        // new number and a known number with another format count as not offered.
        const auto it = std::find_if(offered.codecs().begin(), offered.codecs().end(),
                                     [&](const Codec& o) { return o.id == codec.id; });
        if (it == offered.codecs().end() || !SamePayloadFormat(*it, codec)) {
            return "answered codec " + std::to_string(codec.id) + " " + codec.name +
                   " was not offered so";
        }
    }
    for (const RtpExtension& extension : answered.rtp_header_extensions()) {
        const auto& list = offered.rtp_header_extensions();
        // The extension is rebuilt from its URI and id, so an offered extension answered under a
        // different id is not found.
        if (std::find(list.begin(), list.end(), RtpExtension(extension.uri, extension.id)) ==
            list.end()) {
            return "answered extension " + extension.uri + " was not offered with id " +
                   std::to_string(extension.id);
        }
    }
    const std::string codecs = Describe(answered);
    for (const std::string& wanted : required) {
        // The comma closes the match: "96 VP8" is found in "96 VP8, 97 rtx apt=96, " but would not
        // match a longer name starting with VP8. A wanted string without a number, such as "VP8",
        // matches under whatever number the codec has.
        if (codecs.find(wanted + ",") == std::string::npos) return "missing " + wanted;
    }
    return {};
}

// Returns early while a failure would leave nothing to inspect; after that the checks run in order
// and the first problem found is the one reported.
int RunOffer() {
    // The order of this list counts: VP8 comes first, and the check below expects it as 96 with
    // its retransmission codec as 97.
    NegotiationSide side({SdpVideoFormat("VP8"), SdpVideoFormat("VP9"), H264Format("42e01f", "1"),
                          SdpVideoFormat("AV1")});
    MediaSessionOptions options =
        OurOptions({{MediaType::AUDIO, "a"}, {MediaType::VIDEO, "v"}, {MediaType::DATA, "d"}});
    auto offer = side.factory.CreateOfferOrError(options, nullptr);
    if (!offer.ok()) return Finish(std::string("no offer: ") + offer.error().message(), "");
    Emit({{"sdp", sdp_text::Write(*offer.value())}});

    std::string error;
    // The raw text is kept so that an unreadable answer can be reported whole in the detail.
    const std::string text = ReadSdp();
    const auto answer = sdp_text::Read(text, &error);
    if (!answer) return Finish("unreadable answer: " + error, text);
    const auto* audio = answer->GetContentDescriptionByName("a");
    const auto* video = answer->GetContentDescriptionByName("v");
    const auto* data = answer->GetContentDescriptionByName("d");
    const std::string detail = "audio: " + (audio ? Describe(*audio) : std::string("-")) +
                               " video: " + (video ? Describe(*video) : std::string("-"));
    // Must come before the checks below, which dereference all three descriptions. The size test
    // also turns down an answer with sections beyond the three offered.
    if (!audio || !video || !data || answer->contents().size() != 3) {
        return Finish("the answer does not have the offered sections", detail);
    }
    for (const ContentInfo& content : answer->contents()) {
        if (content.rejected()) return Finish("section " + content.mid() + " rejected", detail);
    }
    const auto* offered = offer.value().get();
    // The names "a", "v" and "d" are the mids given to OurOptions above, so looking them up in our
    // own offer finds a section.
    std::string problem =
        CheckAgainstOffer(*offered->GetContentDescriptionByName("a"), *audio, {"111 opus"});
    if (problem.empty()) {
        problem = CheckAgainstOffer(*offered->GetContentDescriptionByName("v"), *video,
                                    {"96 VP8", "97 rtx apt=96"});
    }
    const std::vector<RtpExtension> audio_extensions = {
        {kAudioLevel, 1}, {kAbsSendTime, 2}, {kTransportCc, 3}};
    const std::vector<RtpExtension> video_extensions = {
        {kAbsSendTime, 2}, {kTransportCc, 3}, {kRotation, 13}};
    // Works on a copy and sorts by id, so the order in which the peer lists its extensions does
    // not matter. The expected lists above are therefore written in rising id order and need to
    // stay that way.
    auto sorted = [](std::vector<RtpExtension> list) {
        std::sort(list.begin(), list.end(),
                  [](const RtpExtension& x, const RtpExtension& y) { return x.id < y.id; });
        return list;
    };
    // Stricter than CheckAgainstOffer, which accepts a subset of the offered extensions: here the
    // peer has to take all of them with their ids.
    if (problem.empty() && sorted(audio->rtp_header_extensions()) != audio_extensions) {
        problem = "audio extensions differ";
    }
    if (problem.empty() && sorted(video->rtp_header_extensions()) != video_extensions) {
        problem = "video extensions differ";
    }
    const Codec& opus = audio->codecs().front();
    if (problem.empty() && (opus.clockrate != 48000 || opus.channels != 2)) {
        problem = "opus is not 48000/2";
    }
    // The offer is send-receive, so a peer with nothing to send can still receive, and recvonly is
    // the matching answer.
    if (problem.empty() && (audio->direction() != RtpTransceiverDirection::kRecvOnly ||
                            video->direction() != RtpTransceiverDirection::kRecvOnly)) {
        problem = "a peer without tracks answers receive-only";
    }
    if (problem.empty() && (!data->as_sctp() || data->as_sctp()->port() != kSctpDefaultPort)) {
        problem = "the data section is not SCTP on port 5000";
    }
    const ContentGroup* bundle = answer->GetGroupByName(kGroupTypeBundle);
    // Compares whole vectors, so a group with the same mids in another order fails as well.
    if (problem.empty() &&
        (!bundle || bundle->content_names != std::vector<std::string>{"a", "v", "d"})) {
        problem = "the answer does not bundle a, v and d";
    }
    // Looking at one section is enough for a bundled answer, where "a" is the first mid of the
    // group and the others share its transport.
    const TransportDescription* transport = answer->GetTransportDescriptionByName("a");
    // An answer has to settle the DTLS role, so active or passive is required. RoleFromName maps
    // an unknown setup value to actpass, which therefore fails here too.
    if (problem.empty() &&
        (!transport || !transport->identity_fingerprint ||
         transport->identity_fingerprint->algorithm != "sha-256" ||
         (transport->connection_role != CONNECTIONROLE_ACTIVE &&
          transport->connection_role != CONNECTIONROLE_PASSIVE))) {
        problem = "the answer's DTLS attributes are wrong";
    }
    return Finish(problem, detail);
}

// Copies type and mid of each offered section into our options, so that the answer lines up with
// the offer section by section, and then asks for send-receive with a sender on audio and video.
int RunAnswer() {
    std::string error;
    const std::string text = ReadSdp();
    const auto offer = sdp_text::Read(text, &error);
    if (!offer) return Finish("unreadable offer: " + error, text);
    std::vector<std::pair<MediaType, std::string>> sections;
    for (const ContentInfo& content : offer->contents()) {
        sections.emplace_back(content.media_description()->type(), content.mid());
    }
    NegotiationSide side;
    auto answer = side.factory.CreateAnswerOrError(offer.get(), OurOptions(sections), nullptr);
    if (!answer.ok()) return Finish(std::string("no answer: ") + answer.error().message(), "");
    Emit({{"sdp", sdp_text::Write(*answer.value())}});

    std::string problem;
    std::string detail;
    for (const ContentInfo& content : answer.value()->contents()) {
        const MediaContentDescription& media = *content.media_description();
        detail += content.mid() + ": " + Describe(media) + " ";
        // The loop goes on after a problem so that the detail describes all sections. Later codec
        // checks are skipped by the next line, but a later rejected section still replaces the
        // problem text.
        if (content.rejected()) problem = "section " + content.mid() + " rejected";
        if (media.type() == MediaType::DATA || !problem.empty()) continue;
        // Opus is wanted under 111, which holds for an offer that numbers it so, while VP8 may
        // have any number the offer gave it.
        problem = CheckAgainstOffer(*offer->GetContentDescriptionByName(content.mid()), media,
                                    {media.type() == MediaType::AUDIO ? "111 opus" : "VP8"});
        // Our options ask for both directions, so anything less in the answer means that the offer
        // did not allow it or that the engine narrowed it.
        if (problem.empty() && media.direction() != RtpTransceiverDirection::kSendRecv) {
            problem = "section " + content.mid() + " is not send-receive";
        }
    }
    return Finish(problem, detail);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "offer") return RunOffer();
    if (mode == "answer") return RunAnswer();
    // Usage goes to stderr to keep stdout pure JSON, and the code 2 sets a wrong call apart from
    // the 1 of a failed negotiation.
    std::cerr << "usage: offer_answer_peer offer|answer\n";
    return 2;
}
