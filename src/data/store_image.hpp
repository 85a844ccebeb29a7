#pragma once
// The file of a new store, made once when the program is built.
//
// Building a store's schema statement by statement costs SQLite a parse and a
// re-read of every table, index and trigger it makes (for the memory store,
// some 30 M instructions, a third of a first start). The build runs the same
// code once (src/data/make_memory_image.cc) and compiles the file it leaves
// into the programs; a start that finds the store empty copies that file's
// pages into it instead. The bytes are kept as the pieces that are not zero.

#include <cstddef>
#include <cstdint>

namespace SQLite {
class Database;
}

namespace corvane::data {

struct StoreImage {
  struct Piece {
    std::uint64_t offset = 0;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
  };
  std::uint64_t file_size = 0;  // the rest of the file is zero bytes
  const Piece* pieces = nullptr;
  std::size_t piece_count = 0;
};

// Copies `image` into `db` when `db` is an empty store (no table, no schema
// version), with SQLite's backup in one write transaction of `db`: through
// its log like any write (a crash before the log reaches the disk leaves the
// store empty, as it was). False, leaving `db` as it was, when it is not
// empty or the copy fails (the caller then builds the schema itself).
bool fill_empty_store(SQLite::Database& db, const StoreImage& image);

// A new memory store as MemoryManager::initialize() leaves it, made by this
// build. Defined in the library the build generates (corvane_memory_image),
// which the programs link; the data library itself does not.
const StoreImage& built_memory_store_image();

}  // namespace corvane::data
