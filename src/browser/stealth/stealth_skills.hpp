#pragma once
// The browser tools: twelve that take the profile's usage lock from the pool
// around one operation of the controlled browser, the close tool and the
// lock-status tool. Each takes the pool it works on (null: the installed one).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/skill.hpp"

namespace corvane::browser {

class BrowserPool;
class StealthBrowser;
struct RefusedRequest;

// Adds what the guard refused to a tool result: the list under
// data["refused_requests"], a line per request in the message (or the
// error), and a note after the output.
void note_refusals(tools::SkillResult& result, const std::vector<RefusedRequest>& refused);

// The rule of every tool that drives a profile's controlled browser (its
// pages, its cookies saved or cleared), and of the workflow steps that open
// and read a page: the calling agent's network right, then the rule of the
// route that opens that profile's browser (a profile its maker recorded is
// that agent's; `default` and the sites' profiles are everyone's, so an
// agent needs every right agent 1 holds on this machine), for the agent and
// starters of `call`. An empty profile is `default`. The refusal, or
// nothing when the call may.
platform::Task<std::optional<std::string>> controlled_browser_refusal(const tools::SkillCall& call, std::string profile);

// Whether the user's own Chrome profile may be used: the administrator's
// setting "browser": {"allow_system_profile": true} in the configuration file.
bool system_profile_allowed();

class StealthSkillBase : public tools::Skill {
 public:
  explicit StealthSkillBase(BrowserPool* pool);

 protected:
  // The pool handed in (owned elsewhere), or the installed one, kept while
  // the caller holds it (across its awaits too).
  std::shared_ptr<BrowserPool> pool();

 private:
  BrowserPool* pool_;
};

// Refused without the calling agent's network right; otherwise takes the
// plain instance of the `profile` parameter with the caller as holder, runs
// `operate` and gives the lock back.
class LockedStealthSkill : public StealthSkillBase {
 public:
  using StealthSkillBase::StealthSkillBase;
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
  // Seconds a tool waits for another holder (120).
  double lock_wait_seconds = 120.0;

 protected:
  virtual platform::Task<tools::SkillResult> operate(StealthBrowser& browser, Json params,
                                                     tools::SkillCall call) = 0;
  // execute()'s steps around one operation: the network right, the profile's
  // browser taken and given back, the guard's refusals reported.
  platform::Task<tools::SkillResult> with_browser(Json params, tools::SkillCall call,
                                                  std::function<platform::Task<tools::SkillResult>(StealthBrowser&)> op);
  // The start tool chooses the instance's mode when it is made.
  virtual bool wants_headless(const Json&) const { return false; }
};

#define CORVANE_STEALTH_TOOL(Class)                                                                         \
  class Class final : public LockedStealthSkill {                                                           \
   public:                                                                                                  \
    explicit Class(BrowserPool* pool);                                                                      \
                                                                                                            \
   protected:                                                                                               \
    platform::Task<tools::SkillResult> operate(StealthBrowser& browser, Json params,                        \
                                               tools::SkillCall call) override;                             \
  };

class StealthBrowserStartSkill final : public LockedStealthSkill {
 public:
  explicit StealthBrowserStartSkill(BrowserPool* pool, std::function<bool()> allow_system_profile = nullptr);

 protected:
  platform::Task<tools::SkillResult> operate(StealthBrowser& browser, Json params, tools::SkillCall call) override;
  bool wants_headless(const Json& params) const override;

 private:
  std::function<bool()> allow_system_profile_;
};

CORVANE_STEALTH_TOOL(StealthBrowserNavigateSkill)
CORVANE_STEALTH_TOOL(StealthBrowserClickSkill)
CORVANE_STEALTH_TOOL(StealthBrowserFillSkill)
CORVANE_STEALTH_TOOL(StealthBrowserTypeSkill)
CORVANE_STEALTH_TOOL(StealthBrowserPressKeySkill)
// The picture is written only where the calling agent may write: the path
// is judged before the browser is asked, and the picture is written through
// the folder that judgement opened.
class StealthBrowserScreenshotSkill final : public LockedStealthSkill {
 public:
  explicit StealthBrowserScreenshotSkill(BrowserPool* pool);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

 protected:
  platform::Task<tools::SkillResult> operate(StealthBrowser& browser, Json params, tools::SkillCall call) override;
};
CORVANE_STEALTH_TOOL(StealthBrowserEvalSkill)
CORVANE_STEALTH_TOOL(StealthBrowserGetContentSkill)
CORVANE_STEALTH_TOOL(StealthBrowserCookieSkill)
CORVANE_STEALTH_TOOL(StealthBrowserWaitManualSkill)
CORVANE_STEALTH_TOOL(StealthBrowserWaitSkill)

#undef CORVANE_STEALTH_TOOL

class StealthBrowserCloseSkill final : public StealthSkillBase {
 public:
  explicit StealthBrowserCloseSkill(BrowserPool* pool);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
  double lock_wait_seconds = 120.0;
};

class BrowserWaitStatusSkill final : public StealthSkillBase {
 public:
  explicit BrowserWaitStatusSkill(BrowserPool* pool);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

}  // namespace corvane::browser
