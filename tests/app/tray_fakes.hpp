// A tray facility that records what the tray shows, for the tray tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/tray.hpp"

namespace corvane::app::testing_fakes {

// Stands in for a desktop tray: FakeFacility builds a FakeIcon, and the icon keeps the menu, notes
// and stop flag it is given so that a test can read them back. run() blocks its thread until
// stop() is called, while the test thread waits in wait_running() or reads through the locked
// getters. One mutex guards the icon's state and one condition variable serves both waits, so both
// changes use notify_all.
class FakeIcon : public TrayIcon {
 public:
  explicit FakeIcon(std::vector<TrayMenuItem> menu) : menu_(std::move(menu)) {}
  void run() override {
    std::unique_lock lock(mu_);
    running_ = true;
    cv_.notify_all();
    // If stop() came first this returns at once without releasing the lock, so wait_running()
    // would miss that run and time out.
    cv_.wait(lock, [&] { return stopped_; });
    running_ = false;
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void notify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(title, message);
  }
  void update_menu(std::vector<TrayMenuItem> menu) override {
    std::lock_guard lock(mu_);
    menu_ = std::move(menu);
    ++menu_updates_;
  }
  bool wait_running() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return running_; });
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  int menu_updates() {
    std::lock_guard lock(mu_);
    return menu_updates_;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false, stopped_ = false;
  std::vector<TrayMenuItem> menu_;
  std::vector<std::pair<std::string, std::string>> notes_;
  int menu_updates_ = 0;
};

class FakeFacility : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create(const std::string& name, const IconImage& image, const std::string& title,
                                   std::vector<TrayMenuItem> menu) override {
    this->name = name;
    this->title = title;
    this->image_pixel = image.at(32, 4);
    auto icon = std::make_unique<FakeIcon>(std::move(menu));
    last = icon.get();
    return icon;
  }
  std::string name, title;
  Rgba image_pixel;
  // Not owned: the caller of create() holds the icon, so this is valid only while that caller
  // keeps it.
  FakeIcon* last = nullptr;
};

}  // namespace corvane::app::testing_fakes
