#pragma once
// Code pages the process only needed once.

#include <cstddef>

namespace corvane::platform {

struct ReleasedPages {
  std::size_t mappings = 0;  // mappings handed back
  std::size_t bytes = 0;     // resident bytes they held
};

// Start-up runs code from all over the program and its libraries (every
// static initialiser, the schema set-up, the skills' registration), and the
// kernel maps file pages in around each fault, so an idle service keeps
// megabytes of code resident that it will not run again. This drops the
// pages of private, read-only file mappings that hold no written page (the
// program's and the libraries' code and constant data) from the process's
// page tables. Nothing is lost: the page cache keeps them, and a later use
// maps a page in again with a minor fault. Relocated data and everything
// written is anonymous memory and is never touched.
ReleasedPages release_clean_file_pages();

}  // namespace corvane::platform
