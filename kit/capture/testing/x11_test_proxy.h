// For tests: a proxy in front of a test display that passes X11 connections through and breaks
// one at a chosen request, as a server that dies (cut) or stops answering (stall) at that moment
// would. It listens on loopback TCP; a client reaches the display through it by name().
//
//   X11TestProxy proxy(display.name());
//   ASSERT_TRUE(proxy.ok()) << proxy.error();
//   proxy.Break(2, 5, X11TestProxy::Fault::kCut);  // the 2nd connection, at its 5th request
//   setenv("DISPLAY", proxy.name().c_str(), 1);
//   ...                                            // clients connect
//   EXPECT_TRUE(proxy.WaitForFault());
#ifndef KIT_CAPTURE_TESTING_X11_TEST_PROXY_H_
#define KIT_CAPTURE_TESTING_X11_TEST_PROXY_H_

#include <chrono>
#include <memory>
#include <string>

namespace webrtc {

class X11TestProxy {
public:
    enum class Fault {
        kCut,    // both sides of the connection are closed
        kStall,  // nothing more passes either way, until Resume() or the proxy goes
    };

    // `display` is the server's ":N".
    explicit X11TestProxy(const std::string& display);
    // Closes every connection, stalled ones included.
    ~X11TestProxy();
    X11TestProxy(const X11TestProxy&) = delete;
    X11TestProxy& operator=(const X11TestProxy&) = delete;

    bool ok() const;
    const std::string& error() const;
    // What DISPLAY names to go through the proxy: "127.0.0.1:M".
    const std::string& name() const;

    // The `request`-th request (from 1, after the connection's set-up; 0 is the set-up itself)
    // of the `connection`-th connection the proxy accepts (from 1) meets `fault` instead of
    // reaching the server. Takes the place of a break that has not happened yet.
    void Break(int connection, int request, Fault fault);
    // The same at the next request of the `connection`-th connection, whenever it comes.
    void BreakNext(int connection, Fault fault);
    // Breaks nothing more: a break that has not happened yet never will.
    void Disarm();
    // A stalled `connection`-th connection goes on: the request it stalled at reaches the server,
    // and so does what the client sent after it.
    void Resume(int connection);
    // Connections accepted so far.
    int connections() const;
    // Requests that the `connection`-th connection has made so far.
    int requests(int connection) const;
    // Waits until the client has closed the `connection`-th connection (or the proxy has cut
    // it), at most `limit`; whether it has. Every request the client sent before is counted.
    bool WaitForEnd(int connection,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until the break has happened, at most `limit`; whether it has.
    bool WaitForFault(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace webrtc

#endif  // KIT_CAPTURE_TESTING_X11_TEST_PROXY_H_
