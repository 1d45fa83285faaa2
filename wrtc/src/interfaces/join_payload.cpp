/*
 * Serialises the ICE credentials, the DTLS fingerprint and the SSRCs of one side into the JSON
 * text of a join request, with the ssrc-groups entry present even when there are no groups.
 */
#include <wrtc/interfaces/join_payload.hpp>

#include <wrtc/utils/json.hpp>

namespace wrtc::interfaces {

using utils::json;

std::string build_join_payload(const std::string& ufrag, const std::string& pwd,
                               const webrtc::SSLFingerprint& fingerprint, uint32_t audioSsrc,
                               const std::vector<models::SsrcGroup>& ssrcGroups) {
    const json fingerprintObject = {
        {"hash", fingerprint.algorithm},
        {"setup", "passive"},
        {"fingerprint", fingerprint.GetRfc4572Fingerprint()},
    };
    json payload = {
        {"ufrag", ufrag},
        {"pwd", pwd},
        {"fingerprints", json(std::initializer_list<json>{fingerprintObject})},
        {"ssrc", audioSsrc},
        {"ssrc-groups", json(std::initializer_list<json>{})},
    };
    for (const models::SsrcGroup& group : ssrcGroups) {
        std::vector<int32_t> sources;
        sources.reserve(group.ssrcs.size());
        // Group sources are written as signed 32-bit numbers, so 0x80000000 becomes -2147483648,
        // while the audio ssrc above goes out unsigned.
        for (uint32_t ssrc : group.ssrcs) sources.push_back(static_cast<int32_t>(ssrc));
        payload["ssrc-groups"].push_back({{"sources", json(sources)}, {"semantics", group.semantics}});
    }
    return payload.dump();
}

}  // namespace wrtc::interfaces
