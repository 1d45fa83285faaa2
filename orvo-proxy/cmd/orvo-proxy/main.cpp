// orvo-proxy: per-view local HTTP proxies on 127.0.0.1, configured through a local control API.
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "control/server.hpp"
#include "flags.hpp"
#include "log.hpp"
#include "netio/descriptors.hpp"

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kTokenEnv = "ORVO_PROXY_TOKEN";

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM wait, blocked, until the signal set below takes them: one that comes
    // after the start line but before that would otherwise end the process by its default
    // action instead of an orderly stop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    orvo::netio::raiseDescriptorLimit();

    orvo::Flags flags;
    std::string message;
    switch (orvo::parseFlags(std::vector<std::string>(argv, argv + argc), flags, message)) {
        case orvo::FlagOutcome::help:
            std::cerr << message << std::flush;
            return 0;
        case orvo::FlagOutcome::refused:
            std::cerr << message << std::flush;
            return 2;
        case orvo::FlagOutcome::run:
            break;
    }
    // The environment keeps the token out of the process list; the flag still wins when given.
    if (!flags.tokenGiven) {
        if (const char* env = std::getenv(kTokenEnv)) flags.token = env;
    }

    std::string addr, err;
    if (!orvo::control::NormalizeControlAddr(flags.controlAddr, addr, err)) {
        orvo::fatal("invalid control addr: " + err);
    }
    orvo::logLine("orvo-proxy starting addr=" + addr + " logLevel=" + flags.logLevel);

    boost::asio::io_context io(1);
    // Subscribed before anything listens, so that even an early signal ends the program in order.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    auto server = orvo::control::Server::NewServer(io.get_executor(), addr, flags.token, kVersion);
    bool stopping = false;

    boost::asio::co_spawn(io, server->Start(),
                          [&stopping](std::exception_ptr e, std::string result) {
                              if (stopping) return;
                              if (e) result = "internal error";
                              if (!result.empty()) orvo::fatal("control server stopped: " + result);
                              std::_Exit(0);
                          });
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        stopping = true;
        orvo::logLine(std::string("orvo-proxy received signal=") +
                      (signal == SIGINT ? "interrupt" : "terminated"));
        boost::asio::co_spawn(
            io, server->Shutdown(orvo::netio::Clock::now() + orvo::control::kShutdownGrace),
            [](std::exception_ptr, std::string result) {
                if (!result.empty()) orvo::logLine("orvo-proxy shutdown error: " + result);
                std::_Exit(0);
            });
    });
    io.run();
    return 0;
}
