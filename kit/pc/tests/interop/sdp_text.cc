/*
 * Turns a SessionDescription into SDP text and back. Write walks the description once and prints
 * session lines, then each section with its transport, codecs and streams. Read goes line by line:
 * an m-line opens a Section, a-lines fill the latest one or, before the first m-line, the session
 * defaults, and after the last line Finish turns the collected codecs and SSRCs into the media
 * description that is moved into the result. Attributes the reader does not know are passed over,
 * while malformed known ones can end the read with an error.
 */
#include "kit/pc/tests/interop/sdp_text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace webrtc::sdp_text {
namespace {

// Roles other than the three named ones are written as actpass, the value that leaves the choice
// to the other side. RoleFromName falls back in the same way.
std::string_view RoleName(ConnectionRole role) {
    switch (role) {
        case CONNECTIONROLE_ACTIVE:
            return "active";
        case CONNECTIONROLE_PASSIVE:
            return "passive";
        case CONNECTIONROLE_HOLDCONN:
            return "holdconn";
        default:
            return "actpass";
    }
}

std::string_view MediaName(MediaType type) {
    switch (type) {
        case MediaType::AUDIO:
            return "audio";
        case MediaType::VIDEO:
            return "video";
        default:
            return "application";
    }
}

// Prints rtpmap, then feedback, then fmtp for one codec before going on to the next, so the codecs
// keep their order of preference in the text.
void WriteCodecs(std::ostringstream& out, const MediaContentDescription& media) {
    for (const Codec& codec : media.codecs()) {
        out << "a=rtpmap:" << codec.id << " " << codec.name << "/" << codec.clockrate;
        // The channel count is added for audio with more than one channel: stereo Opus becomes
        // opus/48000/2, while a mono codec ends after its clock rate.
        if (codec.type == Codec::Type::kAudio && codec.channels > 1) out << "/" << codec.channels;
        out << "\r\n";
        for (const FeedbackParam& feedback : codec.feedback_params.params()) {
            out << "a=rtcp-fb:" << codec.id << " " << feedback.id();
            if (!feedback.param().empty()) out << " " << feedback.param();
            out << "\r\n";
        }
        // Pairs are joined by ";" without a space, as in "a=fmtp:97 apt=96". ReadMediaLine accepts
        // exactly two words on an fmtp line, so a space between the pairs would make this text
        // unreadable to it.
        if (!codec.params.empty()) {
            out << "a=fmtp:" << codec.id << " ";
            bool first = true;
            for (const auto& [name, value] : codec.params) {
                out << (first ? "" : ";") << name << "=" << value;
                first = false;
            }
            out << "\r\n";
        }
    }
}

void WriteStreams(std::ostringstream& out, const MediaContentDescription& media) {
    for (const StreamParams& stream : media.streams()) {
        // "-" stands for a track that belongs to no stream. When there are several stream ids, the
        // first is the one written.
        const std::string stream_id = stream.stream_ids().empty() ? "-" : stream.stream_ids()[0];
        out << "a=msid:" << stream_id << " " << stream.id << "\r\n";
        for (const SsrcGroup& group : stream.ssrc_groups) {
            out << "a=ssrc-group:" << group.semantics;
            for (uint32_t ssrc : group.ssrcs) out << " " << ssrc;
            out << "\r\n";
        }
        for (uint32_t ssrc : stream.ssrcs) {
            out << "a=ssrc:" << ssrc << " cname:" << stream.cname << "\r\n";
            // Needed for reading the text back: ReadMediaLine takes the stream and track ids from
            // these per-SSRC lines and passes over the a=msid line above.
            out << "a=ssrc:" << ssrc << " msid:" << stream_id << " " << stream.id << "\r\n";
        }
    }
}

}  // namespace

