/*
 * Reads raw data from a file in chunks of the requested size. open() hands read() to the threaded
 * base, and interrupt_reads() ends a read that is waiting. Any outcome but a full chunk sets
 * ended_, after which read() throws without touching the descriptor.
 */
#include "io/file_reader.hpp"

#include <fcntl.h>

#include "exceptions/exceptions.hpp"
#include "io/io_messages.hpp"
#include "kit/base/logging.h"

namespace sonorix::io {

namespace {
constexpr size_t kReaderThreads = 2;
constexpr const char* kReadError = "Error while reading the file";
} // namespace

FileReader::FileReader(const std::string& path, media::BaseSink* sink,
                       const wrtc::utils::PacingClock& clock)
    : BaseIO(sink), ThreadedReader(sink, kReaderThreads, clock) {
    // Non-blocking, so that opening a named pipe does not wait for its writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const std::string message = open_error(path);
        RTC_LOG(LS_ERROR) << message;
        throw FileError(message);
    }
    file_ = std::make_unique<InterruptibleFd>(std::move(fd));
}

FileReader::~FileReader() {
    // Must come before the reset and cannot be left to the base destructor, which runs after file_
    // and this class's overrides are gone.
    close();
    file_.reset();
    RTC_LOG(LS_VERBOSE) << "FileReader closed";
}

void FileReader::open() {
    run([this](int64_t size) { return read(size); });
}

void FileReader::interrupt_reads() {
    file_->interrupt();
}

FrameBuffer FileReader::read(int64_t size) {
    // This also follows a failure: the first call throws FileError, the next ones EOFError.
    if (ended_) {
        RTC_LOG(LS_WARNING) << kEndOfFile;
        throw EOFError(kEndOfFile);
    }
    FrameBuffer buffer(static_cast<size_t>(size), 0);
    const auto result = file_->read_full(buffer.data(), buffer.size());
    switch (result.outcome) {
        case InterruptibleFd::Outcome::DONE:
            return buffer;
        // With a size of 1000, a 2500-byte file gives 1000, 1000 and then 500 bytes, and the
        // fourth call throws.
        case InterruptibleFd::Outcome::END:
            ended_ = true;
            RTC_LOG(LS_WARNING) << kEndOfFile;
            if (result.bytes == 0) {
                throw EOFError(kEndOfFile);
            }
            // The frames before the end are still delivered.
            buffer.resize(result.bytes);
            return buffer;
        // Bytes read before the interrupt are dropped.
        case InterruptibleFd::Outcome::INTERRUPTED:
            ended_ = true;
            throw EOFError(kEndOfFile);
        case InterruptibleFd::Outcome::FAILED:
            break;
    }
    ended_ = true;
    RTC_LOG(LS_ERROR) << kReadError;
    throw FileError(kReadError);
}

} // namespace sonorix::io
