// Entry of the "corvane-ai" companion program.
#include <iostream>

#include "companion/companion.hpp"

int main(int argc, char** argv) {
  corvane::companion::restart_ocr_with_one_thread(argc, argv);
  corvane::companion::send_logs_to_stderr();
  // Skips the program name; the range needs argc to be at least 1, as it starts at argv + 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::companion::run(args, std::cout, std::cerr);
}
