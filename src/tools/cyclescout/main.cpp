#include "core/files.hpp"
#include "tools/cyclescout/cli.hpp"

int main(int argc, char** argv) {
  // Under a file-size limit a write past it fails with "File too large", which the folder's
  // report names, and the run goes on with the next folder, instead of the signal ending it.
  velmora::core::ignore_file_size_signal();
  return velmora::tools::cyclescout::cyclescout_main(argc, argv);
}
