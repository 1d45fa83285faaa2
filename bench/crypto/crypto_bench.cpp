// Throughput of AES-256-CTR and of a whole MTProto 2.0 packet encryption (message key, key and
// IV derivation, counter mode). run.sh compares both with `openssl speed` on the same sizes.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <wrtc/crypto/aes.hpp>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/hash.hpp>

namespace {

// The hashed slice of the auth key and prepare_key_iv must get the same offset, since the message
// key and the derived key belong to one direction. With 88 + 8 the hash reads auth key bytes 96 to
// 127, well inside the 256.
constexpr int32_t kDirectionOffset = 8;
constexpr size_t kAuthKeySize = 256;
constexpr size_t kMessageKeySourceOffset = 88;
constexpr size_t kMessageKeySourceSize = 32;

void BM_AesCtr(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size);
    bytes::random_fill(data);
    openssl::Aes::KeyIv keyIv;
    bytes::random_fill(keyIv.key);
    for (auto _ : state) {
        // Input and output are the same buffer, so each pass encrypts what the last one left;
        // counter mode costs the same whatever the bytes are.
        openssl::Aes::process_ctr(bytes::memory_span(data), data.data(), keyIv);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PacketEncrypt(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> authKey(kAuthKeySize);
    bytes::random_fill(authKey);
    std::vector<uint8_t> plain(size);
    bytes::random_fill(plain);
    // The message key comes first, then the ciphertext, which is as long as the plaintext because
    // counter mode adds no padding.
    std::vector<uint8_t> packet(openssl::Aes::kMessageKeySize + size);
    for (auto _ : state) {
        const auto digest = openssl::Sha256::concat(
            {authKey.data() + kMessageKeySourceOffset + kDirectionOffset, kMessageKeySourceSize},
            bytes::memory_span(plain));
        uint8_t* msgKey = packet.data();
        // Bytes 8 to 23 of the 32-byte digest become the message key. They must be in place before
        // prepare_key_iv, which derives from them.
        std::copy(digest.begin() + 8, digest.begin() + 24, msgKey);
        auto keyIv = openssl::Aes::prepare_key_iv(authKey.data(), msgKey, kDirectionOffset);
        openssl::Aes::process_ctr(bytes::memory_span(plain),
                                  packet.data() + openssl::Aes::kMessageKeySize, keyIv);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The sizes `openssl speed` uses by default, plus a 1200-byte signaling-sized packet.
#define SIZES Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(1200)->Arg(8192)->Arg(16384)
BENCHMARK(BM_AesCtr)->SIZES;
BENCHMARK(BM_PacketEncrypt)->SIZES;

}  // namespace

BENCHMARK_MAIN();
