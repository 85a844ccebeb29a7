// The `ovix` command: the Ovix client's own console tool.
#include "ovix/cli/cli.hpp"

int main(int argc, char** argv) { return corvane::ovix::cli::run(argc, argv); }
