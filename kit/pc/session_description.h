// A session description as a model, without SDP text: the media sections (contents) in order,
// each with its media description, the transport attributes per section, and the groups that
// bundle sections onto one transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/media_base/codec.h"
#include "kit/media_base/media_types.h"
#include "kit/media_base/stream_params.h"
#include "kit/pc/rtp_parameters.h"
#include "kit/pc/transport_description.h"
#include "kit/rtp/rtp_extension.h"

namespace webrtc {

// Media over RTP with DTLS-SRTP and RTCP feedback (RFC 5764, RFC 4585).
inline constexpr char kMediaProtocolDtlsSavpf[] = "UDP/TLS/RTP/SAVPF";
// Data channels: SCTP over DTLS over UDP (RFC 8841).
inline constexpr char kMediaProtocolUdpDtlsSctp[] = "UDP/DTLS/SCTP";
// The same protocol without the UDP prefix; a new data section starts with the longer form.
inline constexpr char kMediaProtocolDtlsSctp[] = "DTLS/SCTP";
// The SCTP port and largest message of a data section when none is named (RFC 8841).
inline constexpr int kSctpDefaultPort = 5000;
// In bytes: 256 * 1024 = 262144.
inline constexpr int kSctpDefaultMaxMessageSize = 262144;

// Group semantics are compared exactly, so the case matters.
inline constexpr char kGroupTypeBundle[] = "BUNDLE";

// Stored in ContentInfo beside the media description. Nothing checks that the two agree, so
// whoever adds a section must pass a matching pair.
enum class MediaProtocolType { kRtp, kSctp };

// Declared early because the base class's downcasts return pointers to its subclasses.
class AudioContentDescription;
class VideoContentDescription;
class SctpDataContentDescription;

// The settings common to media sections, held by ContentInfo through a base pointer. Subclasses
// supply the type and the cloning; the setters store what they are given without checking it.
class MediaContentDescription {
public:
    // Virtual because ContentInfo deletes the description through this base.
    virtual ~MediaContentDescription() = default;
    virtual MediaType type() const = 0;
    // Returns a separate object of the same concrete class, owned by the caller.
    virtual std::unique_ptr<MediaContentDescription> Clone() const = 0;

    // The downcasts return null for another media type, so one call both tests and converts. The
    // pointer is borrowed from this object.
    AudioContentDescription* as_audio();
    const AudioContentDescription* as_audio() const;
    VideoContentDescription* as_video();
    const VideoContentDescription* as_video() const;
    SctpDataContentDescription* as_sctp();
    const SctpDataContentDescription* as_sctp() const;

    const std::string& protocol() const { return protocol_; }
    void set_protocol(std::string protocol) { protocol_ = std::move(protocol); }
    RtpTransceiverDirection direction() const { return direction_; }
    void set_direction(RtpTransceiverDirection direction) { direction_ = direction; }
    bool rtcp_mux() const { return rtcp_mux_; }
    void set_rtcp_mux(bool mux) { rtcp_mux_ = mux; }
    bool rtcp_reduced_size() const { return rtcp_reduced_size_; }
    void set_rtcp_reduced_size(bool reduced) { rtcp_reduced_size_ = reduced; }
    // Kilobits per second; -1 when unlimited.
    int bandwidth() const { return bandwidth_; }
    void set_bandwidth(int bandwidth) { bandwidth_ = bandwidth; }
    // One- and two-byte header extensions may be mixed in one packet (RFC 8285).
    bool extmap_allow_mixed() const { return extmap_allow_mixed_; }
    void set_extmap_allow_mixed(bool allow) { extmap_allow_mixed_ = allow; }

    // Most preferred first.
    const std::vector<Codec>& codecs() const { return codecs_; }
    // Replaces the whole list, so the order passed in becomes the order of preference.
    void set_codecs(std::vector<Codec> codecs) { codecs_ = std::move(codecs); }
    // Appends, which makes the codec the least preferred. A payload type already in the list is
    // not detected.
    void AddCodec(Codec codec) { codecs_.push_back(std::move(codec)); }

    const std::vector<StreamParams>& streams() const { return streams_; }
    void AddStream(StreamParams stream) { streams_.push_back(std::move(stream)); }

    const std::vector<RtpExtension>& rtp_header_extensions() const { return extensions_; }
    // Replaces the list, whereas AddRtpHeaderExtension appends to it. Keeping ids and URIs unique
    // is up to the caller.
    void set_rtp_header_extensions(std::vector<RtpExtension> extensions) {
        extensions_ = std::move(extensions);
    }
    void AddRtpHeaderExtension(RtpExtension extension) {
        extensions_.push_back(std::move(extension));
    }

protected:
    // Construction and copying are protected, since assigning through a base reference would copy
    // the shared fields but leave out a subclass's own, such as the SCTP port.
    MediaContentDescription() = default;
    MediaContentDescription(const MediaContentDescription&) = default;
    MediaContentDescription& operator=(const MediaContentDescription&) = default;

private:
    // Right for audio and video; the data section's constructor overrides it.
    std::string protocol_ = kMediaProtocolDtlsSavpf;
    RtpTransceiverDirection direction_ = RtpTransceiverDirection::kSendRecv;
    // Both RTCP options are off until set, so a description built by hand has to enable them.
    bool rtcp_mux_ = false;
    bool rtcp_reduced_size_ = false;
    int bandwidth_ = -1;
    bool extmap_allow_mixed_ = false;
    std::vector<Codec> codecs_;
    std::vector<StreamParams> streams_;
    std::vector<RtpExtension> extensions_;
};

// Adds no fields: the class exists to fix the type and to give as_audio() a target.
class AudioContentDescription final : public MediaContentDescription {
public:
    AudioContentDescription() = default;
    MediaType type() const override { return MediaType::AUDIO; }
    std::unique_ptr<MediaContentDescription> Clone() const override {
        // The copy constructor carries over the base class's fields, so a field added there needs
        // no change here.
        return std::make_unique<AudioContentDescription>(*this);
    }
};

// Differs from the audio class only in its type; codecs, streams and extensions live in the base.
class VideoContentDescription final : public MediaContentDescription {
public:
    VideoContentDescription() = default;
    MediaType type() const override { return MediaType::VIDEO; }
    std::unique_ptr<MediaContentDescription> Clone() const override {
        return std::make_unique<VideoContentDescription>(*this);
    }
};

// A data section: no codecs, no streams; the SCTP port and the largest message accepted.
class SctpDataContentDescription final : public MediaContentDescription {
public:
    SctpDataContentDescription();
    MediaType type() const override { return MediaType::DATA; }
    std::unique_ptr<MediaContentDescription> Clone() const override {
        // Copies the port and the message size along with the base fields.
        return std::make_unique<SctpDataContentDescription>(*this);
    }

