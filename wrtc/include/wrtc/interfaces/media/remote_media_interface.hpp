// The common base of the receiver-facing sinks of remote media, so that a connection can hold
// either kind through one type.
#pragma once

namespace wrtc::interfaces::media {

class RemoteMediaInterface {
public:
    virtual ~RemoteMediaInterface() = default;
};

}  // namespace wrtc::interfaces::media
