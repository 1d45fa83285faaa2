/*
 * Exercises small, independent building blocks: events, random strings and ids, error values,
 * field trials, environments, weak pointers and histogram counts. The tests mostly build their
 * objects locally and share nothing. The exceptions are the histogram counts, which are cleared
 * before and after use, and the fake clock, which replaces the kit's time for as long as it is in
 * scope. Where randomness is involved, the limits are wide enough that a sound generator
 * practically never fails them.
 */
#include <array>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kit/base/environment.h"
#include "kit/base/event.h"
#include "kit/base/fake_clock.h"
#include "kit/base/field_trials.h"
#include "kit/base/metrics.h"
#include "kit/base/random.h"
#include "kit/base/rtc_error.h"
#include "kit/base/sdp_parse_error.h"
#include "kit/base/unique_id_generator.h"
#include "kit/base/weak_ptr.h"

namespace webrtc {
namespace {

TEST(Event, AutoResetIsConsumedByOneWait) {
    Event event;
    EXPECT_FALSE(event.Wait(TimeDelta::Zero()));
    event.Set();
    EXPECT_TRUE(event.Wait(TimeDelta::Zero()));
    EXPECT_FALSE(event.Wait(TimeDelta::Millis(1)));
    // The first argument selects manual reset and the second the starting state, so this event
    // starts set and still resets itself after one wait.
    Event initially(false, true);
    EXPECT_TRUE(initially.Wait(TimeDelta::Zero()));
    EXPECT_FALSE(initially.Wait(TimeDelta::Zero()));
}

TEST(Event, ManualResetStaysSetUntilReset) {
    Event event(true, false);
    event.Set();
    EXPECT_TRUE(event.Wait(TimeDelta::Zero()));
    // Returns at once because the event is still set; had the wait above consumed it, this one
    // would hang.
    EXPECT_TRUE(event.Wait(Event::kForever));
    event.Reset();
    EXPECT_FALSE(event.Wait(TimeDelta::Zero()));
}

TEST(Event, SetFromAnotherThreadEndsAWait) {
    Event event;
    std::thread setter([&event] { event.Set(); });
    // Set() may run before or during this wait. Both must give true, since a set event stays set
    // until a wait consumes it.
    EXPECT_TRUE(event.Wait(TimeDelta::Seconds(10)));
    setter.join();
}

TEST(Random, StringsUseTheIceCharacterSet) {
    EXPECT_EQ(kIceCharacters.size(), 64u);
    EXPECT_EQ(CreateRandomString(4).size(), 4u);
    EXPECT_EQ(CreateRandomString(24).size(), 24u);
    EXPECT_EQ(CreateRandomString(0), "");
    const std::string big = CreateRandomString(64 * 200);
    std::map<char, int> counts;
    for (char c : big) {
        EXPECT_NE(kIceCharacters.find(c), std::string_view::npos) << c;
        ++counts[c];
    }
    // 12800 draws over 64 characters: every character turns up (expected 200 times each).
    EXPECT_EQ(counts.size(), 64u);
    // Twenty-four characters out of 64 carry 24 * 6 = 144 bits, so two equal strings would mean a
    // broken generator, not bad luck.
    EXPECT_NE(CreateRandomString(24), CreateRandomString(24));
}

TEST(Random, CustomTablesAreUsedEvenlyAndChecked) {
    std::string out;
    ASSERT_TRUE(CreateRandomString(3000, "abc", &out));
    std::map<char, int> counts;
    for (char c : out) ++counts[c];
    ASSERT_EQ(counts.size(), 3u);
    // For 3000 draws with probability 1/3 the standard deviation is about 26, so the margin of 200
    // is more than seven of them.
    for (const auto& [c, n] : counts) {
        EXPECT_GT(n, 800) << c;  // 1000 expected; a biased draw would skew 'a'
        EXPECT_LT(n, 1200) << c;
    }
    // An empty table leaves nothing to draw from. The call fails and also clears out, so the 3000
    // characters from the earlier call do not linger.
    EXPECT_FALSE(CreateRandomString(5, "", &out));
    EXPECT_TRUE(out.empty());
}

TEST(Random, UuidsAreVersionFour) {
    // The fixed 4 is the version digit. The [89ab] position holds the variant, whose top two bits
    // are 10, which leaves just those four hex digits.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = CreateRandomUuid();
        EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UniqueRandomIdGenerator, NeverZeroNeverRepeated) {
    const std::array<uint32_t, 2> known = {1, 2};
    UniqueRandomIdGenerator generator(known);
    // The id 1 was handed to the constructor, so adding it again reports that it is already known.
    EXPECT_FALSE(generator.AddKnownId(1));
    std::set<uint32_t> ids;
    // Plain 32-bit draws would repeat somewhere among 20,000 ids in a little under 5% of runs
    // (about 200 million pairs over 4.29 billion values), so the generator has to remember what it
    // gave out.
    for (int i = 0; i < 20'000; ++i) {
        const uint32_t id = generator.GenerateId();
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    EXPECT_FALSE(generator.AddKnownId(*ids.begin()));
    // Chance may already have produced 3 in the loop. AddKnownId then returns false, and the
    // second operand accepts that case.
    EXPECT_TRUE(generator.AddKnownId(3) || ids.count(3) != 0);
}

TEST(RTCError, TypeNames) {
    const std::pair<RTCErrorType, const char*> names[] = {
        {RTCErrorType::NONE, "NONE"},
        {RTCErrorType::UNSUPPORTED_OPERATION, "UNSUPPORTED_OPERATION"},
        {RTCErrorType::UNSUPPORTED_PARAMETER, "UNSUPPORTED_PARAMETER"},
        {RTCErrorType::INVALID_PARAMETER, "INVALID_PARAMETER"},
        {RTCErrorType::INVALID_RANGE, "INVALID_RANGE"},
        {RTCErrorType::SYNTAX_ERROR, "SYNTAX_ERROR"},
        {RTCErrorType::INVALID_STATE, "INVALID_STATE"},
        {RTCErrorType::INVALID_MODIFICATION, "INVALID_MODIFICATION"},
        {RTCErrorType::NETWORK_ERROR, "NETWORK_ERROR"},
        {RTCErrorType::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED"},
        {RTCErrorType::INTERNAL_ERROR, "INTERNAL_ERROR"},
        {RTCErrorType::OPERATION_ERROR_WITH_DATA, "OPERATION_ERROR_WITH_DATA"},
    };
    for (const auto& [type, name] : names) EXPECT_EQ(ToString(type), name);
}

TEST(RTCError, OkAndFailedValues) {
    EXPECT_TRUE(RTCError::OK().ok());
    EXPECT_STREQ(RTCError::OK().message(), "");
    const RTCError error(RTCErrorType::SYNTAX_ERROR, "bad line");
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(error.type(), RTCErrorType::SYNTAX_ERROR);
    EXPECT_STREQ(error.message(), "bad line");

    RTCErrorOr<std::string> value(std::string("offer"));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), "offer");
    // Goes last because it moves the string out of the result; value() above still needed it in
    // place.
    EXPECT_EQ(value.MoveValue(), "offer");
    RTCErrorOr<std::string> failed(RTCError(RTCErrorType::INTERNAL_ERROR, "no"));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().type(), RTCErrorType::INTERNAL_ERROR);
    EXPECT_STREQ(failed.MoveError().message(), "no");

