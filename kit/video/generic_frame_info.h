#pragma once

#include <bitset>
#include <vector>

namespace webrtc {

// How a frame matters to one decode target (the dependency descriptor's indications).
enum class DecodeTargetIndication {
    kNotPresent = 0,
    kDiscardable = 1,
    kSwitch = 2,
    kRequired = 3,
};

// One frame pattern of a layer structure.
struct FrameDependencyTemplate {
    int spatial_id = 0;
    int temporal_id = 0;
    std::vector<DecodeTargetIndication> decode_target_indications;
    std::vector<int> frame_diffs;
    std::vector<int> chain_diffs;
    bool operator==(const FrameDependencyTemplate&) const = default;
};

// The layer structure an encoder announces on key frames.
struct FrameDependencyStructure {
    int structure_id = 0;
    int num_decode_targets = 0;
    int num_chains = 0;
    std::vector<int> decode_target_protected_by_chain;
    std::vector<FrameDependencyTemplate> templates;
    bool operator==(const FrameDependencyStructure&) const = default;
};

// What one encoded frame is within its layer structure.
struct GenericFrameInfo {
    int spatial_id = 0;
    int temporal_id = 0;
    std::vector<DecodeTargetIndication> decode_target_indications;
    std::vector<int> frame_diffs;
    std::vector<bool> part_of_chain;
    std::bitset<32> active_decode_targets = ~std::bitset<32>{0};
};

}  // namespace webrtc
