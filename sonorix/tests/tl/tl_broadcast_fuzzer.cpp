// Parses arbitrary bytes as a boxed verification broadcast; a complete parse is exactly 144
// bytes and writes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tl/e2e_chain_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonorix;
    tl::TlReader reader(data, size);
    const e2e::chain::GroupBroadcast broadcast = e2e::chain::GroupBroadcast::fetch_boxed(reader);
    if (!reader.finish()) {
        return 0;
    }
    tl::TlWriter writer;
    broadcast.store_boxed(writer);
    const tl::Bytes written = writer.result();
    if (written.size() != size || !std::equal(written.begin(), written.end(), data)) {
        std::abort();
    }
    return 0;
}
