// Feeds arbitrary bytes to size-limited decompression. The first byte picks the limit, so both
// limited and unlimited runs are explored; whatever comes back must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <wrtc/crypto/gzip.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t limits[] = {0, 1, 1024, 65536, 2097152};
    const size_t limit = limits[data[0] % (sizeof(limits) / sizeof(limits[0]))];
    const auto result = bytes::GZip::unzip({data + 1, size - 1}, limit);
    if (result && result->size() <= 65536) {
        const auto again = bytes::GZip::unzip(bytes::GZip::zip(*result), 0);
        if (!again || *again != *result) {
            std::abort();
        }
    }
    return 0;
}
