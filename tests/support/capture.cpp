/*
 * Points the stream's descriptor at an unnamed temporary file, and on the first text() or in the
 * destructor restores the old target and reads the file into text_.
 */
#include "capture.h"

#include <unistd.h>

namespace qtest {

Capture::Capture(std::FILE *stream) : stream_(stream), file_(std::tmpfile()), saved_fd_(-1)
{
    // Text buffered before the capture must still go to the old target, not into the file.
    std::fflush(stream_);
    if (file_ != nullptr) {
        saved_fd_ = dup(fileno(stream_));
        dup2(fileno(file_), fileno(stream_));
    }
}

Capture::~Capture() { text(); }

std::string Capture::text()
{
    if (done_)
        return text_;
    done_ = true;
    if (file_ == nullptr)
        return text_;
    std::fflush(stream_);
    dup2(saved_fd_, fileno(stream_));
    close(saved_fd_);
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
        text_.append(buf, n);
    std::fclose(file_);
    return text_;
}

}  // namespace qtest
