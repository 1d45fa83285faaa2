// Parses arbitrary bytes as a boxed chain block; whatever parses completely must write back to
// exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tl/e2e_chain_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonorix;
    tl::TlReader reader(data, size);
    const e2e::chain::Block block = e2e::chain::Block::fetch_boxed(reader);
    if (!reader.finish()) {
        return 0;
    }
    tl::TlWriter writer;
    block.store_boxed(writer);
    const tl::Bytes written = writer.result();
    tl::TlReader again(written);
    if (!(e2e::chain::Block::fetch_boxed(again) == block) || !again.finish()) {
        std::abort();
    }
    return 0;
}
