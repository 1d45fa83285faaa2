/*
 * Encrypts 200 inputs on one thread to get the expected results, then has four threads encrypt the
 * same inputs at once and compare. Hashing, key derivation and AES-CTR run in one lambda, which
 * reads shared buffers that no longer change and writes to its own output.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <wrtc/crypto/aes.hpp>
#include <wrtc/crypto/hash.hpp>

namespace {

// The helpers keep per-thread OpenSSL contexts; every thread must get the answers one thread
// gets, whatever the others do at the same time.
TEST(CryptoThreads, EveryThreadGetsTheSameAnswers) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<uint8_t> authKey(256);
    for (size_t i = 0; i < authKey.size(); ++i) {
        authKey[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    std::vector<uint8_t> plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i);
    }

    // The round sets the length, 1000 down to 801 bytes, and switches the last argument of the key
    // derivation between 0 and 8.
    auto encrypt = [&](int round) {
        const auto msgKey = openssl::Sha256::concat({authKey.data() + 88, 32},
                                                    {plain.data(), plain.size() - round});
        auto keyIv = openssl::Aes::prepare_key_iv(authKey.data(), msgKey.data() + 8, round % 2 * 8);
        std::vector<uint8_t> out(plain.size() - round);
        openssl::Aes::process_ctr({plain.data(), out.size()}, out.data(), keyIv);
        return out;
    };
    std::vector<std::vector<uint8_t>> expected;
    for (int round = 0; round < kRounds; ++round) {
        expected.push_back(encrypt(round));
    }

    // One counter per thread, so the threads write to separate elements and need no lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Shifts the order by thread, starting at rounds 0, 37, 74 and 111, so that
                // different inputs are worked on at the same time.
                const int r = (round + t * 37) % kRounds;
                if (encrypt(r) != expected[r]) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
