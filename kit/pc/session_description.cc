/*
 * Provides the checked downcasts, deep copies and name lookups behind the session description
 * model. Copying a description copies its sections, and each section clones its media description,
 * so the two share no media state. Lookups scan a vector from the front and return pointers into
 * it, or null when nothing matches; such pointers do not survive the growth of that vector.
 */
#include "kit/pc/session_description.h"

#include <algorithm>
#include <utility>

namespace webrtc {

// The static_cast is valid only while type() and the class agree: another subclass that returned
// AUDIO would make it undefined behaviour.
AudioContentDescription* MediaContentDescription::as_audio() {
    return type() == MediaType::AUDIO ? static_cast<AudioContentDescription*>(this) : nullptr;
}

const AudioContentDescription* MediaContentDescription::as_audio() const {
    return type() == MediaType::AUDIO ? static_cast<const AudioContentDescription*>(this) : nullptr;
}

VideoContentDescription* MediaContentDescription::as_video() {
    return type() == MediaType::VIDEO ? static_cast<VideoContentDescription*>(this) : nullptr;
}

const VideoContentDescription* MediaContentDescription::as_video() const {
    return type() == MediaType::VIDEO ? static_cast<const VideoContentDescription*>(this) : nullptr;
}

SctpDataContentDescription* MediaContentDescription::as_sctp() {
    return type() == MediaType::DATA ? static_cast<SctpDataContentDescription*>(this) : nullptr;
}

const SctpDataContentDescription* MediaContentDescription::as_sctp() const {
    return type() == MediaType::DATA ? static_cast<const SctpDataContentDescription*>(this)
                                     : nullptr;
}

SctpDataContentDescription::SctpDataContentDescription() {
    // Replaces the RTP protocol that the base class starts with.
    set_protocol(kMediaProtocolUdpDtlsSctp);
}

ContentInfo::ContentInfo(std::string mid, MediaProtocolType type, bool rejected,
                         std::unique_ptr<MediaContentDescription> description)
    : mid_(std::move(mid)), type_(type), rejected_(rejected), description_(std::move(description)) {}

ContentInfo::ContentInfo(const ContentInfo& other)
    : mid_(other.mid_),
      type_(other.type_),
      rejected_(other.rejected_),
      description_(other.description_ ? other.description_->Clone() : nullptr) {}

ContentInfo& ContentInfo::operator=(const ContentInfo& other) {
    // The copy is built before anything is assigned, so a throwing clone leaves this section as it
    // was. The temporary selects the move assignment, so this does not recurse.
    if (this != &other) *this = ContentInfo(other);
    return *this;
}

const std::string* ContentGroup::FirstContentName() const {
    return content_names.empty() ? nullptr : &content_names.front();
}

std::unique_ptr<SessionDescription> SessionDescription::Clone() const {
    // The implicit copy constructor is deep because ContentInfo's is.
    return std::make_unique<SessionDescription>(*this);
}

const ContentInfo* SessionDescription::GetContentByName(std::string_view mid) const {
    const auto it = std::find_if(contents_.begin(), contents_.end(),
                                 [&](const ContentInfo& content) { return content.mid() == mid; });
    return it == contents_.end() ? nullptr : &*it;
}

ContentInfo* SessionDescription::GetContentByName(std::string_view mid) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is valid because this object is not const here.
    return const_cast<ContentInfo*>(std::as_const(*this).GetContentByName(mid));
}

const MediaContentDescription* SessionDescription::GetContentDescriptionByName(
    std::string_view mid) const {
    const ContentInfo* content = GetContentByName(mid);
    // Null means either an unknown mid or a section that has no media description.
    return content ? content->media_description() : nullptr;
}

void SessionDescription::AddContent(std::string mid, MediaProtocolType type, bool rejected,
                                    std::unique_ptr<MediaContentDescription> description) {
    // Does not check for a mid already present; a second section with it would be hidden from
    // lookups by name. Growth may move the sections, but their media descriptions stay at the same
    // address.
    contents_.emplace_back(std::move(mid), type, rejected, std::move(description));
}

const TransportInfo* SessionDescription::GetTransportInfoByName(std::string_view mid) const {
    const auto it = std::find_if(transport_infos_.begin(), transport_infos_.end(),
                                 [&](const TransportInfo& info) { return info.content_name == mid; });
    return it == transport_infos_.end() ? nullptr : &*it;
}

const TransportDescription* SessionDescription::GetTransportDescriptionByName(
    std::string_view mid) const {
    const TransportInfo* info = GetTransportInfoByName(mid);
    // Tested first, because the address of a member must not be formed from a null pointer.
    return info ? &info->description : nullptr;
}

const ContentGroup* SessionDescription::GetGroupByName(std::string_view semantics) const {
    // Finds the first group only; when several share the semantics, the others are reached through
    // groups().
    const auto it = std::find_if(groups_.begin(), groups_.end(),
                                 [&](const ContentGroup& group) { return group.semantics == semantics; });
    return it == groups_.end() ? nullptr : &*it;
}

}  // namespace webrtc
