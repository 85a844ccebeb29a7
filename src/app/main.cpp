// Corvane entry point.
#include "app/runtime/main_loop.hpp"

int main(int argc, char** argv) { return corvane::app::corvane_main(argc, argv); }
