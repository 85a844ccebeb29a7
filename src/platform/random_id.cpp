/*
 * Fills buffers with random bytes and spells them as hex ids. Both go through one byte path that
 * prefers an installed source function over getrandom, and a mutex guards that function while it
 * is read or replaced.
 */
#include "platform/random_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace corvane::platform {

namespace {

struct RandomSourceSlot {
  std::mutex mu;
  RandomSource source;
};

RandomSourceSlot& random_source_slot() {
  static auto* slot = new RandomSourceSlot();  // leaked: ids may be made during exit
  return *slot;
}

bool system_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the rest is requested at offset got.
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

void random_bytes(void* out, std::size_t n) {
  RandomSource source;
  {
    auto& slot = random_source_slot();
    std::lock_guard lock(slot.mu);
    // The copy lets the source run outside the lock, so it may itself call set_random_source.
    source = slot.source;
  }
  const bool ok = source ? source(out, n) : system_random(out, n);
  if (!ok) throw RandomSourceError("the system random source failed; no id can be made safely");
}

std::string random_hex(std::size_t digits) {
  // Odd counts round up and are cut at the end: 5 digits draw 3 bytes, which make 6.
  std::string raw((digits + 1) / 2, '\0');
  random_bytes(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out.resize(digits);
  return out;
}

void set_random_source(RandomSource source) {
  auto& slot = random_source_slot();
  std::lock_guard lock(slot.mu);
  slot.source = std::move(source);
}

}  // namespace corvane::platform
