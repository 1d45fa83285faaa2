/*
 * Throws each exception class and tries it against the handler type of every family, then checks
 * that the message text survives. The table pairs a throwing function with the expected answers,
 * and caught_by turns "does this handler catch it" into a bool.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exceptions/exceptions.hpp"

namespace sonorix {
namespace {

// Which handlers catch each class: a class is caught by its family and by the common base only.
struct Case {
    // std::function hides the thrown type, so different classes fit into one table.
    std::function<void()> raise;
    bool connection;
    bool media;
    bool signaling;
    bool rtc;
};

template <typename E>
std::function<void()> thrower() {
    return [] { throw E("text of the error"); };
}

// The first handler decides the answer. The catch-all swallows other types, so a mismatch returns
// false instead of ending the test.
template <typename Handler>
bool caught_by(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const Handler& e) {
        EXPECT_STREQ(e.what(), "text of the error");
        return true;
    } catch (...) {
    }
    return false;
}

TEST(Exceptions, EachClassBelongsToItsFamily) {
    // The flags follow the field order of Case, and each row sets exactly one.
    const std::vector<Case> cases = {
        {thrower<ConnectionError>(), true, false, false, false},
        {thrower<ConnectionNotFound>(), true, false, false, false},
        {thrower<CryptoError>(), true, false, false, false},
        {thrower<InvalidParams>(), true, false, false, false},
        {thrower<RTCConnectionNeeded>(), true, false, false, false},
        {thrower<FileError>(), false, true, false, false},
        {thrower<ShellError>(), false, true, false, false},
        {thrower<MediaDeviceError>(), false, true, false, false},
        {thrower<FFmpegError>(), false, true, false, false},
        {thrower<SignalingUnsupported>(), false, false, true, false},
        {thrower<SignalingError>(), false, false, true, false},
        {thrower<EOFError>(), false, false, false, true},
        {thrower<RTMPStreamingUnsupported>(), false, false, false, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The printed index is the row in the table, counted from 0.
        EXPECT_EQ(caught_by<ConnectionException>(c.raise), c.connection) << i;
        EXPECT_EQ(caught_by<MediaException>(c.raise), c.media) << i;
        EXPECT_EQ(caught_by<SignalingException>(c.raise), c.signaling) << i;
        EXPECT_EQ(caught_by<wrtc::RTCException>(c.raise), c.rtc) << i;
        EXPECT_TRUE(caught_by<wrtc::BaseRTCException>(c.raise)) << i;
        EXPECT_TRUE(caught_by<std::exception>(c.raise)) << i;
    }
}

TEST(Exceptions, MessageIsKeptUnchanged) {
    const std::string text = "Connection with chat id \"-100\" not found";
    try {
        throw ConnectionNotFound(text);
    } catch (const wrtc::BaseRTCException& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

} // namespace
} // namespace sonorix
