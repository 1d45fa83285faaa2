/*
 * Pins the message texts of the exception types and of the two functions that wrap WebRTC and SDP
 * errors, then checks which catch clauses receive them. Callers depend on both, so a changed
 * separator or base class fails here.
 */
#include <wrtc/utils/exceptions.hpp>
#include <wrtc/utils/json.hpp>

#include <string>

#include <gtest/gtest.h>

namespace wrtc {
namespace {

TEST(Exceptions, MessagesAreKeptUnchanged) {
    const BaseRTCException base("base text");
    EXPECT_STREQ(base.what(), "base text");
    const RTCException rtc("");
    EXPECT_STREQ(rtc.what(), "");
    const TransportParseException transport("Invalid JSON");
    EXPECT_STREQ(transport.what(), "Invalid JSON");
}

// The message is the type name in brackets, a space, then the error's text. With no text the
// trailing space stays, as in "[INTERNAL_ERROR] ".
TEST(Exceptions, WrapsKitErrors) {
    const struct {
        webrtc::RTCError error;
        const char* message;
    } cases[] = {
        {webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER, "no codecs"),
         "[INVALID_PARAMETER] no codecs"},
        {webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR), "[INTERNAL_ERROR] "},
        {webrtc::RTCError(webrtc::RTCErrorType::OPERATION_ERROR_WITH_DATA, "x"),
         "[OPERATION_ERROR_WITH_DATA] x"},
    };
    for (const auto& c : cases) EXPECT_STREQ(wrap_rtc_error(c.error).what(), c.message);
}

// The "Line: " prefix and the two spaces after the full stop appear only when the offending line
// is known; an empty line leaves the bare description.
TEST(Exceptions, WrapsSdpParseErrors) {
    EXPECT_STREQ(wrap_sdp_parse_error({"a=candidate:1", "bad"}).what(), "Line: a=candidate:1.  bad");
    EXPECT_STREQ(wrap_sdp_parse_error({"", "bad"}).what(), "bad");
}

TEST(Exceptions, FamiliesCatchTheirMembers) {
    // The catch-all turns every other type into false, so an exception outside the family fails an
    // expectation instead of ending the test.
    auto caught_as_rtc = [](auto thrower) {
        try {
            thrower();
        } catch (const RTCException&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    EXPECT_TRUE(caught_as_rtc([] { throw wrap_sdp_parse_error({"", "bad"}); }));
    EXPECT_TRUE(caught_as_rtc([] { throw TransportParseException("Transport not found"); }));
    // A default RTCError means no error, yet wrapping it still gives an RTCException.
    EXPECT_TRUE(caught_as_rtc([] { throw wrap_rtc_error(webrtc::RTCError()); }));
    EXPECT_FALSE(caught_as_rtc([] { throw BaseRTCException("root only"); }));

    bool as_base = false;
    bool as_std = false;
    // The BaseRTCException handler comes first, so it would win if json::exception derived from
    // it. Reaching the second handler shows that the two are unrelated.
    try {
        throw utils::json::exception("Not an object");
    } catch (const BaseRTCException&) {
        as_base = true;
    } catch (const std::exception& e) {
        as_std = std::string(e.what()) == "Not an object";
    }
    EXPECT_FALSE(as_base);
    EXPECT_TRUE(as_std);
}

}  // namespace
}  // namespace wrtc
