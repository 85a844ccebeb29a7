/*
 * Estimates from a textual heap report, in the XML form glibc's malloc_info writes, how much
 * memory is in use and how much free memory could go back to the system. heap_free_from_report
 * walks the lines and gathers each heap's figures, which are settled at its closing tag; read_line
 * does the matching.
 */
#include "platform/pool_idle.hpp"

#include <cstdio>
#include <string>

namespace corvane::platform::detail {

namespace {

// The numbers of one line of the report, by the line's form; false when the
// line has another form.
bool read_line(const std::string& line, const char* form, std::size_t* a, std::size_t* b = nullptr,
               std::size_t* c = nullptr, std::size_t* d = nullptr) {
  std::size_t x = 0, y = 0, z = 0, w = 0;
  const int want = 1 + (b != nullptr) + (c != nullptr) + (d != nullptr);
  // Outputs are written only after every number was read, so a failed attempt leaves the caller's
  // values alone and another form can be tried.
  if (std::sscanf(line.c_str(), form, &x, &y, &z, &w) != want) return false;
  *a = x;
  if (b) *b = y;
  if (c) *c = z;
  if (d) *d = w;
  return true;
}

}  // namespace

HeapFree heap_free_from_report(std::string_view report, std::size_t page) {
  HeapFree out;
  // Per arena (a "heap" of the report): its bins, its free totals and the
  // memory it took from the system.
  bool in_heap = false;
  std::size_t bins = 0, fast = 0, rest = 0, current = 0;
  auto end_heap = [&] {
    const std::size_t free = fast + rest;
    // The sizes are unsigned, so each subtraction is guarded against wrapping.
    out.in_use += current > free ? current - free : 0;
    // The top is the free memory that lies in no bin.
    const std::size_t in_bins = bins > fast ? bins - fast : 0;
    // With bins 21000, fast 1000 and rest 120000, the bins hold 20000 of the rest and the top is
    // 100000; at a 4096-byte page, 95904 of it counts as returnable.
    const std::size_t top = rest > in_bins ? rest - in_bins : 0;
    if (top > page) out.returnable += top - page;
    bins = fast = rest = current = 0;
  };
  std::size_t pos = 0;
  while (pos < report.size()) {
    std::size_t eol = report.find('\n', pos);
    if (eol == std::string_view::npos) eol = report.size();
    std::string_view view = report.substr(pos, eol - pos);
    pos = eol + 1;
    const std::size_t first = view.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    const std::string line(view.substr(first));
    std::size_t from = 0, to = 0, total = 0, count = 0;
    if (line.starts_with("<heap ")) {
      in_heap = true;
    } else if (line.starts_with("</heap>")) {
      if (in_heap) end_heap();
      in_heap = false;
    } else if (in_heap && (read_line(line, "<size from=\"%zu\" to=\"%zu\" total=\"%zu\" count=\"%zu\"/>", &from, &to,
                                     &total, &count) ||
                           read_line(line, "<unsorted from=\"%zu\" to=\"%zu\" total=\"%zu\" count=\"%zu\"/>", &from,
                                     &to, &total, &count))) {
      bins += total;
      // Allows two pages per free chunk for its partly used ends: 100000 bytes in 3 chunks at 4096
      // give 100000 - 24576 = 75424.
      if (total > count * 2 * page) out.returnable += total - count * 2 * page;
    } else if (in_heap && read_line(line, "<total type=\"fast\" count=\"%zu\" size=\"%zu\"/>", &count, &total)) {
      fast = total;
    } else if (in_heap && read_line(line, "<total type=\"rest\" count=\"%zu\" size=\"%zu\"/>", &count, &total)) {
      rest = total;
    } else if (in_heap && read_line(line, "<system type=\"current\" size=\"%zu\"/>", &total)) {
      current = total;
    } else if (!in_heap && read_line(line, "<total type=\"mmap\" count=\"%zu\" size=\"%zu\"/>", &count, &total)) {
      out.in_use += total;
    }
  }
  return out;
}

}  // namespace corvane::platform::detail
