/*
 * Converts temporal layering modes to and from their text names and gives their layer counts.
 */
#include "kit/video/scalability_mode.h"

namespace webrtc {

std::string_view ScalabilityModeToString(ScalabilityMode mode) {
    switch (mode) {
        case ScalabilityMode::kL1T1:
            return "L1T1";
        case ScalabilityMode::kL1T2:
            return "L1T2";
        case ScalabilityMode::kL1T3:
            return "L1T3";
    }
    return "";
}

// Compares against the names ScalabilityModeToString returns, so both directions agree. The match
// is exact and case-sensitive, and a new mode must also join this list to be recognized.
std::optional<ScalabilityMode> ScalabilityModeFromString(std::string_view text) {
    for (ScalabilityMode mode :
         {ScalabilityMode::kL1T1, ScalabilityMode::kL1T2, ScalabilityMode::kL1T3}) {
        if (ScalabilityModeToString(mode) == text) return mode;
    }
    return std::nullopt;
}

int ScalabilityModeToNumTemporalLayers(ScalabilityMode mode) {
    switch (mode) {
        case ScalabilityMode::kL1T1:
            return 1;
        case ScalabilityMode::kL1T2:
            return 2;
        case ScalabilityMode::kL1T3:
            return 3;
    }
    return 1;
}

}  // namespace webrtc
