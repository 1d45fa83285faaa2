#include <wrtc/crypto/hash.hpp>

#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace openssl {
namespace {

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

struct Sha1Name {
    static constexpr const char* kName = "SHA1";
};
struct Sha256Name {
    static constexpr const char* kName = "SHA256";
};
struct Sha512Name {
    static constexpr const char* kName = "SHA512";
};

// Signaling packets are hashed one by one, and looking a digest up by name on every call (as
// the one-shot functions do) costs more than hashing a short packet. So each digest is fetched
// once per process and each thread keeps one context per digest.
template <typename Algorithm>
EVP_MD_CTX* context_for() {
    static const EVP_MD* const method = EVP_MD_fetch(nullptr, Algorithm::kName, nullptr);
    if (method == nullptr) {
        throw std::runtime_error(std::string("OpenSSL lacks ") + Algorithm::kName);
    }
    thread_local const MdContext context = [] {
        MdContext fresh(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (!fresh || EVP_DigestInit_ex2(fresh.get(), method, nullptr) != 1) {
            throw std::bad_alloc();
        }
        return fresh;
    }();
    return context.get();
}

template <typename Algorithm>
void digest(std::initializer_list<bytes::memory_span> parts, uint8_t* out) {
    EVP_MD_CTX* context = context_for<Algorithm>();
    bool ok = EVP_DigestInit_ex2(context, nullptr, nullptr) == 1;
    for (const bytes::memory_span& part : parts) {
        ok = ok && EVP_DigestUpdate(context, part.data, part.size) == 1;
    }
    if (!ok || EVP_DigestFinal_ex(context, out, nullptr) != 1) {
        throw std::bad_alloc();  // a fetched digest fails only when memory runs out
    }
}

template <size_t N>
std::array<uint8_t, N> hmac(const EVP_MD* md, bytes::const_span key, bytes::const_span data) {
    std::array<uint8_t, N> out{};
    unsigned int length = 0;
    // An empty key is legal; OpenSSL wants a non-null pointer for it.
    static constexpr uint8_t kEmpty = 0;
    if (HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
             data.size(), out.data(), &length) == nullptr) {
        throw std::bad_alloc();
    }
    return out;
}

}  // namespace

bytes::binary Sha1::digest(bytes::const_span data) {
    bytes::binary out(kSize);
    openssl::digest<Sha1Name>({data}, out.data());
    return out;
}

bytes::binary Sha256::digest(bytes::const_span data) {
    bytes::binary out(kSize);
    openssl::digest<Sha256Name>({data}, out.data());
    return out;
}

std::array<uint8_t, Sha256::kSize> Sha256::concat(bytes::memory_span first,
                                                  bytes::memory_span second) {
    std::array<uint8_t, kSize> out{};
    openssl::digest<Sha256Name>({first, second}, out.data());
    return out;
}

std::array<uint8_t, Sha512::kSize> Sha512::digest(bytes::const_span data) {
    std::array<uint8_t, kSize> out{};
    openssl::digest<Sha512Name>({data}, out.data());
    return out;
}

std::array<uint8_t, Sha256::kSize> Hmac::sha256(bytes::const_span key, bytes::const_span data) {
    return hmac<Sha256::kSize>(EVP_sha256(), key, data);
}

std::array<uint8_t, Sha512::kSize> Hmac::sha512(bytes::const_span key, bytes::const_span data) {
    return hmac<Sha512::kSize>(EVP_sha512(), key, data);
}

}  // namespace openssl
