#pragma once

#include <memory>
#include <vector>

#include "kit/video/generic_frame_info.h"
#include "kit/video/scalability_mode.h"

namespace webrtc {

// Which layer the next frame is in, and whether it starts a new structure.
class LayerFrameConfig {
public:
    LayerFrameConfig& Id(int id) {
        id_ = id;
        return *this;
    }
    LayerFrameConfig& Keyframe() {
        is_keyframe_ = true;
        return *this;
    }
    LayerFrameConfig& S(int spatial_id) {
        spatial_id_ = spatial_id;
        return *this;
    }
    LayerFrameConfig& T(int temporal_id) {
        temporal_id_ = temporal_id;
        return *this;
    }

    int Id() const { return id_; }
    bool IsKeyframe() const { return is_keyframe_; }
    int SpatialId() const { return spatial_id_; }
    int TemporalId() const { return temporal_id_; }

private:
    int id_ = 0;
    bool is_keyframe_ = false;
    int spatial_id_ = 0;
    int temporal_id_ = 0;
};

// Plans the layer of each frame for one scalability mode, and describes the result in the
// terms of the dependency descriptor.
class ScalableVideoController {
public:
    virtual ~ScalableVideoController() = default;

    virtual FrameDependencyStructure DependencyStructure() const = 0;
    // The layer frames for the next input picture; `restart` begins again with a key frame.
    virtual std::vector<LayerFrameConfig> NextFrameConfig(bool restart) = 0;
    virtual GenericFrameInfo OnEncodeDone(const LayerFrameConfig& config) = 0;
};

// A controller for the mode, or null for a mode it cannot plan.
std::unique_ptr<ScalableVideoController> CreateScalabilityStructure(ScalabilityMode mode);

}  // namespace webrtc
