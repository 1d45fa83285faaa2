/*
 * Checks the byte helpers for copying, filling, random data and text conversion, and then the two
 * containers that wipe their memory. The helpers are run on ordinary vectors and with empty spans.
 * The wiping tests need to see memory after its owner has let go of it, so one keeps the storage
 * in its own buffer and the other records blocks as they come back to an allocator.
 */
#include <wrtc/crypto/bytes.hpp>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "leftover.hpp"

namespace {

TEST(Bytes, CopyWritesTheSourceAtTheStart) {
    std::vector<uint8_t> destination(5, 0xEE);
    const std::vector<uint8_t> source = {1, 2, 3};
    bytes::copy(destination, source);
    EXPECT_EQ(destination, (std::vector<uint8_t>{1, 2, 3, 0xEE, 0xEE}));
    // An empty source is valid and leaves the destination as it was.
    bytes::copy(destination, {});
    EXPECT_EQ(destination[0], 1);
}

TEST(Bytes, CopyIntoAShorterDestinationThrowsAndWritesNothing) {
    std::vector<uint8_t> destination(2, 0xEE);
    const std::vector<uint8_t> source = {1, 2, 3};
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        bytes::copy(destination, source);
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Destination size is less than source size");
    }
    // The size has to be checked before the first byte is written; a copy that stopped at the end
    // would leave 1, 2 here.
    EXPECT_EQ(destination, (std::vector<uint8_t>{0xEE, 0xEE}));
}

TEST(Bytes, SetWithConstFillsEveryByte) {
    std::vector<uint8_t> data(7, 0);
    bytes::set_with_const(data, 0xA5);
    EXPECT_EQ(data, std::vector<uint8_t>(7, 0xA5));
    bytes::set_with_const({}, 1);
}

TEST(Bytes, RandomFillChangesTheBytes) {
    // 64 random bytes all keeping their zero value has probability 2^-512.
    std::vector<uint8_t> first(64, 0);
    std::vector<uint8_t> second(64, 0);
    bytes::random_fill(first);
    bytes::set_random(second);
    EXPECT_NE(first, std::vector<uint8_t>(64, 0));
    EXPECT_NE(second, std::vector<uint8_t>(64, 0));
    // Two fills giving the same 64 bytes is just as unlikely, so equal results would mean a
    // repeating source.
    EXPECT_NE(first, second);
    bytes::set_random({});
    bytes::random_fill({});
}

TEST(Bytes, ToStringKeepsEveryByte) {
    const bytes::binary data = {'a', 0, 0xFF, 'z'};
    const std::string text = bytes::to_string(data);
    ASSERT_EQ(text.size(), 4u);
    EXPECT_EQ(text[0], 'a');
    EXPECT_EQ(text[1], '\0');
    // char may be signed, in which case 0xFF reads as -1; the cast makes the comparison work on
    // either kind of platform.
    EXPECT_EQ(static_cast<uint8_t>(text[2]), 0xFF);
    EXPECT_EQ(text[3], 'z');
}

TEST(Bytes, SecretArrayIsWipedWhenDestroyed) {
    using Seed = bytes::secret_array<32>;
    // The buffer belongs to the test, so it outlives the object built in it and can be inspected
    // after the destructor. Placement new needs the alignment of Seed.
    alignas(Seed) unsigned char storage[sizeof(Seed)]{};
    auto* seed = new (storage) Seed{};
    std::fill(seed->begin(), seed->end(), 0xA5);
    // Placement new has no matching delete, so the destructor is called by hand.
    seed->~Seed();
    EXPECT_EQ(leftover::read(storage), bytes::binary(sizeof(Seed), 0));
}

// Hands blocks out like std::allocator and keeps a copy of what each one held when it came back.
struct RecordingAllocator {
    using value_type = uint8_t;
    // One list shared by all instances, because the vector makes its own allocator; a test must
    // clear it before use.
    static std::vector<bytes::binary>& returned() {
        static std::vector<bytes::binary> blocks;
        return blocks;
    }
    uint8_t* allocate(size_t size) { return std::allocator<uint8_t>().allocate(size); }
    void deallocate(uint8_t* data, size_t size) {
        // Copies the block before freeing it, over its full allocated size and not just the part
        // the vector had filled.
        returned().emplace_back(data, data + size);
        std::allocator<uint8_t>().deallocate(data, size);
    }
};

TEST(Bytes, SecretVectorLeavesNoCopyBehindWhenItGrowsOrGoes) {
    RecordingAllocator::returned().clear();
    {
        // The inner scope destroys the vector, so its last block has also come back before the
        // list is read.
        std::vector<uint8_t, bytes::wiping_allocator<RecordingAllocator>> secret;
        for (int i = 0; i < 1000; ++i) secret.push_back(0xA5);
    }
    const auto& blocks = RecordingAllocator::returned();
    EXPECT_GT(blocks.size(), 1u) << "the vector grew, so earlier blocks came back too";
    for (const auto& block : blocks) {
        EXPECT_EQ(block, bytes::binary(block.size(), 0));
    }
}

}  // namespace
