#include "ovix/cli/cli.hpp"
namespace corvane::ovix::cli {
int run(int, char**) { return 0; }
}
