#include "core/files.hpp"
#include "tools/tailprobe/cli.hpp"

int main(int argc, char** argv) {
  // Under a file-size limit a write past it fails with "File too large", which the folder's
  // report names, and the run goes on with the next folder, instead of the signal ending it.
  velmora::core::ignore_file_size_signal();
  return velmora::tools::tailprobe::tailprobe_main(argc, argv);
}
