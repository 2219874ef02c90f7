#include "tools/tailprobe/cli.hpp"

int main(int argc, char** argv) { return velmora::tools::tailprobe::tailprobe_main(argc, argv); }
