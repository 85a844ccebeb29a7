#pragma once
// The file of a new store, made once when the program is built.
//
// Building a store's schema statement by statement costs SQLite a parse and a
// re-read of every table, index and trigger it makes (for the memory store,
// some 30 M instructions, a third of a first start). The build runs the same
// code once (src/data/make_memory_image.cc) and compiles the file it leaves
// into the programs; a start that finds no store writes that file instead.
// The bytes are kept as the pieces that are not zero.

#include <cstddef>
#include <cstdint>
#include <filesystem>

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

// Writes `image` as the new file `path`: fully on the disk first (synced),
// then linked in under its name, so nobody sees part of it and an existing
// file is never replaced. Writes nothing and returns false when the file, or
// a write-ahead log of it (which SQLite would read into the new file), is
// there, or when the file could not be written.
bool place_store_image(const std::filesystem::path& path, const StoreImage& image);

// A new memory store as MemoryManager::initialize() leaves it, made by this
// build. Defined in the library the build generates (corvane_memory_image),
// which the programs link; the data library itself does not.
const StoreImage& built_memory_store_image();

}  // namespace corvane::data
