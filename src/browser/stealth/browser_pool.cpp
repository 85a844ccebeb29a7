/*
 * Shares browser instances between agents, one for each cache key, and decides when they are
 * closed. get_stealth_browser finds or makes an instance under the thread lock; the acquire
 * functions then wait for that instance's own usage lock. The tables for instance, last-use stamp
 * and pool order change together under mu_. Idle clean-up and closing by profile take entries out
 * under mu_ and tear the browsers down after releasing it. Browsers left from an earlier run are
 * found and ended through the records on disk.
 */
#include "browser/stealth/browser_pool.hpp"

#include <algorithm>

#include "desktop/display_manager.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"

namespace corvane::browser {

namespace {

std::shared_ptr<spdlog::logger> pool_log() { return platform::get_logger("corvane.skills.browser_stealth"); }

}  // namespace

BrowserPool::BrowserPool(std::shared_ptr<StealthHost> host, StealthSettings settings)
    : host_(host ? std::move(host) : std::make_shared<DesktopStealthHost>()), settings_(settings) {}

BrowserPool::~BrowserPool() = default;

platform::Clock& BrowserPool::clock() const { return host_->clock(); }

// Seconds on the host's clock. The value is compared with the last-use stamps and with the usage
// lock's acquired_at, so these must stay on one clock.
double BrowserPool::now_epoch() const {
  return std::chrono::duration<double>(clock().now().time_since_epoch()).count();
}

// The lock is held from lookup to insertion, so two callers cannot make two instances for one key.
// Profile "work" has the key "work", or "__system__:work" for the system profile. headless matters
// only when an instance is made; a pooled one is returned whatever was asked.
std::shared_ptr<StealthBrowser> BrowserPool::get_stealth_browser(const std::string& profile_name, bool headless,
                                                                 bool use_system_profile) {
  const std::string key = use_system_profile ? kSystemProfilePrefix + profile_name : profile_name;
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = instances_.find(key); it != instances_.end()) {
    auto b = it->second;
    // A never-started (or starting) instance is handed out as it is, so that
    // its usage lock serialises every caller of the key.
    if (!b->started() || b->ensure_page()) {
      last_used_[key] = now_epoch();
      return b;
    }
    pool_log()->info("Browser instance dropped (profile={})", key);
    close_instance(*b);
    remove_key(key);
  }
  auto b = std::make_shared<StealthBrowser>(profile_name, headless, std::nullopt, use_system_profile, host_, settings_);
  // Lets the instance see whether another pooled instance is started (its
  // close stops the standalone display only after the last one).
  b->set_others_started([this](const StealthBrowser& self) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [key, other] : instances_)
      if (other.get() != &self && other->started()) return true;
    return false;
  });
  instances_[key] = b;
  order_.push_back(key);
  last_used_[key] = now_epoch();
  return b;
}

// The caller holds mu_. A key leaves the three tables together, because loops over order_ use
// instances_.at, which throws on a missing key. key must not refer into order_, whose elements
// shift during the removal, so the removing loops walk a copy.
void BrowserPool::remove_key(const std::string& key) {
  instances_.erase(key);
  last_used_.erase(key);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
}

// A failed teardown is logged and swallowed, so that a loop closing several browsers goes on to
// the next.
void BrowserPool::close_instance(StealthBrowser& browser) {
  try {
    browser.teardown();
  } catch (const std::exception& e) {
    pool_log()->warn("Closing browser {} failed: {}", browser.profile_name, e.what());
  }
}

platform::Task<std::shared_ptr<StealthBrowser>> BrowserPool::acquire_browser(std::string profile_name,
                                                                             std::string agent_path, double timeout) {
  auto b = get_stealth_browser(profile_name);
  // b keeps the instance alive during the wait, even if the pool drops its entry meanwhile.
  if (!co_await b->acquire(agent_path, timeout)) co_return nullptr;
  co_return b;
}

platform::Task<void> BrowserPool::release_browser(std::shared_ptr<StealthBrowser> browser, std::string agent_path) {
  if (browser) browser->release(agent_path);
  co_return;
}

std::string BrowserPool::occupied_error(const std::string& profile_name, const StealthBrowser& browser) {
  const auto& lock = browser.usage_lock();
  std::string holder = lock.holder() && !lock.holder()->empty() ? *lock.holder() : "Unknown";
  std::string text = "The browser (profile=" + profile_name + ") is in use by " + holder;
  if (lock.acquired_at() > 0) {
    // Whole seconds, cut off: a lock taken at 1000.0 and asked about at 1042.7 gives 42.
    const long long held = static_cast<long long>(now_epoch() - lock.acquired_at());
    text += ", for " + std::to_string(held) + " seconds";
  }
  text += ". Please try again later, or use the browser-wait-status tool to see the browser's status.";
  return text;
}

platform::Task<std::pair<std::shared_ptr<StealthBrowser>, std::string>> BrowserPool::acquire_browser_or_fail(
    std::string profile_name, std::string agent_path, double timeout, bool headless) {
  std::shared_ptr<StealthBrowser> b;
  std::string error;
  try {
    b = get_stealth_browser(profile_name, headless, false);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!b) co_return std::make_pair(nullptr, "Cannot create a browser (profile=" + profile_name + ")");
  if (co_await b->acquire(agent_path, timeout)) co_return std::make_pair(b, std::string());
  // Built after the wait failed, so it names whoever holds the usage lock by then, or Unknown when
  // no holder is set.
  co_return std::make_pair(nullptr, occupied_error(profile_name, *b));
}

