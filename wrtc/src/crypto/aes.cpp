#include <wrtc/crypto/aes.hpp>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#include <wrtc/crypto/hash.hpp>

namespace openssl {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once per process: an implicit fetch on every call costs more than a short message.
const EVP_CIPHER* fetched(const char* name) {
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) {
        throw std::runtime_error(std::string("OpenSSL lacks ") + name);
    }
    return cipher;
}

const EVP_CIPHER* aes_256_cbc() {
    static const EVP_CIPHER* const cipher = fetched("AES-256-CBC");
    return cipher;
}

const EVP_CIPHER* aes_256_ctr() {
    static const EVP_CIPHER* const cipher = fetched("AES-256-CTR");
    return cipher;
}

CipherContext new_context() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw std::bad_alloc();
    }
    return context;
}

// Runs an initialised context over `size` bytes, in pieces small enough for OpenSSL's int
// lengths. Only allocation can make a correctly initialised AES context fail.
void run(EVP_CIPHER_CTX* context, const uint8_t* in, uint8_t* out, size_t size) {
    constexpr size_t kMaxPiece = size_t{INT_MAX} & ~size_t{15};
    while (size > 0) {
        const size_t piece = std::min(size, kMaxPiece);
        int written = 0;
        if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(piece)) != 1) {
            throw std::bad_alloc();
        }
        in += piece;
        out += piece;
        size -= piece;
    }
}

CipherContext ctr_context() {
    CipherContext context = new_context();
    if (EVP_CipherInit_ex2(context.get(), aes_256_ctr(), nullptr, nullptr, 1, nullptr) != 1) {
        throw std::bad_alloc();
    }
    return context;
}

bytes::binary cbc(bytes::const_span data, const AesCbc::Key& key, const AesCbc::Iv& iv,
                  bool encrypt) {
    if (data.size() % AesCbc::kBlockSize != 0) {
        throw std::invalid_argument("AES-CBC data length is not a multiple of 16");
    }
    bytes::binary out(data.size());
    if (data.empty()) {
        return out;
    }
    const CipherContext context = new_context();
    if (EVP_CipherInit_ex2(context.get(), aes_256_cbc(), key.data(), iv.data(), encrypt ? 1 : 0,
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        throw std::bad_alloc();
    }
    run(context.get(), data.data(), out.data(), data.size());
    return out;
}

// Adds `blocks` to the IV read as one 128-bit big-endian counter, wrapping around at 2^128 as
// the counter mode itself does.
void advance_counter(std::array<uint8_t, 16>& counter, uint64_t blocks) {
    unsigned carry = 0;
    for (size_t i = counter.size(); i-- > 0;) {
        const unsigned sum = counter[i] + static_cast<unsigned>(blocks & 0xFF) + carry;
        counter[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
        blocks >>= 8;
        if (blocks == 0 && carry == 0) {
            break;
        }
    }
}

}  // namespace

bytes::binary AesCbc::encrypt(bytes::const_span data, const Key& key, Iv iv) {
    return cbc(data, key, iv, true);
}

bytes::binary AesCbc::decrypt(bytes::const_span data, const Key& key, Iv iv) {
    return cbc(data, key, iv, false);
}

Aes::KeyIv Aes::prepare_key_iv(const uint8_t* authKey, const uint8_t* msgKey, int32_t x) {
    constexpr size_t kSlice = 36;
    constexpr size_t kSecondOffset = 40;
    const uint8_t* key = authKey + x;
    const bytes::memory_span message(msgKey, kMessageKeySize);
    auto a = Sha256::concat(message, {key, kSlice});
    auto b = Sha256::concat({key + kSecondOffset, kSlice}, message);

    KeyIv result;
    auto k = result.key.begin();
    k = std::copy(a.begin(), a.begin() + 8, k);
    k = std::copy(b.begin() + 8, b.begin() + 24, k);
    std::copy(a.begin() + 24, a.end(), k);

    auto v = result.iv.begin();
    v = std::copy(b.begin(), b.begin() + 4, v);
    v = std::copy(a.begin() + 8, a.begin() + 16, v);
    std::copy(b.begin() + 24, b.begin() + 28, v);
    bytes::wipe(a);
    bytes::wipe(b);
    return result;
}

void Aes::process_ctr(bytes::memory_span data, uint8_t* output, KeyIv& keyIv) {
    if (data.size == 0) {
        return;
    }
    // Packets are short, so setting up a context per call would cost more than the cipher:
    // each thread keeps one bound to AES-256-CTR and only re-keys it on every call.
    thread_local const CipherContext context = ctr_context();
    if (EVP_CipherInit_ex2(context.get(), nullptr, keyIv.key.data(), keyIv.iv.data(), 1, nullptr) !=
        1) {
        throw std::bad_alloc();
    }
    run(context.get(), data.data, output, data.size);
    advance_counter(keyIv.iv, (data.size + 15) / 16);
}

}  // namespace openssl
