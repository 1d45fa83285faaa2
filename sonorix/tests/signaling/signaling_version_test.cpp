/*
 * Checks how one protocol version is picked from a list of offered version strings. best_match
 * returns the chosen string, while match_version maps it to the Version enum, logs the choice and
 * throws when nothing fits. The tables of offers go through both calls, and a log capture confirms
 * what is written on success and on an empty offer.
 */
#include "signaling/signaling.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exceptions/exceptions.hpp"
#include "kit/base/testing/log_capture.h"

namespace sonorix::signaling {
namespace {

using Strings = std::vector<std::string>;

TEST(SignalingVersions, SupportedVersionsInOrder) {
    EXPECT_EQ(Signaling::supported_versions(), (Strings{"8.0.0", "9.0.0", "12.0.0", "13.0.0"}));
}

TEST(SignalingVersions, TheHighestSupportedOfferWins) {
    // The position of an entry does not matter, and unsupported ones are skipped: of 12.0.0, 9.0.0
    // and 14.0.0 the result is 12.0.0. Both 8.0.0 and 9.0.0 map to V2, both 12.0.0 and 13.0.0 to
    // V3.
    const struct {
        Strings offered;
        std::string best;
        Signaling::Version version;
    } cases[] = {
        {{"8.0.0", "13.0.0", "9.0.0"}, "13.0.0", Signaling::Version::V3},
        {{"9.0.0", "11.0.0"}, "9.0.0", Signaling::Version::V2},
        {{"8.0.0"}, "8.0.0", Signaling::Version::V2},
        {{"12.0.0", "9.0.0", "14.0.0"}, "12.0.0", Signaling::Version::V3},
        {{"garbage", "9.0.0", "8.0.0"}, "9.0.0", Signaling::Version::V2},
        {{"12.0.0", "13.0.0", "12.0.0"}, "13.0.0", Signaling::Version::V3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.best);
        EXPECT_EQ(Signaling::best_match(c.offered), c.best);
        // Starts after best_match, so the single line counted below comes from match_version
        // alone.
        webrtc::LogCapture capture(webrtc::LS_INFO);
        EXPECT_EQ(Signaling::match_version(c.offered), c.version);
        // Must be fatal, since lines()[0] would not exist if nothing had been logged.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_NE(capture.lines()[0].text.find("): Selected version: " + c.best + "\n"),
                  std::string::npos);
    }
}

TEST(SignalingVersions, NothingToMatch) {
    // Versions match as exact text: "12.0" is not completed to "12.0.0", and a leading space or
    // zero is not trimmed.
    const struct {
        Strings offered;
        std::string error;
    } unsupported[] = {
        {{"14.0.0"}, "No supported version found"},
        {{"12.0"}, "No supported version found"},
        {{"13.0.0.0", " 13.0.0", "013.0.0"}, "No supported version found"},
    };
    for (const auto& c : unsupported) {
        try {
            Signaling::match_version(c.offered);
            ADD_FAILURE() << "no exception";
        } catch (const SignalingUnsupported& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // An empty offer has its own error text, which is logged as well as thrown.
    webrtc::LogCapture capture(webrtc::LS_ERROR);
    try {
        Signaling::match_version({});
        ADD_FAILURE() << "no exception";
    } catch (const SignalingError& e) {
        EXPECT_EQ(std::string(e.what()), "No versions provided");
    }
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].text.find("): No versions provided\n"), std::string::npos);
}

}  // namespace
}  // namespace sonorix::signaling
