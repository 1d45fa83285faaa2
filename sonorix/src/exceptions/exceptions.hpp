#pragma once

#include <string>

#include <wrtc/utils/exceptions.hpp>

namespace sonorix {

// The library's exception tree. Every class carries one message, returned by what(); the group
// classes (ConnectionException, MediaException, SignalingException) are never thrown themselves
// and let a caller catch a whole family.

#define SONORIX_EXCEPTION(Name, Base)                                 \
    class Name : public Base {                                        \
    public:                                                           \
        explicit Name(std::string message) : Base(std::move(message)) {} \
        ~Name() override;                                             \
    }

SONORIX_EXCEPTION(ConnectionException, wrtc::BaseRTCException);
SONORIX_EXCEPTION(ConnectionError, ConnectionException);
SONORIX_EXCEPTION(ConnectionNotFound, ConnectionException);
SONORIX_EXCEPTION(CryptoError, ConnectionException);
SONORIX_EXCEPTION(InvalidParams, ConnectionException);
SONORIX_EXCEPTION(RTCConnectionNeeded, ConnectionException);

SONORIX_EXCEPTION(MediaException, wrtc::BaseRTCException);
SONORIX_EXCEPTION(FileError, MediaException);
SONORIX_EXCEPTION(ShellError, MediaException);
SONORIX_EXCEPTION(MediaDeviceError, MediaException);
SONORIX_EXCEPTION(FFmpegError, MediaException);

SONORIX_EXCEPTION(SignalingException, wrtc::BaseRTCException);
SONORIX_EXCEPTION(SignalingUnsupported, SignalingException);
SONORIX_EXCEPTION(SignalingError, SignalingException);

// These two belong to the connection layer's family: a handler for MediaException does not catch
// the end of a media input (EOFError), nor ConnectionException a group call refusing to stream
// over RTMP while it has sources to send.
SONORIX_EXCEPTION(RTMPStreamingUnsupported, wrtc::RTCException);
SONORIX_EXCEPTION(EOFError, wrtc::RTCException);

#undef SONORIX_EXCEPTION

} // namespace sonorix
