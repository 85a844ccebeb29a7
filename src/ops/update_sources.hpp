// Version text of releases: "X.Y.Z" triples found in tags, package-tool
// output and version strings, and release tags ordered newest first. Where a
// version comes from (npm registry, the git remote's tags, the package index,
// local tags) is UpdateManager's, in update_sources.cpp.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ops::update_sources {

using Triple = std::array<long long, 3>;

// "digits.digits.digits" at the start of `s`.
std::optional<Triple> leading_triple(std::string_view s);
// The first triple in `s` that does not continue a number before it.
std::optional<Triple> find_triple(std::string_view s);
std::string triple_text(const Triple& t);

struct TagVersion {
  std::string tag;
  Triple version;
};

// Tags of the form [v]X.Y.Z[anything], highest version first.
std::vector<TagVersion> version_tags(const std::string& listing);

}  // namespace corvane::ops::update_sources
