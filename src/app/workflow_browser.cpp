/*
 * Turns a pooled browser into the page that workflow steps work on. The opener's coroutine
 * acquires the browser under a holder name, wraps it in a page, starts it and navigates, and
 * throws the reported reason if one of these fails. The page then runs its scripts on the
 * browser's current tab until it is closed or destroyed, which gives the browser back under that
 * same holder name.
 */
#include "app/workflow_browser.hpp"

#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/chromium_controller.hpp"
#include "browser/stealth/page_scripts.hpp"
#include "browser/stealth/stealth_browser.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "workflow/workflow_engine.hpp"

namespace corvane::app {
namespace {

class PooledWorkflowPage final : public workflow::WorkflowPage {
 public:
  // `agent` must be the exact holder name the browser was acquired with, since close() releases
  // under it.
  PooledWorkflowPage(std::shared_ptr<browser::StealthBrowser> b, std::string agent)
      : browser_(std::move(b)), agent_(std::move(agent)) {}
  ~PooledWorkflowPage() override { close(); }

  // The locator goes into the script as a JavaScript literal, so quotes in it cannot end the
  // string. "css:.item" is queried as ".item". The single-element fallback runs only when
  // querySelectorAll throws on the syntax; a valid selector without matches gives an empty list.
  std::vector<workflow::PageElement> find_all(const std::string& locator) override {
    auto tab = tab_or_throw();
    // CSS selectors match every element; other locator forms find the first.
    std::string script = "(() => { const sel = " + browser::page_scripts::js_literal(Json(locator)) +
                         "; let els = []; try { els = Array.from(document.querySelectorAll(sel.startsWith('css:') ? "
                         "sel.slice(4) : sel)); } catch (e) { const f = (" +
                         browser::page_scripts::locator_engine() +
                         ")(sel); if (f) els = [f]; } return els.map(e => ({text: (e.innerText || e.textContent || "
                         "'').trim(), attributes: Object.fromEntries(Array.from(e.attributes || []).map(a => [a.name, "
                         "a.value]))})); })()";
    Json found = tab->run_js(script);
    std::vector<workflow::PageElement> out;
    if (found.is_array())
      for (const auto& e : found)
        out.push_back({platform::json::text_of(e, "text", ""), e.value("attributes", Json::object())});
    return out;
  }
  std::string screenshot_png() override { return tab_or_throw()->screenshot_png(true); }
  Json evaluate(const std::string& script) override { return tab_or_throw()->run_js(script); }
  // Releasing is a plain unlock on the loop thread, done here and now.
  void close() override {
    // The member is emptied before the release, so a second close, or the destructor after an
    // explicit close, returns here instead of releasing twice.
    if (!browser_) return;
    auto b = std::move(browser_);
    browser_.reset();
    b->release(agent_);
  }

 private:
  // The tab is looked up again for each operation instead of being kept, and any step after
  // close() throws.
  std::shared_ptr<browser::ChromiumTab> tab_or_throw() {
    if (!browser_) throw std::runtime_error("the run's browser was released");
    auto tab = browser_->page();
    if (!tab) throw std::runtime_error("Current browser object type does not support extraction");
    return tab;
  }
  std::shared_ptr<browser::StealthBrowser> browser_;
  std::string agent_;
};

// The strings are taken by value because the coroutine frame must own them across its suspensions;
// the pool is a bare pointer and must outlive the run of this coroutine.
platform::Task<std::shared_ptr<workflow::WorkflowPage>> open_pooled(browser::BrowserPool* pool, std::string url,
                                                                    std::string profile, std::string agent) {
  if (profile.empty()) profile = "default";
  // Agent "a/b" holds the browser as "workflow:a/b", which differs from a holder using the bare
  // agent name.
  std::string holder = "workflow:" + agent;
  auto got = co_await pool->acquire_browser_or_fail(profile, holder);
  std::shared_ptr<browser::StealthBrowser> b = got.first;
  if (!b) throw std::runtime_error(got.second);
  // The page exists before the start and the navigation, so when either one throws, its destructor
  // releases the browser.
  auto page = std::make_shared<PooledWorkflowPage>(b, holder);
  // The steps read, capture and script the DevTools tab: without a display
  // that is headless Chromium, never the remote desktop's Firefox.
  tools::SkillResult started = co_await b->start_for_steps();
  if (!started.success) throw std::runtime_error(started.error.empty() ? started.message : started.error);
  tools::SkillResult nav = co_await b->navigate(url);
  if (!nav.success) throw std::runtime_error(nav.error.empty() ? nav.message : nav.error);
  co_return page;
}

}  // namespace

workflow::BrowserOpener workflow_browser_opener(browser::BrowserPool& pool) {
  return [pool = &pool](std::string url, std::string profile, std::string agent) {
    return open_pooled(pool, std::move(url), std::move(profile), std::move(agent));
  };
}

}  // namespace corvane::app
