/*
 * Translates media contents between the wrtc models and JSON, one level at a time: a message holds
 * contents, a content holds source groups, payload types and header extensions, and a payload type
 * holds feedback types and parameters. The functions of the outer levels call those of the inner
 * ones. Writers leave out some empty lists, and readers take an absent list as empty. Readers
 * throw at the first invalid member they meet, so a caller gets either a complete message or an
 * exception.
 */
#include "signaling/messages/negotiate_channels_message.hpp"

#include <string>

#include "exceptions/exceptions.hpp"

namespace sonorix::signaling::messages {
namespace {

using wrtc::models::MediaContent;

// Written by serialize_content and matched by deserialize_content, so the two directions share one
// spelling.
constexpr char kAudio[] = "audio";
constexpr char kVideo[] = "video";

// Walks the elements of an array (or the member values of an object, as the JSON value's
// iteration does), requiring each to be an object.
template <typename Read>
void for_each_object(const json& list, const char* not_object_error, Read read) {
    for (const json& item : list) {
        // Items before the bad one have been read by then; their results go away with the
        // half-built object when the exception leaves the reader.
        if (!item.is_object()) throw InvalidParams(not_object_error);
        read(item);
    }
}

}  // namespace

json NegotiateChannelsMessage::serialize_source_group(const wrtc::models::SsrcGroup& group) {
    json ssrcs = empty_array();
    // SSRCs are written as decimal text, 1001 as "1001"; the reader takes both text and numbers.
    for (const uint32_t ssrc : group.ssrcs) ssrcs.push_back(std::to_string(ssrc));
    json result = {{"semantics", group.semantics}};
    result["ssrcs"] = ssrcs;
    return result;
}

json NegotiateChannelsMessage::serialize_payload_type(
    const wrtc::models::PayloadType& payload_type) {
    json feedback = empty_array();
    for (const auto& f : payload_type.feedbackTypes) {
        feedback.push_back({{"type", f.type}, {"subtype", f.subtype}});
    }
    // Starts as an object, so a payload type without parameters is written with an empty object,
    // in which the reader finds no pairs.
    json parameters = empty_object();
    for (const auto& [name, value] : payload_type.parameters) {
        // A parameter without a name is not sent. If a name occurs twice in the list, the later
        // value replaces the earlier one, as the object holds one value for a name.
        if (!name.empty()) parameters[name] = value;
    }
    json result = {{"id", payload_type.id}};
    result["name"] = payload_type.name;
    result["clockrate"] = payload_type.clockrate;
    result["channels"] = payload_type.channels;
    result["feedbackTypes"] = feedback;
    result["parameters"] = parameters;
    return result;
}

json NegotiateChannelsMessage::serialize_content(const MediaContent& content) {
    // Anything other than Audio is written as "video", so a further media type would need its own
    // case here and in deserialize_content.
    json result = {{"type", content.type == MediaContent::Type::Audio ? kAudio : kVideo}};
    result["ssrc"] = std::to_string(content.ssrc);
    // Groups and payload types are left out when empty, whereas "rtpExtensions" is written even as
    // an empty array; the reader turns both forms into an empty list.
    if (!content.ssrcGroups.empty()) {
        json groups = empty_array();
        for (const auto& group : content.ssrcGroups) groups.push_back(serialize_source_group(group));
        result["ssrcGroups"] = groups;
    }
    if (!content.payloadTypes.empty()) {
        json types = empty_array();
        for (const auto& type : content.payloadTypes) types.push_back(serialize_payload_type(type));
        result["payloadTypes"] = types;
    }
    json extensions = empty_array();
    for (const auto& extension : content.rtpExtensions) {
        extensions.push_back({{"uri", extension.uri}, {"id", extension.id}});
    }
    result["rtpExtensions"] = extensions;
    return result;
}

bytes::binary NegotiateChannelsMessage::serialize() const {
    json list = empty_array();
    for (const MediaContent& content : contents) list.push_back(serialize_content(content));
    json root = {{"@type", "NegotiateChannels"}};
    // Sent as text like the SSRCs: exchange 7 becomes "7", a form that read_string_or_number
    // accepts.
    root["exchangeId"] = std::to_string(exchange_id);
    root["contents"] = list;
    return to_bytes(root);
}

wrtc::models::SsrcGroup NegotiateChannelsMessage::deserialize_source_group(const json& value) {
    // The presence check goes first so that a missing member is reported with this text rather
    // than by the reads below.
    if (!value.contains("semantics") || !value.contains("ssrcs")) {
        throw InvalidParams("Signaling: ssrcGroup must contain semantics and ssrcs");
    }
    wrtc::models::SsrcGroup group;
    group.semantics = value["semantics"].get<std::string>();
    for (const json& item : value["ssrcs"]) {
        if (item.is_string()) {
            const uint32_t ssrc = Message::string_to_uint32(item.get<std::string>());
            // string_to_uint32 returns 0 for text without a number as well as for "0", so this
            // check refuses both: ["1001", "x"] throws at the second item.
            if (ssrc == 0) throw InvalidParams("Signaling: parsedSsrc must not be 0");
            group.ssrcs.push_back(ssrc);
        } else if (item.is_number()) {
            group.ssrcs.push_back(item.get<uint32_t>());
        } else {
            throw InvalidParams("Signaling: ssrcs item must be a string or a number");
        }
    }
    return group;
}

wrtc::models::FeedbackType NegotiateChannelsMessage::deserialize_feedback_type(const json& value) {
    if (!value.contains("type") || !value.contains("subtype")) {
        throw InvalidParams("Signaling: feedbackType must contain type and subtype");
    }
    return {value["type"].get<std::string>(), value["subtype"].get<std::string>()};
}

wrtc::models::PayloadType NegotiateChannelsMessage::deserialize_payload_type(const json& value) {
    if (!value.contains("id") || !value.contains("name") || !value.contains("clockrate")) {
        throw InvalidParams("Signaling: payloadType must contain id, name and clockrate");
    }
    wrtc::models::PayloadType payload_type;
    payload_type.id = value["id"].get<uint32_t>();
    payload_type.name = value["name"].get<std::string>();
    payload_type.clockrate = value["clockrate"].get<uint32_t>();
    if (value.contains("channels")) {
        const json channels = value["channels"];
        if (!channels.is_number()) throw InvalidParams("Signaling: channels must be a number");
        payload_type.channels = channels.get<uint64_t>();
    }
    if (value.contains("feedbackTypes")) {
        // The lambda may capture the local by reference because for_each_object calls it before
        // returning and keeps no copy.
        for_each_object(value["feedbackTypes"], "Signaling: feedbackTypes items must be objects",
                        [&](const json& item) {
                            payload_type.feedbackTypes.push_back(deserialize_feedback_type(item));
                        });
    }
    if (value.contains("parameters")) {
        for (const auto& [name, parameter] : value["parameters"].items()) {
            // Values have to be text, as the writer sends them: {"minptime": "10"} is stored as a
            // pair, {"minptime": 10} throws.
            if (!parameter.is_string()) {
                throw InvalidParams("Signaling: parameters items must be strings");
            }
            payload_type.parameters.emplace_back(name, parameter.get<std::string>());
        }
    }
    return payload_type;
}

webrtc::RtpExtension NegotiateChannelsMessage::deserialize_rtp_extension(const json& value) {
    if (!value.contains("id") || !value.contains("uri")) {
        throw InvalidParams("Signaling: rtpExtension must contain id and uri");
    }
    const int id = value["id"].get<int>();
    return webrtc::RtpExtension(value["uri"].get<std::string>(), id);
}

MediaContent NegotiateChannelsMessage::deserialize_content(const json& value) {
    if (!value.contains("type") || !value.contains("ssrc")) {
        throw InvalidParams("Signaling: content must contain type and ssrc");
    }
    MediaContent content;
    const json type = value["type"];
    // A value that is not a string equals neither word and ends in the same exception as an
    // unknown word.
    if (type == kAudio) {
        content.type = MediaContent::Type::Audio;
    } else if (type == kVideo) {
        content.type = MediaContent::Type::Video;
    } else {
        throw InvalidParams("Signaling: type must be 'audio' or 'video'");
    }
    content.ssrc = read_string_or_number(value["ssrc"], "Signaling: ssrc must be a string or a number");
    // This list and the two below are optional. Items are appended as they are read, so the peer's
    // order of codecs is kept.
    if (value.contains("ssrcGroups")) {
        for_each_object(value["ssrcGroups"], "Signaling: ssrcsGroups items must be objects",
                        [&](const json& item) {
                            content.ssrcGroups.push_back(deserialize_source_group(item));
                        });
    }
    if (value.contains("payloadTypes")) {
        for_each_object(value["payloadTypes"], "Signaling: payloadTypes items must be objects",
                        [&](const json& item) {
                            content.payloadTypes.push_back(deserialize_payload_type(item));
                        });
    }
    if (value.contains("rtpExtensions")) {
        for_each_object(value["rtpExtensions"], "Signaling: rtpExtensions items must be objects",
                        [&](const json& item) {
                            content.rtpExtensions.push_back(deserialize_rtp_extension(item));
                        });
    }
    return content;
}

std::unique_ptr<NegotiateChannelsMessage> NegotiateChannelsMessage::deserialize(
    bytes::const_span data) {
    const json root = json::parse(data);
    auto message = std::make_unique<NegotiateChannelsMessage>();
    if (!root.contains("exchangeId")) {
        throw InvalidParams("Signaling: exchangeId must be present");
    }
    message->exchange_id = read_string_or_number(
        root["exchangeId"], "Signaling: exchangeId must be a string or a number");
    if (!root.contains("contents")) {
        throw InvalidParams("Signaling: contents must be present");
    }
    // "contents" has to be present but may be empty: [] gives a message with an exchange id and no
    // contents. One invalid content rejects the whole message.
    for_each_object(root["contents"], "Signaling: contents items must be objects",
                    [&](const json& item) { message->contents.push_back(deserialize_content(item)); });
    return message;
}

}  // namespace sonorix::signaling::messages
