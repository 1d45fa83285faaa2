#pragma once

#include <optional>
#include <string_view>

namespace webrtc {

// Layer structures of a single spatial layer with one to three temporal layers: the ones the
// kit's encoders produce.
enum class ScalabilityMode {
    kL1T1,
    kL1T2,
    kL1T3,
};

std::string_view ScalabilityModeToString(ScalabilityMode mode);
std::optional<ScalabilityMode> ScalabilityModeFromString(std::string_view text);
int ScalabilityModeToNumTemporalLayers(ScalabilityMode mode);

}  // namespace webrtc
