#pragma once

#include <memory>
#include <string>

#include "io/interruptible_fd.hpp"
#include "io/threaded_reader.hpp"

namespace sonorix::io {

// Raw frames from a file (or a named pipe), paced by two reader threads. The path is opened
// directly, never through a shell.
class FileReader final : public ThreadedReader {
public:
    // Throws FileError when the file cannot be opened.
    // The frames are paced by `clock` (the steady clock unless a test passes its own).
    FileReader(const std::string& path, media::BaseSink* sink,
               const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());
    ~FileReader() override;

    void open() override;

protected:
    void interrupt_reads() override;

private:
    FrameBuffer read(int64_t size);

    std::unique_ptr<InterruptibleFd> file_;
    bool ended_ = false; // used by the thread that holds the read turn
};

} // namespace sonorix::io
