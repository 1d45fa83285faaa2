/*
 * Gives each receiver its own lock block, allocated apart so that it can outlive the receiver.
 */
#include "media/base_receiver.hpp"

namespace sonorix::media {

BaseReceiver::BaseReceiver() : lock(std::make_shared<Lock>()) {}

BaseReceiver::~BaseReceiver() = default;

} // namespace sonorix::media
