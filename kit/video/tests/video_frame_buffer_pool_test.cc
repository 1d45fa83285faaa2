/*
 * Checks that a pool hands a buffer out again once no caller holds it, that a match needs the same
 * kind and size, and that the limit, Resize and Release treat held and free buffers differently.
 * There is no call to give a buffer back: dropping the last outside reference is enough. Reuse is
 * recognised by address, so the tests keep raw pointers next to the references. The last test
 * passes the references through a second thread.
 */
#include "kit/video/video_frame_buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace webrtc {
namespace {

TEST(VideoFrameBufferPoolTest, ReusesABufferOnceItsHoldersLetGo) {
    VideoFrameBufferPool pool;
    auto first = pool.CreateI420Buffer(16, 8);
    ASSERT_TRUE(first);
    const I420Buffer* raw = first.get();
    auto second = pool.CreateI420Buffer(16, 8);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), raw);  // the first is still held
    first = nullptr;
    EXPECT_EQ(pool.CreateI420Buffer(16, 8).get(), raw);
    EXPECT_EQ(pool.buffer_count(), 2u);
}

TEST(VideoFrameBufferPoolTest, MatchesKindAndSize) {
    VideoFrameBufferPool pool;
    // The temporary reference dies with this statement, so the buffer is free at once while the
    // pool keeps it alive. The later comparisons depend on that, and the last of them also shows
    // that the mismatched requests in between did not evict it.
    const VideoFrameBuffer* i420 = pool.CreateI420Buffer(16, 8).get();
    EXPECT_NE(pool.CreateI420Buffer(16, 10).get(), i420);
    EXPECT_NE(static_cast<const VideoFrameBuffer*>(pool.CreateI422Buffer(16, 8).get()), i420);
    EXPECT_NE(static_cast<const VideoFrameBuffer*>(pool.CreateI010Buffer(16, 8).get()), i420);
    EXPECT_EQ(pool.CreateI420Buffer(16, 8).get(), i420);
    auto i410 = pool.CreateI410Buffer(3, 3);
    ASSERT_TRUE(i410);
    EXPECT_EQ(i410->type(), VideoFrameBuffer::Type::kI410);
    auto i444 = pool.CreateI444Buffer(3, 3);
    auto i210 = pool.CreateI210Buffer(3, 3);
    ASSERT_TRUE(i444 && i210);
    // 4:2:2 halves only the chroma width, so 3 rows stay 3, where 4:2:0 would give 2.
    EXPECT_EQ(i210->ChromaHeight(), 3);
}

TEST(VideoFrameBufferPoolTest, ZeroInitializesNewBuffers) {
    VideoFrameBufferPool pool(true);
    auto buffer = pool.CreateI010Buffer(5, 3);
    ASSERT_TRUE(buffer);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(buffer->DataY()[i], 0);
    // A 5x3 picture has 3x2 chroma, which makes 6 samples against 15 for luma.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buffer->DataV()[i], 0);
}

TEST(VideoFrameBufferPoolTest, LimitRefusesWhenAllBuffersAreHeld) {
    VideoFrameBufferPool pool(false, 2);
    auto a = pool.CreateI420Buffer(4, 4);
    auto b = pool.CreateI420Buffer(4, 4);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(pool.CreateI420Buffer(4, 4));
    b = nullptr;
    // A free buffer of another size is dropped to make room.
    auto c = pool.CreateI420Buffer(8, 8);
    ASSERT_TRUE(c);
    // The count is the held 4x4 buffer plus the new 8x8 one, so the limit of 2 is kept.
    EXPECT_EQ(pool.buffer_count(), 2u);
}

TEST(VideoFrameBufferPoolTest, ResizeDropsFreeBuffersAndReportsHeldOnes) {
    VideoFrameBufferPool pool;
    auto a = pool.CreateI420Buffer(4, 4);
    auto b = pool.CreateI420Buffer(4, 4);
    auto c = pool.CreateI420Buffer(4, 4);
    c = nullptr;
    EXPECT_TRUE(pool.Resize(2));
    EXPECT_EQ(pool.buffer_count(), 2u);
    EXPECT_FALSE(pool.Resize(1));  // both remaining are held
    EXPECT_FALSE(pool.CreateI420Buffer(4, 4));
    a = nullptr;
    EXPECT_TRUE(pool.Resize(1));
    EXPECT_EQ(pool.buffer_count(), 1u);
}

TEST(VideoFrameBufferPoolTest, BuffersOutliveReleaseOfThePool) {
    scoped_refptr<I420Buffer> held;
    {
        VideoFrameBufferPool pool;
        held = pool.CreateI420Buffer(6, 6);
        pool.Release();
        EXPECT_EQ(pool.buffer_count(), 0u);
    }
    ASSERT_TRUE(held);
    // Index 35 is the last luma sample of a packed 6x6 plane.
    held->MutableDataY()[35] = 9;  // still writable memory under the address sanitizer
    EXPECT_EQ(held->DataY()[35], 9);
}

TEST(VideoFrameBufferPoolTest, InvalidSizeGivesNoBuffer) {
    VideoFrameBufferPool pool;
    EXPECT_FALSE(pool.CreateI420Buffer(0, 4));
    EXPECT_EQ(pool.buffer_count(), 0u);
}

TEST(VideoFrameBufferPoolTest, BuffersReleasedOnAnotherThreadAreReusedSafely) {
    // A decoder's pool hands pictures to a renderer thread, which drops them when done; the
    // pool must see every write made through a buffer before it hands the buffer out again.
    constexpr size_t kBuffers = 4;
    constexpr int kRounds = 50;
    // Bounds the polling below, so a pool that never reuses a buffer fails the size check instead
    // of hanging the test.
    constexpr int kMaxAttempts = 1000000;
    VideoFrameBufferPool pool(false, kBuffers);
    std::vector<scoped_refptr<I420Buffer>> held;
    // Fills the pool to its limit, so later requests succeed only through reuse.
    for (size_t i = 0; i < kBuffers; ++i) held.push_back(pool.CreateI420Buffer(16, 16));
    for (int round = 0; round < kRounds; ++round) {
        // The references move into the thread, because one left behind here would keep its buffer
        // from becoming free.
        std::thread renderer([batch = std::move(held)]() mutable {
            for (auto& buffer : batch) {
                // Reads the byte that the other thread writes after reuse, so missing
                // synchronisation in the pool would be a data race on it.
                buffer->MutableDataY()[1] = static_cast<uint8_t>(buffer->DataY()[0] + 1);
                buffer = nullptr;
            }
        });
        // A moved-from vector has an unspecified size, and the loop below counts from zero.
        held = {};
        // Meanwhile the decoder asks for buffers; each comes back as the renderer lets go.
        for (int attempt = 0; attempt < kMaxAttempts && held.size() < kBuffers; ++attempt) {
            if (auto buffer = pool.CreateI420Buffer(16, 16)) {
                buffer->MutableDataY()[0] = static_cast<uint8_t>(round);
                held.push_back(buffer);
            } else {
                std::this_thread::yield();
            }
        }
        // Join comes before the assertion, which returns on failure: destroying a joinable thread
        // would terminate the process.
        renderer.join();
        ASSERT_EQ(held.size(), kBuffers) << round;
    }
    EXPECT_EQ(pool.buffer_count(), kBuffers);
}

}  // namespace
}  // namespace webrtc
