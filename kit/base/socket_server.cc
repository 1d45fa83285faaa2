#include "kit/base/socket_server.h"

namespace webrtc {

bool SocketServer::AddFd(int /*fd*/, uint32_t /*events*/, IoHandler /*handler*/) { return false; }

bool SocketServer::ModifyFd(int /*fd*/, uint32_t /*events*/) { return false; }

void SocketServer::RemoveFd(int /*fd*/) {}

bool NullSocketServer::Wait(TimeDelta max_wait, bool /*process_io*/) {
    if (max_wait > TimeDelta::Zero()) event_.Wait(max_wait);
    return true;
}

void NullSocketServer::WakeUp() { event_.Set(); }

}  // namespace webrtc
