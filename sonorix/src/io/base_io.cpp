/*
 * Keeps the state that readers and writers share: the sink pointer, the end callback and, for
 * readers, a data callback and an enabled flag.
 */
#include "io/base_io.hpp"

namespace sonorix::io {

BaseIO::BaseIO(media::BaseSink* sink) : sink(sink) {}

BaseIO::~BaseIO() {
    eofCallback = nullptr;
    sink = nullptr;
}

void BaseIO::on_eof(const std::function<void()>& callback) {
    eofCallback = callback;
}

BaseReader::BaseReader(media::BaseSink* sink) : BaseIO(sink) {}

BaseReader::~BaseReader() {
    dataCallback = nullptr;
}

bool BaseReader::set_enabled(bool value) {
    // The atomic exchange lets just one of two threads that set the same new value see a change.
    return enabled.exchange(value) != value;
}

bool BaseReader::is_enabled() const {
    return enabled;
}

void BaseReader::on_data(const DataCallback& callback) {
    dataCallback = callback;
}

BaseWriter::BaseWriter(media::BaseSink* sink) : BaseIO(sink) {}

BaseWriter::~BaseWriter() = default;

AudioWriter::AudioWriter(media::BaseSink* sink) : BaseIO(sink), BaseWriter(sink) {}

} // namespace sonorix::io
