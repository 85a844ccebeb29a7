// Where a newer version comes from: the npm registry, the git remote's signed
// release tags, the system's package index and the local tags.
#include "ops/update_sources.hpp"

#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include <algorithm>

#include "ops/update_detail.hpp"
#include "ops/update_manager.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::ops {

namespace text = platform::text;

namespace update_sources {

// Parses three dot-separated numbers at the very start of `s` and ignores whatever follows, so
// "1.2.3-rc1" gives {1, 2, 3} while "1.2" and "v1.2.3" give nullopt. Callers strip a leading "v"
// themselves.
std::optional<Triple> leading_triple(std::string_view s) {
  Triple t{};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    // Each part reads at most 18 digits, so `v` stays below the long long limit and the
    // multiplication cannot overflow.
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 18) v = v * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    t[part] = v;
  }
  return t;
}

// Tries `leading_triple` at each place where a number begins and returns the first that parses. In
// "1:2.3.4-1" the "1" fails because a colon follows it, then "2.3.4" matches.
std::optional<Triple> find_triple(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') continue;
    // A digit inside a number or right after a dot is no starting point; otherwise the tail of a
    // longer number could be read as a version of its own.
    if (i > 0 && ((s[i - 1] >= '0' && s[i - 1] <= '9') || s[i - 1] == '.')) continue;
    if (auto t = leading_triple(s.substr(i))) return t;
  }
  return std::nullopt;
}

std::string triple_text(const Triple& t) {
  return std::to_string(t[0]) + "." + std::to_string(t[1]) + "." + std::to_string(t[2]);
}

// Keeps the lines that parse as versions, newest first. The tag's own spelling is stored beside
// the numbers because git needs the exact name later.
std::vector<TagVersion> version_tags(const std::string& listing) {
  std::vector<TagVersion> tags;
  for (const auto& line : text::split_lines(listing)) {
    std::string tag = text::strip(line);
    if (tag.empty()) continue;
    std::string_view v = tag;
    if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
    if (auto t = leading_triple(v)) tags.push_back({tag, *t});
  }
  // Numeric order puts v1.10.0 ahead of v1.9.0. Tags with equal numbers, such as v2.0.0 and
  // v2.0.0-rc1, keep the order of the listing, which then decides which one comes first.
  std::stable_sort(tags.begin(), tags.end(), [](const TagVersion& a, const TagVersion& b) { return a.version > b.version; });
  return tags;
}

}  // namespace update_sources

using platform::Task;
using update_detail::cmdline;
using update_detail::starts_with_digit;
using update_sources::find_triple;
using update_sources::leading_triple;
using update_sources::Triple;
using update_sources::triple_text;
using update_sources::version_tags;
using namespace std::chrono_literals;

// Text that does not parse counts as 0.0.0, so it ranks below every real release. Suffixes play no
// part: "1.2.3-rc1" and "1.2.3" compare as 0.
int UpdateManager::version_compare(std::string_view a, std::string_view b) {
  Triple x = leading_triple(a).value_or(Triple{0, 0, 0});
  Triple y = leading_triple(b).value_or(Triple{0, 0, 0});
  if (x > y) return 1;
  if (x < y) return -1;
  return 0;
}

// The mirror variable wins over the locale, and LC_ALL is read only when LANG is empty.
// Lowercasing lets "zh_CN.UTF-8" match.
std::string UpdateManager::get_npm_registry() const {
  std::string lang = var("LANG");
  if (lang.empty()) lang = var("LC_ALL");
  lang = text::ascii_lower(lang);
  const std::string mirror = var("CORVANE_NPM_MIRROR");
  if (mirror == "1" || mirror == "True" || mirror == "cn") return settings_.npm_mirror_registry;
  if (lang.find("zh_cn") != std::string::npos || lang.find("chinese") != std::string::npos)
    return settings_.npm_mirror_registry;
  return settings_.npm_registry;
}

