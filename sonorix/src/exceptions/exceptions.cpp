/*
 * Defines the destructor that the header's macro only declares for each exception class; a class
 * added to that list also needs its line here, or the program fails to link once the class is
 * used.
 */
#include "exceptions/exceptions.hpp"

namespace sonorix {

// Out-of-line destructors give every class its own virtual table in this library.
ConnectionException::~ConnectionException() = default;
ConnectionError::~ConnectionError() = default;
ConnectionNotFound::~ConnectionNotFound() = default;
CryptoError::~CryptoError() = default;
InvalidParams::~InvalidParams() = default;
RTCConnectionNeeded::~RTCConnectionNeeded() = default;
MediaException::~MediaException() = default;
FileError::~FileError() = default;
ShellError::~ShellError() = default;
MediaDeviceError::~MediaDeviceError() = default;
FFmpegError::~FFmpegError() = default;
SignalingException::~SignalingException() = default;
SignalingUnsupported::~SignalingUnsupported() = default;
SignalingError::~SignalingError() = default;
RTMPStreamingUnsupported::~RTMPStreamingUnsupported() = default;
// Derives from wrtc::RTCException directly, so a handler for the library's group classes lets it
// pass.
EOFError::~EOFError() = default;

} // namespace sonorix
