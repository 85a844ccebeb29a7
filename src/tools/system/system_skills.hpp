#pragma once
// Four read-only skills that let an agent look at the machine it runs on:
// `system-info`, `process-list`, `env-get` and `path-info`. They read /proc,
// statvfs and the process environment; they change nothing.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tools/skill.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::tools {

// Where the skills read the machine from; tests point it at fixtures.
struct SystemSource {
  std::filesystem::path proc = "/proc";
  std::filesystem::path disk_root = "/";
  // The process environment; empty function: the real one.
  std::function<std::map<std::string, std::string>()> environment;
  // The processor sample waits on this clock; null: the real one.
  platform::Clock* clock = nullptr;
};

class SystemInfoSkill : public Skill {
 public:
  explicit SystemInfoSkill(SystemSource source = SystemSource());
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;

 private:
  SystemSource source_;
};

class ProcessListSkill : public Skill {
 public:
  explicit ProcessListSkill(SystemSource source = SystemSource());
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  // The synchronous core.
  SkillResult run(const std::string& filter, long long limit) const;

 private:
  SystemSource source_;
};

class EnvironmentGetSkill : public Skill {
 public:
  explicit EnvironmentGetSkill(SystemSource source = SystemSource());
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const std::string& key) const;

 private:
  SystemSource source_;
};

class PathExpandSkill : public Skill {
 public:
  PathExpandSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  static SkillResult run(const std::string& path);
};

}  // namespace corvane::tools
