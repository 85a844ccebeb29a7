#pragma once
// A process-wide view of an object that an owner built. The owner (the
// application, a companion command, a test fixture) keeps the object and
// installs it for as long as it lives; code without a way to receive it reads
// the view. The view holds no reference of its own, so the object goes with
// its owner, never with the view.
//
// Installations nest: the newest one wins and removing it brings back the one
// before (a test's own object over the program's). Each installation removes
// only itself, whatever the order.

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::platform {

template <class T>
class ProcessView {
 public:
  class Installation {
   public:
    explicit Installation(std::shared_ptr<T> object) : object_(std::move(object)) {
      auto& s = slot();
      std::lock_guard lock(s.mu);
      s.stack.emplace_back(this, object_);
    }
    ~Installation() {
      auto& s = slot();
      std::lock_guard lock(s.mu);
      std::erase_if(s.stack, [this](const auto& entry) { return entry.first == this; });
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    T& object() const { return *object_; }
    const std::shared_ptr<T>& shared() const { return object_; }

   private:
    std::shared_ptr<T> object_;
  };

  // The newest installed object, or null when no owner installed one.
  static std::shared_ptr<T> get() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    for (auto it = s.stack.rbegin(); it != s.stack.rend(); ++it) {
      if (auto object = it->second.lock()) return object;
    }
    return nullptr;
  }

  // The newest installed object; throws std::logic_error naming `what` when
  // none is installed (a program that reaches it must build its owner).
  static std::shared_ptr<T> required(const char* what) {
    if (auto object = get()) return object;
    throw std::logic_error(std::string("no ") + what + " is installed in this process");
  }

 private:
  struct Slot {
    std::mutex mu;
    std::vector<std::pair<const Installation*, std::weak_ptr<T>>> stack;
  };
  static Slot& slot() {
    static Slot s;
    return s;
  }
};

}  // namespace corvane::platform
