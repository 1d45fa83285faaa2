// For script tests: an Xvfb server of the test's own (see X11TestDisplay), driven over stdin and
// stdout. Prints the display's name (":N") on its first line, or "error: " and why; then answers
// one line to each line on stdin:
//   stop       ends the server at once, as a crash of it would: "stopped"
//   freeze     stops the server where it is (SIGSTOP), as a server that hangs: "frozen"
//   thaw       lets a frozen server go on: "thawed"
//   proxy      puts a proxy in front of it (see X11TestProxy): the name to reach the display
//              through the proxy, or "error: " and why
//   cut C N    the C-th connection to the proxy from now on is cut at its N-th request (0: its
//              set-up): "armed"
//   stall C N  the same, stalled instead of cut: "armed"
//   stall next the newest connection to the proxy is stalled at its next request: "armed"
//   wait       waits for that to happen, at most 10 s: "fault", or "no fault"
//   disarm     nothing more is broken: "disarmed"
//   resume     every stalled connection goes on: "resumed"
// The server, and the proxy with every connection it holds, also end when stdin closes or this
// program dies.
//
//   x11_test_display [width height]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "kit/capture/testing/x11_test_display.h"
#include "kit/capture/testing/x11_test_proxy.h"

int main(int argc, char** argv) {
    const int width = argc > 2 ? std::atoi(argv[1]) : 640;
    const int height = argc > 2 ? std::atoi(argv[2]) : 480;
    webrtc::X11TestDisplay display(width, height);
    if (!display.ok()) {
        std::cout << "error: " << display.error() << std::endl;
        return 1;
    }
    std::cout << display.name() << std::endl;
    std::unique_ptr<webrtc::X11TestProxy> proxy;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string what;
        words >> command;
        if (command == "stop") {
            display.Stop();
            std::cout << "stopped" << std::endl;
        } else if (command == "freeze") {
            display.Freeze();
            std::cout << "frozen" << std::endl;
        } else if (command == "thaw") {
            display.Thaw();
            std::cout << "thawed" << std::endl;
        } else if (command == "proxy") {
            proxy = std::make_unique<webrtc::X11TestProxy>(display.name());
            std::cout << (proxy->ok() ? proxy->name() : "error: " + proxy->error()) << std::endl;
        } else if (proxy != nullptr && (command == "cut" || command == "stall")) {
            const auto fault = command == "cut" ? webrtc::X11TestProxy::Fault::kCut
                                                : webrtc::X11TestProxy::Fault::kStall;
            int connection = 0;
            int request = 0;
            if (words >> connection >> request) {
                proxy->Break(proxy->connections() + connection, request, fault);
            } else {
                proxy->BreakNext(proxy->connections(), fault);
            }
            std::cout << "armed" << std::endl;
        } else if (proxy != nullptr && command == "resume") {
            for (int connection = 1; connection <= proxy->connections(); ++connection) {
                proxy->Resume(connection);
            }
            std::cout << "resumed" << std::endl;
        } else if (proxy != nullptr && command == "disarm") {
            proxy->Disarm();
            std::cout << "disarmed" << std::endl;
        } else if (proxy != nullptr && command == "wait") {
            std::cout << (proxy->WaitForFault() ? "fault" : "no fault") << std::endl;
        } else {
            std::cout << "error: unknown command " << line << std::endl;
        }
    }
    return 0;
}
