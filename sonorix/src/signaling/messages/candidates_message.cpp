/*
 * Turns a list of ICE candidates into a JSON object tagged "Candidates" and back, keeping the
 * candidates in their order.
 */
#include "signaling/messages/candidates_message.hpp"

#include "signaling/messages/json_helpers.hpp"

namespace sonorix::signaling::messages {

bytes::binary CandidatesMessage::serialize() const {
    json list = empty_array();
    for (const IceCandidate& candidate : candidates) {
        list.push_back({
            {"sdpString", candidate.sdp_string},
            {"sdpMid", candidate.sdp_mid},
            {"sdpMLineIndex", candidate.sdp_m_line_index},
        });
    }
    // Message::type reads this tag to tell the kind, so both spellings must stay the same.
    json root = {{"@type", "Candidates"}};
    root["candidates"] = list;
    return to_bytes(root);
}

std::unique_ptr<CandidatesMessage> CandidatesMessage::deserialize(bytes::const_span data) {
    const json root = json::parse(data);
    auto message = std::make_unique<CandidatesMessage>();
    for (const json& item : root["candidates"]) {
        IceCandidate candidate;
        // An absent member keeps the default of the fresh struct, so an item with only "sdpString"
        // gives an empty mid and line index 0.
        if (item.contains("sdpMid")) candidate.sdp_mid = item["sdpMid"].get<std::string>();
        if (item.contains("sdpMLineIndex")) {
            candidate.sdp_m_line_index = item["sdpMLineIndex"].get<int32_t>();
        }
        candidate.sdp_string = item["sdpString"].get<std::string>();
        message->candidates.push_back(std::move(candidate));
    }
    return message;
}

}  // namespace sonorix::signaling::messages
