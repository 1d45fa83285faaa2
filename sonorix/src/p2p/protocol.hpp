// The private-call protocol settings one side offers and the other side's offer is read into.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonorix::p2p {

struct Protocol {
    int32_t min_layer = 0;
    int32_t max_layer = 0;
    bool udp_p2p = false;
    bool udp_reflector = false;
    std::vector<std::string> library_versions;
};

}  // namespace sonorix::p2p
