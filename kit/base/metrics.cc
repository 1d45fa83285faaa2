/*
 * Counts samples per histogram name in one process-wide registry; recording, queries and Reset
 * each take its mutex, so they can be called from different threads.
 */
#include "kit/base/metrics.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace webrtc {
namespace metrics {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::map<int, int>, std::less<>> histograms;
};

Registry& GetRegistry() {
    // Never destroyed: threads may record while the process exits.
    static Registry* const registry = new Registry();
    return *registry;
}

}  // namespace

void RecordEnumeration(std::string_view name, int sample, int boundary) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.histograms.find(name);
    if (it == registry.histograms.end()) {
        it = registry.histograms.emplace(std::string(name), std::map<int, int>()).first;
    }
    // With boundary 5, a sample of 7 counts in bucket 5, -1 in bucket 0 and 3 in its own. The
    // boundary must not be negative, as std::clamp needs ordered limits.
    ++it->second[std::clamp(sample, 0, boundary)];
}

int NumEvents(std::string_view name, int sample) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.histograms.find(name);
    if (it == registry.histograms.end()) return 0;
    // Uses find rather than operator[], so asking about an unseen sample adds no empty bucket.
    auto bucket = it->second.find(sample);
    return bucket == it->second.end() ? 0 : bucket->second;
}

int NumSamples(std::string_view name) {
    int total = 0;
    // Samples returns a copy made under the lock, so the sum covers one moment and needs no lock
    // here.
    for (const auto& [sample, count] : Samples(name)) total += count;
    return total;
}

std::map<int, int> Samples(std::string_view name) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.histograms.find(name);
    return it == registry.histograms.end() ? std::map<int, int>() : it->second;
}

void Reset() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.histograms.clear();
}

}  // namespace metrics
}  // namespace webrtc