Json BrowserPool::get_all_browser_lock_status() {
  std::lock_guard<std::mutex> lk(mu_);
  Json out = Json::array();
  for (const auto& key : order_) {
    const auto& b = instances_.at(key);
    Json rec = b->get_lock_info();
    rec["cache_key"] = key;
    out.push_back(std::move(rec));
  }
  return out;
}

int BrowserPool::cleanup_idle_browsers(double max_idle_seconds) {
  const double limit = max_idle_seconds > 0 ? max_idle_seconds : kBrowserIdleLimitSeconds;
  std::vector<std::pair<std::string, std::shared_ptr<StealthBrowser>>> closing;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const double now = now_epoch();
    for (const auto& key : std::vector<std::string>(order_)) {
      auto it = last_used_.find(key);
      // Idle time counts from the last hand-out, as releasing does not renew the stamp. With the
      // 1800 s limit, a stamp of 1000 survives at 2800 and is past the limit at 2801.
      if (it == last_used_.end() || !(now - it->second > limit)) continue;
      auto b = instances_.at(key);
      if (b->is_busy()) continue;  // an agent is working with it right now
      closing.emplace_back(key, b);
      remove_key(key);
    }
  }
  std::string keys;
  // The pointers in closing keep the instances alive after their entries are gone. mu_ is free
  // here, so a slow close does not block the pool.
  for (auto& [key, b] : closing) {
    close_instance(*b);
    keys += (keys.empty() ? "" : ", ") + key;
  }
  if (!closing.empty()) pool_log()->info("Idle browser clean-up: closing {} instance(s): {}", closing.size(), keys);
  return static_cast<int>(closing.size());
}

// Unlike idle clean-up, this does not ask whether an agent is working with the instance.
void BrowserPool::close_stealth_browser(const std::string& profile_name) {
  std::vector<std::shared_ptr<StealthBrowser>> closing;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& key : std::vector<std::string>(order_)) {
      if (!profile_name.empty() && key != profile_name && key != kSystemProfilePrefix + profile_name) continue;
      closing.push_back(instances_.at(key));
      remove_key(key);
    }
  }
  for (auto& b : closing) close_instance(*b);
  // Asks about the whole pool, after the entries were taken out. The call locks mu_ itself, so it
  // must stay outside the scope above.
  if (!uses_remote_desktop()) {
    host_->stop_xvfb();
  }
}

void BrowserPool::leave_all() {
  // Collects the pointers so that the instances end after mu_ is released. One that is also held
  // elsewhere lives on until that pointer goes.
  std::vector<std::shared_ptr<StealthBrowser>> leaving;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& key : order_) leaving.push_back(instances_.at(key));
    instances_.clear();
    last_used_.clear();
    order_.clear();
  }
  leaving.clear();  // each instance's connection and proxy end with it; its browser keeps running
}

platform::Task<void> BrowserPool::close_stealth_browser_async(std::string profile_name) {
  co_await platform::offload([&] { close_stealth_browser(profile_name); });
}

std::vector<std::pair<std::string, BrowserRecord>> BrowserPool::adopted_browsers(const std::string& profile_name) {
  StealthBrowser probe(profile_name, true, std::nullopt, false, host_, settings_);
  const BrowserRecords records = probe.records();
  const std::filesystem::path root = host_->profiles().root();
  std::vector<std::pair<std::string, BrowserRecord>> out;
  for (auto& r : records.running()) {
    // A profile's folder lies right below the profiles' root; any other
    // recorded folder (a custom or the system one) is no profile's.
    const std::filesystem::path folder(r.folder);
    // Both sides go through record_folder_key, so a symlinked root still matches. With root
    // /data/profiles, /data/profiles/work gives "work", while /data/profiles/work/sub is skipped.
    if (record_folder_key(folder.parent_path().string()) != record_folder_key(root.string())) continue;
    const std::string name = folder.filename().string();
    if (!profile_name.empty() && name != profile_name) continue;
    bool held = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& [key, b] : instances_)
        if (b->started() && b->browser_stamp_ && *b->browser_stamp_ == r.process) held = true;
    }
    if (!held) out.emplace_back(name, std::move(r));
  }
  return out;
}

void BrowserPool::end_adopted(const std::vector<std::pair<std::string, BrowserRecord>>& browsers) {
  for (const auto& [name, record] : browsers) {
    StealthBrowser probe(name, true, std::nullopt, false, host_, settings_);
    // The record is read again because time has passed since the listing. A browser started since
    // then on the same folder has another stamp and is left alone.
    auto current = probe.records().find(record.folder);
    if (current && current->process == record.process) probe.end_recorded(*current);
  }
}

std::vector<std::pair<std::string, std::shared_ptr<StealthBrowser>>> BrowserPool::instances(
    const std::string& profile_name) {
  std::lock_guard<std::mutex> lk(mu_);
  // Copies of the pointers are returned, so callers can use the instances after mu_ is released.
  std::vector<std::pair<std::string, std::shared_ptr<StealthBrowser>>> out;
  for (const auto& key : order_)
    if (profile_name.empty() || key == profile_name || key == kSystemProfilePrefix + profile_name)
      out.emplace_back(key, instances_.at(key));
  return out;
}

bool BrowserPool::contains(const std::string& cache_key) {
  std::lock_guard<std::mutex> lk(mu_);
  return instances_.count(cache_key) > 0;
}

bool BrowserPool::uses_remote_desktop(const std::string& profile_name) {
  for (const auto& [key, b] : instances(profile_name))
    if (b->vnc_used()) return true;
  return false;
}

std::shared_ptr<BrowserPool> get_browser_pool() { return platform::ProcessView<BrowserPool>::required("browser pool"); }

}  // namespace corvane::browser
