// Random 32-bit ids (such as SSRCs) that are never zero and never handed out twice by the same
// generator. Thread-safe.
#ifndef KIT_BASE_UNIQUE_ID_GENERATOR_H_
#define KIT_BASE_UNIQUE_ID_GENERATOR_H_

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>

namespace webrtc {

class UniqueRandomIdGenerator {
public:
    UniqueRandomIdGenerator() = default;
    // Ids in `known_ids` are never generated.
    explicit UniqueRandomIdGenerator(std::span<const uint32_t> known_ids);
    UniqueRandomIdGenerator(const UniqueRandomIdGenerator&) = delete;
    UniqueRandomIdGenerator& operator=(const UniqueRandomIdGenerator&) = delete;

    uint32_t GenerateId();
    // Marks `id` as used; false if it already was.
    bool AddKnownId(uint32_t id);

private:
    std::mutex mutex_;
    std::unordered_set<uint32_t> known_ids_;
};

}  // namespace webrtc

#endif  // KIT_BASE_UNIQUE_ID_GENERATOR_H_
