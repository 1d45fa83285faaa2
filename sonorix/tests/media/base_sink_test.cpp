/*
 * Turns a count of passed frames into elapsed whole seconds and nanoseconds, using a subclass that
 * supplies a fixed frame time and adds to the inherited counter, and checks that clearing restarts
 * the count.
 */
#include <gtest/gtest.h>

#include "media/base_sink.hpp"

namespace sonorix::media {
namespace {

class CountingSink : public BaseSink {
public:
    explicit CountingSink(uint64_t frameTime) : frameTime_(frameTime) {}
    uint64_t frame_size() const override { return 0; }
    uint64_t frame_rate() const override { return 0; }
    uint64_t frame_time() const override { return frameTime_; }
    void pass(uint64_t count) { frames += count; }

private:
    uint64_t frameTime_;
};

TEST(BaseSink, TimeIsWholeSecondsOfFramesPassed) {
    struct Case {
        uint64_t frameTime;
        uint64_t frames;
        uint64_t seconds;
        uint64_t nanos;
    };
    // In the last case 90 frames of 33'333'000 ns make 2'999'970'000 ns, 30'000 ns short of three
    // seconds, so time() must round down to 2.
    const Case cases[] = {
        {10'000'000, 0, 0, 0},
        {10'000'000, 99, 0, 990'000'000},
        {10'000'000, 100, 1, 1'000'000'000},
        {10'000'000, 250, 2, 2'500'000'000},
        {33'333'000, 90, 2, 2'999'970'000},
    };
    for (const auto& c : cases) {
        CountingSink sink(c.frameTime);
        sink.pass(c.frames);
        EXPECT_EQ(sink.time(), c.seconds) << c.frames;
        EXPECT_EQ(sink.nano_time(), c.nanos) << c.frames;
    }
}

TEST(BaseSink, ClearStartsCountingAgain) {
    CountingSink sink(10'000'000);
    sink.pass(500);
    sink.clear();
    EXPECT_EQ(sink.time(), 0u);
    // Without the clear the count would reach 600 and time() would give 6.
    sink.pass(100);
    EXPECT_EQ(sink.time(), 1u);
}

} // namespace
} // namespace sonorix::media