    int port() const { return port_; }
    // This is the SCTP port inside the DTLS connection, not the UDP port.
    void set_port(int port) { port_ = port; }
    int max_message_size() const { return max_message_size_; }
    void set_max_message_size(int size) { max_message_size_ = size; }

private:
    int port_ = kSctpDefaultPort;
    int max_message_size_ = kSctpDefaultMaxMessageSize;
};

// One media section. Copies copy the media description.
class ContentInfo {
public:
    // Takes ownership of the description, which may be null; media_description() then returns
    // null.
    ContentInfo(std::string mid, MediaProtocolType type, bool rejected,
                std::unique_ptr<MediaContentDescription> description);
    ContentInfo(const ContentInfo& other);
    ContentInfo& operator=(const ContentInfo& other);
    // Declaring the copy operations suppresses the implicit moves, so they are asked for here.
    // Without them, a growing vector of sections would clone each description. A moved-from
    // section is left with a null description.
    ContentInfo(ContentInfo&&) = default;
    ContentInfo& operator=(ContentInfo&&) = default;

    const std::string& mid() const { return mid_; }
    MediaProtocolType type() const { return type_; }
    // A rejected section is kept in place (port 0 on the wire) but carries nothing.
    bool rejected() const { return rejected_; }
    // The section keeps ownership. The two overloads make a const section give a const
    // description, which the unique_ptr alone would not do.
    MediaContentDescription* media_description() { return description_.get(); }
    const MediaContentDescription* media_description() const { return description_.get(); }

private:
    std::string mid_;
    MediaProtocolType type_;
    bool rejected_;
    std::unique_ptr<MediaContentDescription> description_;
};

// Names sections by mid only; nothing checks that a section with that mid exists.
struct ContentGroup {
    explicit ContentGroup(std::string semantics) : semantics(std::move(semantics)) {}
    // Null when the group is empty.
    const std::string* FirstContentName() const;

    std::string semantics;
    // Order counts: FirstContentName returns the front entry, as a pointer that goes stale when
    // this vector changes.
    std::vector<std::string> content_names;
};

// Sections, transport attributes and groups are separate lists linked only by mid. Adding a
// section creates neither a transport entry nor a group membership, so code that builds a
// description must fill each list itself.
class SessionDescription {
public:
    std::unique_ptr<SessionDescription> Clone() const;

    // Sections in order; a mid names at most one section.
    const std::vector<ContentInfo>& contents() const { return contents_; }
    // Allows sections to be edited in place; adding or removing one can invalidate pointers
    // obtained from GetContentByName.
    std::vector<ContentInfo>& contents() { return contents_; }
    const ContentInfo* GetContentByName(std::string_view mid) const;
    ContentInfo* GetContentByName(std::string_view mid);
    const MediaContentDescription* GetContentDescriptionByName(std::string_view mid) const;
    void AddContent(std::string mid, MediaProtocolType type, bool rejected,
                    std::unique_ptr<MediaContentDescription> description);
    // Shorthand for a section that is not rejected.
    void AddContent(std::string mid, MediaProtocolType type,
                    std::unique_ptr<MediaContentDescription> description) {
        AddContent(std::move(mid), type, false, std::move(description));
    }

    const std::vector<TransportInfo>& transport_infos() const { return transport_infos_; }
    // The entry's content_name must equal the section's mid, or lookups for that section return
    // null.
    void AddTransportInfo(TransportInfo info) { transport_infos_.push_back(std::move(info)); }
    const TransportInfo* GetTransportInfoByName(std::string_view mid) const;
    const TransportDescription* GetTransportDescriptionByName(std::string_view mid) const;

    const std::vector<ContentGroup>& groups() const { return groups_; }
    void AddGroup(ContentGroup group) { groups_.push_back(std::move(group)); }
    const ContentGroup* GetGroupByName(std::string_view semantics) const;
    // Also true for a group without members, so it does not show that something is bundled.
    bool HasGroup(std::string_view semantics) const { return GetGroupByName(semantics) != nullptr; }

    // "a=extmap-allow-mixed" at session level.
    bool extmap_allow_mixed() const { return extmap_allow_mixed_; }
    // Independent of the flag of the same name on each media description; setting one leaves the
    // other alone.
    void set_extmap_allow_mixed(bool allow) { extmap_allow_mixed_ = allow; }

private:
    // The vector order is the order of the media sections, so a rejected section keeps its place
    // instead of being erased.
    std::vector<ContentInfo> contents_;
    std::vector<TransportInfo> transport_infos_;
    std::vector<ContentGroup> groups_;
    bool extmap_allow_mixed_ = false;
};

}  // namespace webrtc
