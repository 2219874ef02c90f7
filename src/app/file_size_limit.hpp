#pragma once
// Signals that a failed write would raise, ignored so the write fails with an error instead.
//
// The program under a file-size limit (RLIMIT_FSIZE, "ulimit -f"): by default the kernel ends a
// process with SIGXFSZ when a write passes the limit, which would kill the program in the middle
// of a settings save or a take and leave a temporary file behind. With the signal ignored such a
// write fails with EFBIG ("File too large"), and the writer reports that like any other write
// error and cleans up after itself.

namespace velmora::app {

/// Ignores SIGXFSZ for the whole process. Called first thing in main, before any thread or library
/// (the sound server client sets up shared memory files early) can write.
void ignore_file_size_signal();

/// Ignores SIGPIPE for the whole process. A console whose reader went away (a pager that was quit,
/// "| head", a log collector that restarts) would otherwise end the program at its next log line,
/// in the middle of a take; ignored, the write fails with EPIPE and the console is taken as gone
/// (see `console_gone` in logging). Called first thing in main, with the SIGXFSZ one.
void ignore_broken_pipe_signal();

}  // namespace velmora::app
