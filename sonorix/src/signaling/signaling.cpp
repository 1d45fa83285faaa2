/*
 * Picks a protocol version out of the peer's offer, maps it to a generation and builds the
 * matching channel. match_version relies on best_match for the choice, and its result is the
 * version that create takes. The channel comes back from create already initialized.
 */
#include "signaling/signaling.hpp"

#include <algorithm>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "signaling/external_signaling_connection.hpp"
#include "signaling/signaling_sctp_connection.hpp"
#include "utils/version_parser.hpp"

namespace sonorix::signaling {
namespace {

constexpr char kLegacy8[] = "8.0.0";
constexpr char kLegacy9[] = "9.0.0";
constexpr char kSctp12[] = "12.0.0";
constexpr char kSctp13[] = "13.0.0";

}  // namespace

std::vector<std::string> Signaling::supported_versions() {
    return {kLegacy8, kLegacy9, kSctp12, kSctp13};
}

std::string Signaling::best_match(std::vector<std::string> offered) {
    if (offered.empty()) {
        RTC_LOG(LS_ERROR) << "No versions provided";
        throw SignalingError("No versions provided");
    }
    std::vector<std::pair<utils::VersionParser, std::string>> ordered;
    ordered.reserve(offered.size());
    for (std::string& text : offered) {
        // parse reads the text before the pair's constructor moves it, since both arguments are
        // evaluated first.
        ordered.emplace_back(utils::VersionParser::parse(text), std::move(text));
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::vector<std::string> supported = supported_versions();
    for (const auto& entry : ordered) {
        // The offered text is compared, not the parsed number. From 8.0.0, 14.0.0 and 13.0.0 the
        // loop skips 14.0.0, which is not supported, and returns 13.0.0.
        if (std::find(supported.begin(), supported.end(), entry.second) != supported.end()) {
            return entry.second;
        }
    }
    throw SignalingUnsupported("No supported version found");
}

Signaling::Version Signaling::match_version(const std::vector<std::string>& offered) {
    const std::string best = best_match(offered);
    RTC_LOG(LS_INFO) << "Selected version: " << best;
    if (best == kSctp12 || best == kSctp13) {
        return Version::V3;
    }
    if (best == kLegacy8 || best == kLegacy9) {
        return Version::V2;
    }
    // best_match returns a supported version, so this is reached only if supported_versions gains
    // an entry that has no generation above.
    throw SignalingUnsupported("Unsupported " + best + " protocol version");
}

std::shared_ptr<SignalingInterface> Signaling::create(
    Version version, const wrtc::utils::SafeThread& networkThread,
    const wrtc::utils::SafeThread& signalingThread, const webrtc::Environment& env,
    const crypto::EncryptionKey& key, SignalingInterface::EmitFunction onEmitData,
    SignalingInterface::ReceiveFunction onSignalData) {
    std::shared_ptr<SignalingInterface> channel;
    // V3 is 8 and V2 is 2: 8 & 8 is nonzero and selects SCTP, 2 & 8 is 0 and selects the legacy
    // channel.
    if (static_cast<int32_t>(version) & static_cast<int32_t>(Version::V3)) {
        RTC_LOG(LS_VERBOSE) << "Using signaling V3";
        channel = std::make_shared<SignalingSctpConnection>(networkThread, signalingThread, env,
                                                            key, std::move(onEmitData),
                                                            std::move(onSignalData), true);
    } else {
        RTC_LOG(LS_VERBOSE) << "Using signaling V2 Legacy";
        channel = std::make_shared<ExternalSignalingConnection>(
            networkThread, signalingThread, key, std::move(onEmitData), std::move(onSignalData));
    }
    // init needs a shared_ptr that already owns the object, so it follows make_shared and cannot
    // move into the constructor.
    channel->init();
    return channel;
}

}  // namespace sonorix::signaling