// Asks the configured registry first, then the mirror if `get_npm_registry` chose it, and returns
// the first usable answer. The npm command is the last resort.
Task<std::string> UpdateManager::npm_registry_version() {
  const std::string name = package_name();
  if (name.empty()) co_return std::string();
  std::vector<std::string> registries{settings_.npm_registry};
  if (std::string chosen = get_npm_registry(); chosen != settings_.npm_registry) registries.push_back(chosen);
  for (const auto& reg : registries) {
    platform::HttpRequest req;
    // The slash of a scoped name must be escaped to stay one path segment: "@a/b" becomes
    // "@a%2Fb".
    req.url = text::rstrip(reg, "/") + "/" + text::replace_all(name, "/", "%2F") + "/latest";
    req.timeout = 15s;
    try {
      auto resp = co_await platform::http_request(std::move(req));
      if (resp.status != 200) continue;
      auto body = platform::json::parse(resp.body);
      // An unparsable body or a missing field becomes "", which fails the digit check and moves on
      // to the next registry.
      std::string v = body ? platform::json::string_or(*body, "version") : "";
      if (starts_with_digit(v)) co_return v;
    } catch (const boost::system::system_error& e) {
      // Cancellation has to leave the coroutine; swallowed here, it would look like a failed
      // registry and the loop would carry on.
      if (platform::is_operation_aborted(e)) throw;
      log_->debug("Registry {} gave no version: {}", reg, e.what());
    } catch (const std::exception& e) {
      log_->debug("Registry {} gave no version: {}", reg, e.what());
    }
  }
  auto r = co_await run(cmdline("npm", "view", name, "version", "--registry", settings_.npm_registry), 15s);
  std::string v = text::strip(r.out);
  if (r.ok() && starts_with_digit(v)) co_return v;
  co_return std::string();
}

// Refreshes the tags from origin, then answers with the newest one only. If its signature fails,
// the result is empty and no older tag is tried.
Task<std::string> UpdateManager::git_remote_version() {
  auto origin = co_await run(cmdline("git", "remote", "get-url", "origin"), 5s);
  if (!origin.ok() || text::strip(origin.out).empty()) co_return std::string();
  co_await run(cmdline("git", "fetch", "--tags", "--quiet"), 15s);  // a stale tag list still answers
  auto listing = co_await run(cmdline("git", "tag", "--sort=-v:refname"), 5s);
  if (!listing.ok()) co_return std::string();
  auto tags = version_tags(listing.out);
  if (tags.empty()) co_return std::string();
  // Only a release that an update would install is announced: the newest
  // tag must carry a signature that checks out, as the update demands.
  auto verify = co_await run(cmdline("git", "verify-tag", tags.front().tag), 15s);
  if (!verify.ok()) {
    log_->warn("Newest release tag {} could not be verified; not announced", tags.front().tag);
    co_return std::string();
  }
  co_return triple_text(tags.front().version);
}

Task<std::string> UpdateManager::package_index_version() {
  if (settings_.package_index_command.empty()) co_return std::string();
  auto r = co_await run(settings_.package_index_command, 10s);
  if (!r.ok()) co_return std::string();
  const std::string lowered = text::ascii_lower(r.out);
  // Searching from the marker onwards skips an "Installed:" line before it, so "Installed: 1.2.0",
  // "Candidate: 1.3.0" gives 1.3.0. Offsets found in `lowered` fit `r.out` because ASCII
  // lowercasing keeps the length.
  for (const char* marker : {"available", "candidate:"}) {
    auto pos = lowered.find(marker);
    if (pos == std::string::npos) continue;
    if (auto t = find_triple(std::string_view(r.out).substr(pos))) co_return triple_text(*t);
  }
  co_return std::string();
}

// Uses the nearest tag reachable from the checked-out commit, without contacting a remote;
// "v2.3.1" comes back as "2.3.1".
Task<std::string> UpdateManager::local_tag_version() {
  auto r = co_await run(cmdline("git", "describe", "--tags", "--abbrev=0"), 5s);
  if (!r.ok()) co_return std::string();
  std::string v = text::lstrip(text::strip(r.out), "v");
  auto t = leading_triple(v);
  co_return t ? triple_text(*t) : std::string();
}

}  // namespace corvane::ops