std::string Write(const SessionDescription& description) {
    std::ostringstream out;
    // The origin line is constant, so session id and version do not tell two written descriptions
    // apart.
    out << "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    for (const ContentGroup& group : description.groups()) {
        out << "a=group:" << group.semantics;
        for (const std::string& mid : group.content_names) out << " " << mid;
        out << "\r\n";
    }
    if (description.extmap_allow_mixed()) out << "a=extmap-allow-mixed\r\n";
    out << "a=msid-semantic: WMS\r\n";
    for (const ContentInfo& content : description.contents()) {
        const MediaContentDescription& media = *content.media_description();
        // Port 0 marks a rejected section, and Read looks for exactly that. Port 9 is the
        // customary placeholder when the real addresses come from ICE.
        out << "m=" << MediaName(media.type()) << " " << (content.rejected() ? 0 : 9) << " "
            << media.protocol();
        if (media.type() == MediaType::DATA) {
            out << " webrtc-datachannel";
        } else {
            for (const Codec& codec : media.codecs()) out << " " << codec.id;
            // An m-line needs at least one format, so a section without codecs lists 0. On
            // reading, that number has no rtpmap line and Finish drops it.
            if (media.codecs().empty()) out << " 0";
        }
        out << "\r\nc=IN IP4 0.0.0.0\r\n";
        // A section without transport data, for instance a rejected one that came from Read, is
        // written without ICE and DTLS lines.
        if (const TransportDescription* transport =
                description.GetTransportDescriptionByName(content.mid())) {
            out << "a=ice-ufrag:" << transport->ice_ufrag << "\r\n";
            out << "a=ice-pwd:" << transport->ice_pwd << "\r\n";
            if (transport->identity_fingerprint) {
                out << "a=fingerprint:" << transport->identity_fingerprint->algorithm << " "
                    << transport->identity_fingerprint->GetRfc4572Fingerprint() << "\r\n";
            }
            out << "a=setup:" << RoleName(transport->connection_role) << "\r\n";
        }
        out << "a=mid:" << content.mid() << "\r\n";
        if (media.type() == MediaType::DATA) {
            const SctpDataContentDescription& sctp = *media.as_sctp();
            out << "a=sctp-port:" << sctp.port() << "\r\n";
            out << "a=max-message-size:" << sctp.max_message_size() << "\r\n";
            // A data section ends here, since the lines below describe RTP.
            continue;
        }
        for (const RtpExtension& extension : media.rtp_header_extensions()) {
            out << "a=extmap:" << extension.id << " " << extension.uri << "\r\n";
        }
        out << "a=" << RtpTransceiverDirectionToString(media.direction()) << "\r\n";
        if (media.rtcp_mux()) out << "a=rtcp-mux\r\n";
        if (media.rtcp_reduced_size()) out << "a=rtcp-rsize\r\n";
        WriteCodecs(out, media);
        WriteStreams(out, media);
    }
    return out.str();
}

