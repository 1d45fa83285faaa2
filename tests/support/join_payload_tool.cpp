// Prints the join payload that a group connection with the given ICE credentials, DTLS
// fingerprint and audio SSRC writes, for test peers in other languages that must join a group
// call exactly as the library does.
//
//   join_payload_tool <ufrag> <pwd> <hash> <fingerprint> <audio ssrc>
//   camera|presentation|conference
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <wrtc/interfaces/group_ssrcs.hpp>
#include <wrtc/interfaces/join_payload.hpp>

#include "kit/dtls/ssl_fingerprint.h"

namespace {

int usage() {
    std::cerr << "usage: join_payload_tool <ufrag> <pwd> <hash> <fingerprint> <audio ssrc> "
                 "camera|presentation|conference\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) return usage();
    const std::string kind = argv[6];
    if (kind != "camera" && kind != "presentation" && kind != "conference") return usage();
    const auto fingerprint = webrtc::SSLFingerprint::CreateFromRfc4572(argv[3], argv[4]);
    if (!fingerprint) {
        std::cerr << "join_payload_tool: not a fingerprint: " << argv[3] << " " << argv[4] << "\n";
        return 2;
    }
    char* end = nullptr;
    const unsigned long long ssrc = std::strtoull(argv[5], &end, 10);
    if (*end != '\0' || ssrc == 0 || ssrc > 0x7FFFFFFF) {
        std::cerr << "join_payload_tool: the audio SSRC must be from 1 to 2^31 - 1\n";
        return 2;
    }
    const auto ssrcs = wrtc::interfaces::GroupSsrcs::from_audio_ssrc(
        static_cast<uint32_t>(ssrc), kind == "presentation", kind == "conference");
    std::cout << wrtc::interfaces::build_join_payload(argv[1], argv[2], *fingerprint,
                                                      ssrcs.audioSsrc, ssrcs.ssrcGroups)
              << "\n";
    return 0;
}
