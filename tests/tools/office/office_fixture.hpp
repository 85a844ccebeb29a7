#pragma once
// A temporary home (so the data directory is fresh) and helpers to run the
// document skills the way the dispatcher does.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/ooxml/package.hpp"
#include "support/installed_config.hpp"
#include "support/temp_home.hpp"
#include "tools/skill.hpp"

namespace corvane::tools::office {

class OfficeTest : public ::corvane::test::TempHomeTest {
 protected:
  void SetUp() override { config_.emplace(); }
  void TearDown() override { config_.reset(); }

  std::filesystem::path data_dir() const { return home() / ".corvane" / "data"; }
  std::filesystem::path agent_dir(int n) const {
    return data_dir() / "agents" / std::to_string(n) / "workspace" / "userfiles";
  }

  // Runs a skill for agent "3" (its folder is the base of relative paths);
  // `denied` lists capabilities the agent lacks.
  SkillResult run(Skill& skill, Json params, std::set<std::string> denied = {}, std::string agent = "3") {
    SkillCall call;
    call.agent_path = agent;
    call.check_permission = [denied](const std::string& cap) { return !denied.count(cap); };
    std::string error;
    auto [ok, why] = skill.validate_params(params);
    if (!ok) return SkillResult::failure(why);
    return platform::run_until_complete(skill.execute(std::move(params), std::move(call)));
  }

  static std::string part(const std::filesystem::path& file, const std::string& name) {
    return platform::ooxml::Package::open(file).get(name);
  }

 private:
  // The data folder follows this test's home.
  std::optional<::corvane::test::InstalledConfig> config_;
};

inline std::string package_part(const std::filesystem::path& file, const std::string& name) {
  return platform::ooxml::Package::open(file).get(name);
}

// The smallest PNG header the picture probe reads: width x height pixels.
inline std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
  b += std::string("\x08\x06\0\0\0", 5);
  return b;
}

inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace corvane::tools::office
