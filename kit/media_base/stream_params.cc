#include "kit/media_base/stream_params.h"

#include <algorithm>

namespace webrtc {

bool StreamParams::has_ssrc(uint32_t ssrc) const {
    return std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end();
}

}  // namespace webrtc