namespace {

// Keeps empty parts and returns at least one: "" gives {""} and "a;" gives {"a", ""}. Callers rely
// on this when they use element 0 without looking at the size.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Uses <= so that a separator at the very end still yields a last, empty part.
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// A decimal number of up to 32 bits (SSRCs need all of them).
std::optional<int64_t> Number(std::string_view text) {
    // Ten digits hold the largest 32-bit number and keep the sum far from overflowing 64 bits.
    // Signs and blanks are refused in the loop below.
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // 4294967295 is accepted, while 4294967296 also has ten digits and is refused here.
    return value <= UINT32_MAX ? std::optional<int64_t>(value) : std::nullopt;
}

// A payload type, an extension id or a port: small enough for an int.
std::optional<int> SmallNumber(std::string_view text) {
    const std::optional<int64_t> value = Number(text);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

// Everything read for one m-line. Lines may arrive in any order, so codecs and SSRCs are gathered
// here and go into media when Finish runs after the last line.
struct Section {
    std::string mid;
    MediaProtocolType type = MediaProtocolType::kRtp;
    bool rejected = false;
    std::unique_ptr<MediaContentDescription> media;
    // Keyed by payload type and filled by rtpmap, fmtp and rtcp-fb lines; a codec whose rtpmap has
    // not come has an empty name.
    std::map<int, Codec> codecs;
    // Payload types as the m-line lists them, which is the order of preference that the map above
    // cannot hold.
    std::vector<int> order;
    // One entry per SSRC named in an a=ssrc line, visited by Finish in rising SSRC order and not
    // in text order.
    std::map<uint32_t, StreamParams> by_ssrc;
    std::vector<SsrcGroup> groups;
    // Starts as a copy of the session-level values, which the section's own lines then override.
    TransportDescription transport;
};

ConnectionRole RoleFromName(std::string_view name) {
    if (name == "active") return CONNECTIONROLE_ACTIVE;
    if (name == "passive") return CONNECTIONROLE_PASSIVE;
    if (name == "holdconn") return CONNECTIONROLE_HOLDCONN;
    return CONNECTIONROLE_ACTPASS;
}

// Returns true for attributes that are not about transport too, because Read sends each a-line
// through here before it looks at anything else. False means a fingerprint without a space or one
// that could not be parsed.
bool ReadTransportLine(std::string_view attribute, std::string_view value,
                       TransportDescription& transport) {
    if (attribute == "ice-ufrag") {
        transport.ice_ufrag = std::string(value);
    } else if (attribute == "ice-pwd") {
        transport.ice_pwd = std::string(value);
    } else if (attribute == "fingerprint") {
        // The first space parts the hash name from the digest, as in "sha-256 AB:CD:...".
        const size_t space = value.find(' ');
        if (space == std::string_view::npos) return false;
        transport.identity_fingerprint =
            SSLFingerprint::CreateFromRfc4572(value.substr(0, space), value.substr(space + 1));
        if (!transport.identity_fingerprint) return false;
    } else if (attribute == "setup") {
        transport.connection_role = RoleFromName(value);
    } else if (attribute == "ice-lite") {
        transport.ice_mode = ICEMODE_LITE;
    }
    return true;
}

// Finds or creates the codec, so rtpmap, fmtp and rtcp-fb lines for one number may come in any
// order and add to the same entry. The reference stays good while others are added, because
// std::map does not move its elements.
Codec& CodecOf(Section& section, int payload_type) {
    auto [it, inserted] = section.codecs.emplace(payload_type, Codec());
    if (inserted) {
        it->second.id = payload_type;
        it->second.type = section.media->type() == MediaType::AUDIO
                              ? Codec::Type::kAudio
                              : Codec::Type::kVideo;
    }
    return it->second;
}

// Returns false for a malformed line, which makes Read give up on the whole text, and true for
// attributes it has no branch for. Read handles mid itself before calling this.
bool ReadMediaLine(std::string_view attribute, std::string_view value, Section& section) {
    MediaContentDescription& media = *section.media;
    const std::vector<std::string> words = Split(value, ' ');
    if (attribute == "sendrecv" || attribute == "sendonly" || attribute == "recvonly" ||
        attribute == "inactive") {
        media.set_direction(attribute == "sendrecv"   ? RtpTransceiverDirection::kSendRecv
                            : attribute == "sendonly" ? RtpTransceiverDirection::kSendOnly
                            : attribute == "recvonly" ? RtpTransceiverDirection::kRecvOnly
                                                      : RtpTransceiverDirection::kInactive);
    } else if (attribute == "rtcp-mux") {
        media.set_rtcp_mux(true);
    } else if (attribute == "rtcp-rsize") {
        media.set_rtcp_reduced_size(true);
    } else if (attribute == "extmap-allow-mixed") {
        media.set_extmap_allow_mixed(true);
    } else if (attribute == "extmap") {
        if (words.size() < 2) return false;
        // The id may carry a direction, as in "3/recvonly"; the part before the slash is the id
        // and the rest is dropped.
        const auto id = SmallNumber(Split(words[0], '/')[0]);
        if (!id) return false;
        media.AddRtpHeaderExtension(RtpExtension(words[1], *id));
    } else if (attribute == "rtpmap") {
        if (words.size() != 2) return false;
        const auto payload_type = SmallNumber(words[0]);
        const std::vector<std::string> format = Split(words[1], '/');
        // "opus/48000/2" splits into three parts. Name and clock rate are required, the channel
        // count is optional.
        if (!payload_type || format.size() < 2 || !Number(format[1])) return false;
        Codec& codec = CodecOf(section, *payload_type);
        codec.name = format[0];
        codec.clockrate = static_cast<int>(*Number(format[1]));
        // An unreadable channel count becomes 1; without a third part the codec keeps its default.
        if (format.size() > 2) codec.channels = SmallNumber(format[2]).value_or(1);
    } else if (attribute == "fmtp") {
        if (words.size() != 2 || !SmallNumber(words[0])) return false;
        Codec& codec = CodecOf(section, *SmallNumber(words[0]));
        for (const std::string& pair : Split(words[1], ';')) {
            const size_t equals = pair.find('=');
            // Skips pieces that are not name=value, such as the empty one after a trailing ";" or
            // the "0-15" of telephone-event.
            if (equals == std::string::npos) continue;
            // Cut at the first "=", so a value that itself contains "=", as base64 text may, stays
            // whole.
            codec.SetParam(pair.substr(0, equals), pair.substr(equals + 1));
        }
    } else if (attribute == "rtcp-fb") {
        if (words.size() < 2) return false;
        if (!SmallNumber(words[0])) return true;  // "*": feedback for every codec, not used here
        // "96 nack pli" gives the pair nack and pli, "96 goog-remb" gives an empty parameter.
        CodecOf(section, *SmallNumber(words[0]))
            .AddFeedbackParam(FeedbackParam(words[1], words.size() > 2 ? words[2] : ""));
    } else if (attribute == "ssrc") {
        if (words.size() < 2 || !Number(words[0])) return false;
        // Creates the entry on first mention, so the cname and msid lines of one SSRC fill the
        // same stream.
        StreamParams& stream = section.by_ssrc[static_cast<uint32_t>(*Number(words[0]))];
        if (words[1].rfind("cname:", 0) == 0) stream.cname = words[1].substr(6);
        // In "msid:stream cam" the first word holds the stream id after its prefix and the second
        // the track id; without a track id the line is passed over.
        if (words[1].rfind("msid:", 0) == 0 && words.size() > 2) {
            stream.set_stream_ids({words[1].substr(5)});
            stream.id = words[2];
        }
    } else if (attribute == "ssrc-group") {
        if (words.size() < 2) return false;
        std::vector<uint32_t> ssrcs;
        for (size_t i = 1; i < words.size(); ++i) {
            if (!Number(words[i])) return false;
            ssrcs.push_back(static_cast<uint32_t>(*Number(words[i])));
        }
        // "FID 100 200" becomes semantics FID with the SSRCs 100 and 200. Finish matches groups to
        // streams later, as the a=ssrc lines may still follow.
        section.groups.emplace_back(words[0], ssrcs);
    } else if (attribute == "sctp-port" && media.as_sctp()) {
        // An unreadable port falls back to the default instead of failing. In audio and video
        // sections as_sctp() is null, so the attribute is passed over.
        media.as_sctp()->set_port(SmallNumber(value).value_or(kSctpDefaultPort));
    } else if (attribute == "max-message-size" && media.as_sctp()) {
        // Number allows values up to 4294967295, so the size is capped at INT32_MAX before the
        // cast to int.
        media.as_sctp()->set_max_message_size(
            static_cast<int>(std::min<int64_t>(Number(value).value_or(kSctpDefaultMaxMessageSize), INT32_MAX)));
    }
    return true;
}

// Codecs in the m-line's order; SSRCs joined into streams by their ssrc-groups.
void Finish(Section& section) {
    MediaContentDescription& media = *section.media;
    for (int payload_type : section.order) {
        const auto it = section.codecs.find(payload_type);
        // Drops numbers on the m-line that got no rtpmap name. Codecs described below but not
        // listed on the m-line are not reached at all.
        if (it != section.codecs.end() && !it->second.name.empty()) media.AddCodec(it->second);
    }
    // SSRCs already placed in a stream. With the group "FID 100 200", 100 opens a stream and takes
    // 200 along, and when the loop reaches 200 it is skipped instead of becoming a second stream.
    std::vector<uint32_t> done;
    for (auto& [ssrc, params] : section.by_ssrc) {
        if (std::find(done.begin(), done.end(), ssrc) != done.end()) continue;
        StreamParams stream = params;
        stream.ssrcs = {ssrc};
        done.push_back(ssrc);
        for (const SsrcGroup& group : section.groups) {
            // A group belongs to the stream whose SSRC it names first.
            if (group.ssrcs.empty() || group.ssrcs[0] != ssrc) continue;
            stream.ssrc_groups.push_back(group);
            for (uint32_t member : group.ssrcs) {
                // The leading SSRC is in the list already, and one SSRC may occur in several
                // groups, so it is added once while each group is kept.
                if (!stream.has_ssrc(member)) stream.ssrcs.push_back(member);
                done.push_back(member);
            }
        }
        media.AddStream(stream);
    }
}

}  // namespace

std::unique_ptr<SessionDescription> Read(const std::string& text, std::string* error) {
    auto description = std::make_unique<SessionDescription>();
    // ICE and DTLS lines before the first m-line land here and are copied into each section as it
    // opens.
    TransportDescription session_transport;
    std::vector<Section> sections;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // Captures by reference, so the message shows the line and number at the moment of failure. At
    // that point the line has lost its "x=" to nothing: it is quoted whole, without the line end.
    const auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(number) + " (" + line + "): " + why;
        return nullptr;
    };
    while (std::getline(lines, line)) {
        ++number;
        // SDP lines end in CRLF and getline cuts at the LF, so the CR is removed here; text with
        // bare LF reads just as well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 2 || line[1] != '=') {
            if (line.empty()) continue;
            return fail("not a type=value line");
        }
        const std::string_view value = std::string_view(line).substr(2);
        if (line[0] == 'm') {
            const std::vector<std::string> words = Split(value, ' ');
            // Media, port and protocol are required. The format list may be empty.
            if (words.size() < 3) return fail("short m-line");
            std::unique_ptr<MediaContentDescription> media;
            if (words[0] == "audio") {
                media = std::make_unique<AudioContentDescription>();
            } else if (words[0] == "video") {
                media = std::make_unique<VideoContentDescription>();
            } else if (words[0] == "application") {
                media = std::make_unique<SctpDataContentDescription>();
            } else {
                return fail("unknown media");
            }
            media->set_protocol(words[2]);
            Section section;
            section.type =
                words[0] == "application" ? MediaProtocolType::kSctp : MediaProtocolType::kRtp;
            section.rejected = words[1] == "0";
            section.media = std::move(media);
            section.transport = session_transport;
            for (size_t i = 3; i < words.size(); ++i) {
                // Formats that are not numbers, such as webrtc-datachannel, are left out, so a
                // data section ends up with no payload types.
                if (const auto payload_type = SmallNumber(words[i])) section.order.push_back(*payload_type);
            }
            sections.push_back(std::move(section));
            continue;
        }
        // Session and section lines of other types, such as o=, c= and b=, are accepted without
        // being looked at.
        if (line[0] != 'a') continue;
        const size_t colon = value.find(':');
        // Without a colon this takes the whole value, so flags like rtcp-mux come out as an
        // attribute with an empty argument.
        const std::string_view attribute = value.substr(0, colon);
        const std::string_view argument =
            colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        // Before the first m-line the session defaults are filled, afterwards the section opened
        // last.
        TransportDescription& transport =
            sections.empty() ? session_transport : sections.back().transport;
        if (!ReadTransportLine(attribute, argument, transport)) return fail("bad transport line");
        if (sections.empty()) {
            if (attribute == "group") {
                const std::vector<std::string> words = Split(argument, ' ');
                // "BUNDLE a v d" gives the semantics BUNDLE and three mids. Split returns at least
                // one part, so words[0] exists and begin() + 1 is in range.
                ContentGroup group(words[0]);
                group.content_names.assign(words.begin() + 1, words.end());
                description->AddGroup(std::move(group));
            } else if (attribute == "extmap-allow-mixed") {
                description->set_extmap_allow_mixed(true);
            }
            continue;
        }
        if (attribute == "mid") {
            sections.back().mid = std::string(argument);
            continue;
        }
        if (!ReadMediaLine(attribute, argument, sections.back())) return fail("bad media line");
    }
    for (Section& section : sections) {
        // The mid ties together content, transport and bundle group, so a section without one
        // cannot be placed.
        if (section.mid.empty()) {
            *error = "a media section has no mid";
            return nullptr;
        }
        // Has to run before AddContent below, which moves the media description out of the
        // section.
        Finish(section);
        // A rejected section has no transport to set up, so none is recorded for it.
        if (!section.rejected) {
            description->AddTransportInfo(TransportInfo(section.mid, section.transport));
        }
        description->AddContent(section.mid, section.type, section.rejected,
                                std::move(section.media));
    }
    return description;
}

}  // namespace webrtc::sdp_text
