// Corvane entry point.
#include "app/main_loop.hpp"

int main(int argc, char** argv) { return corvane::app::corvane_main(argc, argv); }
