#pragma once
// The program under a file-size limit (RLIMIT_FSIZE, "ulimit -f"). By default the kernel ends a
// process with SIGXFSZ when a write passes the limit, which would kill the program in the middle
// of a settings save or a take and leave a temporary file behind. With the signal ignored such a
// write fails with EFBIG ("File too large"), and the writer reports that like any other write
// error and cleans up after itself.

namespace velmora::app {

/// Ignores SIGXFSZ for the whole process. Called first thing in main, before any thread or library
/// (the sound server client sets up shared memory files early) can write.
void ignore_file_size_signal();

}  // namespace velmora::app
