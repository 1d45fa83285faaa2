#include "process_exit.hpp"

#include <cstdlib>
#include <mutex>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include "kit/dtls/ssl_adapter.h"
#include "utils/log_sink.hpp"
#include "utils/shutdown_hook.hpp"

namespace sonorix {

void stop_threads_at_exit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // OpenSSL registers its clean-up when first initialised; handlers run in reverse order
        // of registration, so this step runs before it.
        webrtc::InitializeSSL();
        std::atexit(&run_exit_step);
    });
}

void run_exit_step() {
    // Every core object stops its calls and then its update thread (see Sonorix::Sonorix).
    utils::ShutdownHook::run_at_exit();
    wrtc::interfaces::peer_connection::PeerConnectionFactory::shut_down_default();
    // Last: every other thread logs.
    utils::LogSink::stop_at_exit();
}

}  // namespace sonorix
