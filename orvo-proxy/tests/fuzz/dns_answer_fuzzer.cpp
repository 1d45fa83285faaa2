// Answers of name servers, as anyone who can reach the broker's resolver sockets may send them:
// reading never crashes or reads outside the answer, gives no more than it is asked for, gives
// only addresses written in the answer, and a smaller bound gives the first of the same ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netio/dns_answer.hpp"

namespace {

constexpr std::size_t kMost = 16;
constexpr std::size_t kFewer = 3;

void check(bool holds) {
    if (!holds) std::abort();
}

// Whether `bytes` are in the answer, past its header and question at least.
bool written(std::span<const uint8_t> answer, std::span<const uint8_t> bytes) {
    return std::search(answer.begin() + 12, answer.end(), bytes.begin(), bytes.end()) !=
           answer.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> answer(data, size);
    for (const auto family : {orvo::netio::Family::v4, orvo::netio::Family::v6}) {
        const auto found = orvo::netio::answerAddresses(answer, family, kMost);
        check(found.size() <= kMost);
        for (const auto& a : found) {
            check(a.is_v4() == (family == orvo::netio::Family::v4));
            if (a.is_v4()) {
                check(written(answer, a.to_v4().to_bytes()));
            } else {
                check(written(answer, a.to_v6().to_bytes()));
            }
        }
        const auto fewer = orvo::netio::answerAddresses(answer, family, kFewer);
        check(fewer.size() == std::min(found.size(), kFewer));
        check(std::equal(fewer.begin(), fewer.end(), found.begin()));
    }
    return 0;
}
