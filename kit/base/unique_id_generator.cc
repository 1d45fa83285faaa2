/*
 * Draws random ids and records each in the set that also holds the known ids, under one lock.
 */
#include "kit/base/unique_id_generator.h"

#include "kit/base/random.h"

namespace webrtc {

UniqueRandomIdGenerator::UniqueRandomIdGenerator(std::span<const uint32_t> known_ids)
    : known_ids_(known_ids.begin(), known_ids.end()) {}

uint32_t UniqueRandomIdGenerator::GenerateId() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (true) {
        const uint32_t id = CreateRandomNonZeroId();
        // The insert both tests and claims the id; a duplicate makes the loop draw again.
        if (known_ids_.insert(id).second) return id;
    }
}

bool UniqueRandomIdGenerator::AddKnownId(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return known_ids_.insert(id).second;
}

}  // namespace webrtc
