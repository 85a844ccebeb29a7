#pragma once
// The desktop tools: "screenshot" saves a PNG of a monitor or a region and
// warns when the capture is almost entirely black (a disconnected remote
// session), "window-list" lists the open windows and "window-focus" brings
// one to the front.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/screen_capture.hpp"
#include "desktop/window_helpers.hpp"
#include "tools/skill.hpp"

namespace corvane::desktop {

struct GuiSkillEnv {
  std::shared_ptr<WindowHelpers> windows;   // null: the tool's own, over this machine
  std::shared_ptr<ScreenCapture> capture;   // null: X11ScreenCapture
  std::filesystem::path screenshot_dir;     // empty: the system's temp folder
  std::shared_ptr<spdlog::logger> logger;   // null: "corvane.skills.gui"
  // The display the tools' own helpers and capture work on (see
  // tool_display_env); empty: tool_display_env.
  std::function<std::map<std::string, std::string>()> display_env;

  // The window helpers (made on the tool's construction when none were given).
  WindowHelpers& helpers() const { return *windows; }
  std::shared_ptr<spdlog::logger> log() const;
};

class ScreenShotSkill : public tools::Skill {
 public:
  explicit ScreenShotSkill(GuiSkillEnv env = GuiSkillEnv());
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
  // A new private file (mode 0600) with a name no other capture uses.
  std::filesystem::path generate_screenshot_path() const;

 private:
  tools::SkillResult capture(const std::string& region, long monitor);
  GuiSkillEnv env_;
};

class WindowListSkill : public tools::Skill {
 public:
  explicit WindowListSkill(GuiSkillEnv env = GuiSkillEnv());
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

 private:
  GuiSkillEnv env_;
};

class WindowFocusSkill : public tools::Skill {
 public:
  explicit WindowFocusSkill(GuiSkillEnv env = GuiSkillEnv());
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

 private:
  GuiSkillEnv env_;
};

// The rule of every tool that reads or steers the shared display
// (screenshot, window-list, window-focus), and of the workflow keyboard
// step, which types into it: the rule of the remote desktop's screenshot
// route, for the agent and starters of `call`. `action` says what the call
// does, as the refusal names it. The refusal, or nothing when the call may.
platform::Task<std::optional<std::string>> shared_display_refusal(const tools::SkillCall& call, std::string action);

// Share of non-zero bytes, 0 for no bytes.
double nonzero_ratio(const std::string& bytes);

}  // namespace corvane::desktop
