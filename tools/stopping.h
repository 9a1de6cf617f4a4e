// Ctrl-C and SIGTERM for the commands that run long. The first signal asks
// the command to stop; a second one ends the process at once (status 130).
// Library calls of watch and log run on a worker thread so that a read the
// library blocks for up to 10 s never holds the tool: the main thread sees
// the request to stop within 50 ms and leaves the worker behind.
#pragma once

#include <atomic>
#include <functional>

namespace qtool {

// Installs the handlers. `on_first` (async-signal-safe text, may be null) is
// written to standard error at the first signal.
void catch_stop_signals(const char *on_first = nullptr);
const std::atomic<bool> &stop_requested();

// Runs `job` on the worker thread and waits for it or for a stop request.
// True when the job finished; false when the tool was asked to stop first
// (the job may still be running inside the library).
bool run_on_worker(const std::function<void()> &job);

// Leaves at once after a stop request: standard output flushed, no library
// call made (the worker may be inside one), status `status`.
[[noreturn]] void leave_now(int status);

}  // namespace qtool
