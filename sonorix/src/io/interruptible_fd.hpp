#pragma once

#include <cstddef>
#include <cstdint>

#include "io/unique_fd.hpp"

namespace sonorix::io {

// A file, pipe or named pipe whose blocking reads and writes another thread can cut short.
// Reads and writes wait with poll() on the descriptor and on a wake-up event, so closing a
// reader or writer never hangs on input that stalls or on a reader that stopped reading.
class InterruptibleFd {
public:
    enum class Outcome {
        DONE,        // all bytes moved
        END,         // end of input (reads only)
        INTERRUPTED, // interrupt() was called
        FAILED,      // the system reported an error; see error
    };

    struct Result {
        size_t bytes = 0; // moved before the outcome
        Outcome outcome = Outcome::DONE;
        int error = 0;    // errno for FAILED
    };

    // Takes the descriptor over and makes it non-blocking.
    explicit InterruptibleFd(UniqueFd fd);

    // Reads until size bytes are in, the input ends, an error occurs or interrupt() is called.
    Result read_full(uint8_t* data, size_t size);
    // Writes all bytes unless an error occurs or interrupt() is called. A reader that has gone
    // gives FAILED with EPIPE, never SIGPIPE.
    Result write_all(const uint8_t* data, size_t size);

    // Makes every current and later read or write return INTERRUPTED. Any thread may call it.
    void interrupt();

    int fd() const { return fd_.get(); }

private:
    enum class Wait { READY, INTERRUPTED, FAILED };
    Wait wait_for(short events, int& error);

    UniqueFd fd_;
    UniqueFd wake_;
};

} // namespace sonorix::io