    const SdpParseError parse{"a=candidate:1", "bad"};
    EXPECT_EQ(parse.line, "a=candidate:1");
    EXPECT_EQ(parse.description, "bad");
}

TEST(RTCErrorDeathTest, ValueOfAFailureIsAProgrammingError) {
    // This style runs the test binary again for the dying statement instead of carrying on in a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RTCErrorOr<int> failed{RTCError(RTCErrorType::INTERNAL_ERROR)};
    // The expected message is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(failed.value(), "value\\(\\) of a failed RTCErrorOr");
    // An OK error holds neither a value nor a failure, so a result cannot be built from it.
    EXPECT_DEATH((RTCErrorOr<int>{RTCError::OK()}), "needs a value or a failed error");
}

TEST(FieldTrials, ParsesNameGroupPairs) {
    const std::string text =
        "WebRTC-DataChannel-Dcsctp/Enabled/WebRTC-Audio-MinimizeResamplingOnMobile/Enabled/"
        "WebRTC-Audio-iOS-Holding/Enabled/"
        "WebRTC-IceFieldTrials/skip_relay_to_non_relay_connections:true/";
    // The compiler joins the literals into one string of 34 + 48 + 33 + 63 characters, and the
    // exact length catches a character lost or added at a seam.
    EXPECT_EQ(text.size(), 178u);
    FieldTrials trials(text);
    EXPECT_TRUE(trials.IsEnabled("WebRTC-DataChannel-Dcsctp"));
    EXPECT_FALSE(trials.IsDisabled("WebRTC-DataChannel-Dcsctp"));
    // Only slashes separate fields, so the colon stays part of the group.
    EXPECT_EQ(trials.Lookup("WebRTC-IceFieldTrials"), "skip_relay_to_non_relay_connections:true");
    EXPECT_EQ(trials.Lookup("WebRTC-Missing"), "");
    EXPECT_FALSE(trials.IsEnabled("WebRTC-Missing"));
    // "Disabled-reason" counts as disabled, so the group is compared by its beginning and not as a
    // whole.
    EXPECT_TRUE(FieldTrials("A/Disabled-reason/").IsDisabled("A"));
}

TEST(FieldTrials, MalformedStringsSetNothing) {
    // In order: no closing slash, no group, empty name, empty group, a second name without a
    // group, and one name given two different groups.
    const char* malformed[] = {"A/Enabled", "A", "/Enabled/", "A//", "A/Enabled/B/", "A/x/A/y/"};
    for (const char* text : malformed) {
        EXPECT_EQ(FieldTrials::Create(text), nullptr) << text;
        // Parsing is all or nothing: for "A/Enabled/B/" even the well-formed first pair is
        // dropped.
        EXPECT_EQ(FieldTrials(text).Lookup("A"), "") << text;
    }
    // An empty string is valid and simply holds no pairs.
    EXPECT_NE(FieldTrials::Create(""), nullptr);
    EXPECT_NE(FieldTrials::Create("A/x/A/x/"), nullptr);  // repeated with the same group
}

TEST(Environment, CopiesShareAndNewOnesDoNot) {
    Environment a = CreateEnvironment(std::make_unique<FieldTrials>("X/Enabled/"));
    Environment b = CreateEnvironment(std::make_unique<FieldTrials>("X/Enabled/"));
    Environment a_copy = a;
    EXPECT_TRUE(a.field_trials().IsEnabled("X"));
    EXPECT_TRUE(b.field_trials().IsEnabled("X"));
    // Equal text still gives separate objects, so the addresses are compared rather than the
    // contents.
    EXPECT_NE(&a.field_trials(), &b.field_trials());
    EXPECT_NE(&a.task_queue_factory(), &b.task_queue_factory());
    EXPECT_EQ(&a.field_trials(), &a_copy.field_trials());
    // A default environment knows nothing of X although two live environments have it enabled:
    // trials belong to an environment, not to the process.
    EXPECT_EQ(CreateEnvironment().field_trials().Lookup("X"), "");
}

TEST(Environment, ClockFollowsTheKitClock) {
    // Must stay in scope while the environment's clock is read, since that clock reports the kit's
    // time, now 42 s or 42,000 ms.
    ScopedFakeClock fake;
    fake.SetTime(Timestamp::Seconds(42));
    Environment env = CreateEnvironment();
    EXPECT_EQ(env.clock().CurrentTime(), Timestamp::Seconds(42));
    EXPECT_EQ(env.clock().TimeInMilliseconds(), 42'000);
}

TEST(Environment, TaskQueuesRunTasksAndStopWhenDestroyed) {
    Environment env = CreateEnvironment();
    auto queue = env.task_queue_factory().CreateTaskQueue("encoder",
                                                          TaskQueueFactory::Priority::kNormal);
    Event done;
    bool current = false;
    queue->PostTask([&] {
        // A plain bool is enough here: it is written before Set() and read after Wait(), and the
        // event orders the two.
        current = queue->IsCurrent();
        done.Set();
    });
    ASSERT_TRUE(done.Wait(TimeDelta::Seconds(10)));
    EXPECT_TRUE(current);
    // queue is declared before done and current, so left alone it would be destroyed after them.
    // Resetting it here ends it while the variables its task refers to still exist.
    queue.reset();
}

// The factory is the last member, so it is destroyed first and weak pointers turn null before the
// rest of the object goes.
struct Target {
    int value = 5;
    WeakPtrFactory<Target> weak_factory{this};
};

TEST(WeakPtr, NullOnceTheFactoryGoes) {
    WeakPtr<Target> weak;
    EXPECT_EQ(weak.get(), nullptr);
    {
        Target target;
        weak = target.weak_factory.GetWeakPtr();
        EXPECT_TRUE(target.weak_factory.HasWeakPtrs());
        ASSERT_TRUE(weak);
        EXPECT_EQ(weak->value, 5);
        // Cuts off the pointers handed out so far while the object lives on; the factory can hand
        // out new ones afterwards, as the next lines show.
        target.weak_factory.InvalidateWeakPtrs();
        EXPECT_EQ(weak.get(), nullptr);
        EXPECT_FALSE(target.weak_factory.HasWeakPtrs());
        weak = target.weak_factory.GetWeakPtr();
        EXPECT_EQ(weak.get(), &target);
    }
    EXPECT_EQ(weak.get(), nullptr);
}

TEST(Metrics, EnumerationSamplesAreCounted) {
    // Counts are kept per name for the whole process, so anything recorded earlier has to go
    // first.
    metrics::Reset();
    RTC_HISTOGRAM_ENUMERATION("Test.Event", 1, 4);
    RTC_HISTOGRAM_ENUMERATION("Test.Event", 1, 4);
    RTC_HISTOGRAM_ENUMERATION("Test.Event", 3, 4);
    // The boundary is 4, so a sample of 9 lands in bucket 4. The total is then 2 + 1 + 1 = 4
    // samples.
    RTC_HISTOGRAM_ENUMERATION("Test.Event", 9, 4);  // overflow bucket
    EXPECT_EQ(metrics::NumEvents("Test.Event", 1), 2);
    EXPECT_EQ(metrics::NumEvents("Test.Event", 3), 1);
    EXPECT_EQ(metrics::NumEvents("Test.Event", 4), 1);
    EXPECT_EQ(metrics::NumSamples("Test.Event"), 4);
    EXPECT_EQ(metrics::NumSamples("Test.Other"), 0);
    metrics::Reset();
    EXPECT_EQ(metrics::NumSamples("Test.Event"), 0);
}

}  // namespace
}  // namespace webrtc
