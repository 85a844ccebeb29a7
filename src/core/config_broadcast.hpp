// Lets a configuration reload or an update happen while agents run tasks:
// registered tasks call check_and_wait once per loop iteration and pause there
// while a reload is in progress, until it completes or their wait limit passes.
// Everything runs on the event loop; the waits go through the given Clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::core {

enum class ReloadType { Config, Code, Dependency, Full };

// "config", "code", "dependency", "full".
std::string_view reload_type_name(ReloadType type);

struct TaskCheckpoint {
  std::string task_id;
  std::string agent_name;
  std::int64_t iteration = 0;
  std::string paused_at;
  std::string resumed_at;
  std::int64_t reload_version = 0;
  Json metadata = Json::object();
};

// Outcome of ConfigBroadcaster::check_and_wait().
struct ReloadWait {
  bool reloaded = false;
  std::string type_name;  // the reload waited out, when reloaded
  bool operator==(const ReloadWait&) const = default;
};

class ConfigBroadcaster {
 public:
  using ReloadCallback = std::function<void(ReloadType)>;
  using CallbackId = std::size_t;

  // Waits and time stamps go through `clock` (the real clock by default).
  ConfigBroadcaster();
  explicit ConfigBroadcaster(platform::Clock& clock);
  ~ConfigBroadcaster();
  ConfigBroadcaster(const ConfigBroadcaster&) = delete;
  ConfigBroadcaster& operator=(const ConfigBroadcaster&) = delete;

  void register_task(const std::string& task_id, const std::string& agent_name = "");
  void unregister_task(const std::string& task_id);

  // The pause point: {true, type} after waiting out a completed reload,
  // {false, ""} when nothing was pending, the task is unknown or the wait timed out.
  platform::Task<ReloadWait> check_and_wait(std::string task_id);

  // Starts a reload; the number of active tasks told to pause (0 when refused).
  platform::Task<int> request_reload(ReloadType type = ReloadType::Config);
  // The same, but nullopt when another reload is still running: then nothing
  // was started, and the caller must neither reload nor complete_reload.
  platform::Task<std::optional<int>> begin_reload(ReloadType type = ReloadType::Config);
  // Ends the reload and wakes paused tasks.
  platform::Task<void> complete_reload();

  CallbackId on_reload(ReloadCallback callback);
  void remove_reload_callback(CallbackId id);

  Json get_stats() const;
  void force_reset();

  std::int64_t reload_version() const;
  bool is_reloading() const;
  std::size_t active_task_count() const;
  // The checkpoint of a registered task, or nullptr.
  const TaskCheckpoint* checkpoint(const std::string& task_id) const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace corvane::core
