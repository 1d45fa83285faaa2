/*
 * Plans the temporal layering of a single-spatial-layer stream and describes it as dependency
 * metadata. CreateScalabilityStructure picks a pattern table; NextFrameConfig walks it to say what
 * to encode next, and OnEncodeDone turns that config into the frame's metadata.
 * DependencyStructure publishes the same table as templates, so the announced structure and the
 * per-frame data agree.
 */
#include "kit/video/scalable_video_controller.h"

namespace webrtc {
namespace {

using DTI = DecodeTargetIndication;
constexpr DTI kNo = DTI::kNotPresent;
constexpr DTI kDisc = DTI::kDiscardable;
constexpr DTI kSw = DTI::kSwitch;
constexpr DTI kReq = DTI::kRequired;

// One position of a repeating temporal pattern.
struct PatternFrame {
    int temporal_id;
    // One entry per decode target, where target i takes in the layers up to T(i). The length must
    // therefore equal the number of temporal layers.
    std::vector<DTI> indications;
    int frame_diff;  // to the frame it references
    int chain_diff;  // to the previous base-layer frame
};

// A single spatial layer with a fixed temporal pattern (T0 T1 ... repeating). Every decode
// target is protected by the one chain of base-layer frames.
class TemporalPatternController : public ScalableVideoController {
public:
    TemporalPatternController(int num_temporal_layers, std::vector<PatternFrame> pattern)
        : num_layers_(num_temporal_layers), pattern_(std::move(pattern)) {}

    // The key frame template comes first and the pattern positions follow in order, so L1T3 yields
    // five templates. A key frame references nothing, so it has no frame diffs and a chain diff of
    // 0.
    FrameDependencyStructure DependencyStructure() const override {
        FrameDependencyStructure structure;
        structure.num_decode_targets = num_layers_;
        structure.num_chains = 1;
        structure.decode_target_protected_by_chain.assign(num_layers_, 0);
        FrameDependencyTemplate key;
        key.temporal_id = 0;
        key.decode_target_indications.assign(num_layers_, kSw);
        key.chain_diffs = {0};
        structure.templates.push_back(key);
        for (const PatternFrame& frame : pattern_) {
            FrameDependencyTemplate t;
            t.temporal_id = frame.temporal_id;
            t.decode_target_indications = frame.indications;
            t.frame_diffs = {frame.frame_diff};
            t.chain_diffs = {frame.chain_diff};
            structure.templates.push_back(t);
        }
        return structure;
    }

    // A key frame stands in for position 0, so the frame after it takes position 1. L1T3 thus runs
    // key, T2, T1, T2, T0, T2 and so on; with L1T1 the modulo stays at 0.
    std::vector<LayerFrameConfig> NextFrameConfig(bool restart) override {
        if (restart || !started_) {
            started_ = true;
            position_ = 0;
            return {LayerFrameConfig().Id(kKeyId).Keyframe().S(0).T(0)};
        }
        position_ = (position_ + 1) % static_cast<int>(pattern_.size());
        return {LayerFrameConfig().Id(position_).S(0).T(pattern_[position_].temporal_id)};
    }

    GenericFrameInfo OnEncodeDone(const LayerFrameConfig& config) override {
        GenericFrameInfo info;
        info.spatial_id = 0;
        info.temporal_id = config.TemporalId();
        // The key frame shares id 0 with the first pattern position, so the keyframe flag has to
        // be tested before the id is used. The id indexes the pattern unchecked and must come from
        // NextFrameConfig.
        if (config.IsKeyframe()) {
            info.decode_target_indications.assign(num_layers_, kSw);
        } else {
            const PatternFrame& frame = pattern_[config.Id()];
            info.decode_target_indications = frame.indications;
            info.frame_diffs = {frame.frame_diff};
        }
        info.part_of_chain = {config.TemporalId() == 0};
        return info;
    }

private:
    static constexpr int kKeyId = 0;
    const int num_layers_;
    // Position 0 is the base-layer frame that follows a full cycle.
    const std::vector<PatternFrame> pattern_;
    bool started_ = false;
    int position_ = 0;
};

std::vector<PatternFrame> L1T1Pattern() {
    return {{0, {kSw}, 1, 1}};
}

std::vector<PatternFrame> L1T2Pattern() {
    return {{0, {kSw, kSw}, 2, 2}, {1, {kNo, kDisc}, 1, 1}};
}

// With the key frame as frame 0, frames 1 and 2 reference it, frame 3 references frame 2, and
// frame 4 goes back to frame 0. The T1 frame is required in the top target because the second T2
// frame builds on it, yet discardable in the middle one. That last T2 frame is 1 from its
// reference but 3 from the base layer.
std::vector<PatternFrame> L1T3Pattern() {
    return {{0, {kSw, kSw, kSw}, 4, 4},
            {2, {kNo, kNo, kDisc}, 1, 1},
            {1, {kNo, kDisc, kReq}, 2, 2},
            {2, {kNo, kNo, kDisc}, 1, 3}};
}

}  // namespace

std::unique_ptr<ScalableVideoController> CreateScalabilityStructure(ScalabilityMode mode) {
    switch (mode) {
        case ScalabilityMode::kL1T1:
            return std::make_unique<TemporalPatternController>(1, L1T1Pattern());
        case ScalabilityMode::kL1T2:
            return std::make_unique<TemporalPatternController>(2, L1T2Pattern());
        case ScalabilityMode::kL1T3:
            return std::make_unique<TemporalPatternController>(3, L1T3Pattern());
    }
    return nullptr;
}

}  // namespace webrtc
