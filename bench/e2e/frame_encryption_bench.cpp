// Throughput of one conference media frame encrypted by one participant and decrypted by another
// (one-time secret wrapped per epoch, padding, AES-256-CBC, HMAC, Ed25519 sign and verify, replay
// check), against the bare cost of protecting the same bytes with OpenSSL alone: AES-256-CTR plus
// HMAC-SHA256 on the way out, MAC check plus AES-256-CTR on the way in. Prints the ratio.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/key25519.hpp>

#include "e2e/session_encryption.hpp"

namespace {

using sonorix::e2e::SessionEncryption;
using sonorix::e2e::chain::GroupParticipant;
using sonorix::e2e::chain::GroupState;

constexpr std::int64_t kSender = 1;
constexpr std::int64_t kReceiver = 2;
// The sizes also end up in the benchmark names, as bytes:1024 and bytes:51200, and print_ratios
// rebuilds those names from the same constants.
constexpr int kOneKb = 1024;
constexpr int kFiftyKb = 50 * 1024;

// Nothing here catches the exception, so a failed step ends the program instead of producing a
// rate for work that did not happen.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

void BM_FrameEncryptDecrypt(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto epochs = static_cast<std::int32_t>(state.range(1));
    const auto sender_key = openssl::Key25519::generate();
    const auto receiver_key = openssl::Key25519::generate();
    SessionEncryption sender(kSender, sender_key);
    SessionEncryption receiver(kReceiver, receiver_key);
    // Both sessions get this same group, which holds both public keys, so that the receiver can
    // check the sender's signature.
    const GroupState group{
        {GroupParticipant{kSender, sender_key.public_key_bytes(), true, true, 0},
         GroupParticipant{kReceiver, receiver_key.public_key_bytes(), true, true, 0}},
        0};
    for (std::int32_t epoch = 0; epoch < epochs; ++epoch) {
        sonorix::tl::Int256 hash;
        // Gives every epoch its own hash: epoch 0 is filled with 0x01 and epoch 1 with 0x02.
        hash.fill(static_cast<std::uint8_t>(epoch + 1));
        std::vector<std::uint8_t> key(32);
        bytes::random_fill(key);
        // The two sides must be given the same epoch number, hash and key, or the receiver could
        // not open what the sender wraps for that epoch.
        check(sender.add_shared_key(epoch, hash, key, group), "sender key");
        check(receiver.add_shared_key(epoch, hash, key, group), "receiver key");
    }
    std::vector<std::uint8_t> frame(size);
    bytes::random_fill(frame);
    for (auto _ : state) {
        // A new packet is made for each pass because the receiver's replay check would refuse to
        // open the same one twice.
        const auto encrypted = sender.encrypt(0, frame, 0);
        const auto decrypted = receiver.decrypt(kSender, *encrypted);
        // Only presence and size are compared; comparing the contents too would add its own cost
        // to every timed pass.
        check(decrypted && decrypted->size() == size, "round trip");
        benchmark::DoNotOptimize(decrypted->data());
    }
    // Counts the plaintext once per round trip although it is both encrypted and decrypted.
    // BM_OpenSslCtrHmac counts the same way, which is what makes the two rates comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The signature every frame carries, alone: the fixed part of the per-frame cost.
void BM_SignatureOnly(benchmark::State& state) {
    const auto key = openssl::Key25519::generate();
    const auto public_key = key.public_key_bytes();
    std::array<std::uint8_t, 36> signed_data{};
    bytes::random_fill(signed_data);
    // Sets no byte count, so this benchmark reports time only and RatioReporter keeps no rate for
    // it.
    for (auto _ : state) {
        const auto signature = key.sign(signed_data);
        check(openssl::Key25519::verify(public_key, signed_data, signature), "verify");
    }
}

// OpenSSL handles must go back through their own free functions, so each unique_ptr type below
// carries a matching deleter, which also releases them when the constructor throws halfway.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// The same bytes through OpenSSL with nothing around them: contexts made once, a fresh IV per
// frame, encrypt-then-MAC and the receiver's MAC check before it decrypts.
class BareCtrHmac {
public:
    BareCtrHmac() : cipher_(EVP_CIPHER_CTX_new()), mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
        check(cipher_ && mac_, "openssl contexts");
        // Made in the body rather than in the initializer list, since it needs a mac_ that has
        // already passed the check above.
        mac_context_.reset(EVP_MAC_CTX_new(mac_.get()));
        check(mac_context_ != nullptr, "mac context");
        bytes::random_fill(aes_key_);
        bytes::random_fill(mac_key_);
    }

    // Plays both ends of one frame: encrypt, tag the ciphertext, recompute the tag, compare,
    // decrypt. Both output buffers must be at least as long as the plaintext; the tag and IV stay
    // in local arrays and are not written to wire.
    void round_trip(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& wire,
                    std::vector<std::uint8_t>& out) {
        std::array<std::uint8_t, 16> iv;
        // Counter mode must not repeat an IV under one key, as two frames would then share a key
        // stream. Drawing it is part of the timed cost.
        bytes::random_fill(iv);
        ctr(plain.data(), plain.size(), wire.data(), iv);
        std::array<std::uint8_t, 32> tag;
        hmac(wire.data(), plain.size(), tag);
        std::array<std::uint8_t, 32> check_tag;
        // This second HMAC stands for the receiver's work, so a round trip pays for two MACs as
        // well as two cipher passes.
        hmac(wire.data(), plain.size(), check_tag);
        check(CRYPTO_memcmp(tag.data(), check_tag.data(), tag.size()) == 0, "mac");
        // Decryption is the same operation as encryption in counter mode: the same IV gives the
        // same key stream, and XOR with it restores the plaintext.
        ctr(wire.data(), plain.size(), out.data(), iv);
    }

private:
    void ctr(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
             const std::array<std::uint8_t, 16>& iv) {
        int written = 0;
        // Setting the key and IV again restarts the counter, so one context serves both directions
        // and all frames.
        check(EVP_EncryptInit_ex(cipher_.get(), EVP_aes_256_ctr(), nullptr, aes_key_.data(),
                                 iv.data()) == 1,
              "ctr init");
        // The length goes in as an int, so a frame must stay below 2 GiB; the largest here is
        // 51200 bytes. No final call follows, because a stream mode holds back no partial block.
        check(EVP_EncryptUpdate(cipher_.get(), out, &written, in, static_cast<int>(size)) == 1,
              "ctr");
    }
    void hmac(const std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 32>& tag) {
        // A writable array because the parameter constructor takes a non-const pointer. A length
        // of 0 makes OpenSSL measure the string itself.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                     OSSL_PARAM_construct_end()};
        std::size_t length = 0;
        // Initializing again with the key starts a new message on the reused context. SHA-256
        // yields 32 bytes, exactly the size of the tag.
        check(EVP_MAC_init(mac_context_.get(), mac_key_.data(), mac_key_.size(), params) == 1 &&
                  EVP_MAC_update(mac_context_.get(), data, size) == 1 &&
                  EVP_MAC_final(mac_context_.get(), tag.data(), &length, tag.size()) == 1,
              "hmac");
    }

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipher_;
    std::unique_ptr<EVP_MAC, MacFree> mac_;
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> mac_context_;
    std::array<std::uint8_t, 32> aes_key_;
    std::array<std::uint8_t, 32> mac_key_;
};

void BM_OpenSslCtrHmac(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Built outside the timed loop, so fetching the MAC and allocating contexts do not count
    // against OpenSSL.
    BareCtrHmac bare;
    std::vector<std::uint8_t> plain(size), wire(size), out(size);
    bytes::random_fill(plain);
    for (auto _ : state) {
        bare.round_trip(plain, wire, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Runs all four combinations of size and epoch count. The argument names become part of the
// benchmark name, such as BM_FrameEncryptDecrypt/bytes:1024/epochs:2, and print_ratios looks for
// exactly that text.
BENCHMARK(BM_FrameEncryptDecrypt)
    ->ArgNames({"bytes", "epochs"})
    ->ArgsProduct({{kOneKb, kFiftyKb}, {1, 2}});
BENCHMARK(BM_SignatureOnly);
BENCHMARK(BM_OpenSslCtrHmac)->ArgNames({"bytes"})->Arg(kOneKb)->Arg(kFiftyKb);

// Keeps each run's throughput so the ratios can be printed after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The library adds this counter for benchmarks that set a byte count; runs without it
            // are passed over.
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second;
        }
    }
    void print_ratios() const {
        std::printf("\n%-10s %-7s %14s %16s %8s\n", "bytes", "epochs", "frames MB/s",
                    "openssl MB/s", "ratio");
        for (const int size : {kOneKb, kFiftyKb}) {
            const auto bare = rates_.find("BM_OpenSslCtrHmac/bytes:" + std::to_string(size));
            for (const int epochs : {1, 2}) {
                const auto ours =
                    rates_.find("BM_FrameEncryptDecrypt/bytes:" + std::to_string(size) +
                                "/epochs:" + std::to_string(epochs));
                // A command-line filter may have left out either side, and then that row is
                // skipped.
                if (bare == rates_.end() || ours == rates_.end()) continue;
                // Rates are shown in decimal megabytes. Frames at 200 MB/s against 800 MB/s for
                // OpenSSL give 0.250, the share of the bare speed that remains.
                std::printf("%-10d %-7d %14.1f %16.1f %8.3f\n", size, epochs, ours->second / 1e6,
                            bare->second / 1e6, ours->second / bare->second);
            }
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Has to follow Initialize, which removes the flags it knows; whatever is left over is an
    // error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
