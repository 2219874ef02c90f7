/*
 * Changes signal dispositions for the whole process: SIGXFSZ is handed to core, SIGPIPE is set to
 * SIG_IGN here.
 */
#include "app/file_size_limit.hpp"

#include <csignal>

#include "core/files.hpp"

namespace velmora::app {

void ignore_file_size_signal() { core::ignore_file_size_signal(); }

void ignore_broken_pipe_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace velmora::app
