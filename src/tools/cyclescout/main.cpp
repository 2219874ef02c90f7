#include "tools/cyclescout/cli.hpp"

int main(int argc, char** argv) { return velmora::tools::cyclescout::cyclescout_main(argc, argv); }
