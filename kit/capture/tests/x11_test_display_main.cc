// For script tests: an Xvfb server of the test's own (see X11TestDisplay), driven over stdin and
// stdout. Prints the display's name (":N") on its first line, or "error: " and why; then a
// line "stop" on stdin ends the server at once, as a crash of it would, and is answered with
// "stopped". The server also ends when stdin closes or this program dies.
//
//   x11_test_display [width height]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kit/capture/testing/x11_test_display.h"

int main(int argc, char** argv) {
    const int width = argc > 2 ? std::atoi(argv[1]) : 640;
    const int height = argc > 2 ? std::atoi(argv[2]) : 480;
    webrtc::X11TestDisplay display(width, height);
    if (!display.ok()) {
        std::cout << "error: " << display.error() << std::endl;
        return 1;
    }
    std::cout << display.name() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stop") {
            display.Stop();
            std::cout << "stopped" << std::endl;
        }
    }
    return 0;
}
