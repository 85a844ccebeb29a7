#pragma once
// Asynchronous job runner on the event loop: priority order, a fixed number of
// workers, a time limit per attempt, retries, cancellation, drain mode and
// event callbacks. Everything here belongs to the loop thread; only the body
// of a blocking job runs on the worker pool.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
class AsyncEvent;
}  // namespace corvane::platform

namespace corvane::data {

// Raised by TaskQueue::drain when jobs are still running after its limit.
class DrainTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace TaskStatus {
inline constexpr const char* PENDING = "pending";
inline constexpr const char* RUNNING = "running";
inline constexpr const char* SUCCESS = "success";
inline constexpr const char* FAILED = "failed";
inline constexpr const char* TIMEOUT = "timeout";
inline constexpr const char* CANCELLED = "cancelled";
bool is_final(const std::string& status);
}  // namespace TaskStatus

// The work of a job: an asynchronous operation run on the loop, or a blocking
// function run on the worker pool. Both receive the job's positional and named
// arguments.
struct JobFunction {
  using Async = std::function<platform::Task<Json>(const Json& args, const Json& kwargs)>;
  using Blocking = std::function<Json(const Json& args, const Json& kwargs)>;

  std::variant<std::monostate, Async, Blocking> fn;
  std::string name;  // the function's own name; a job without a name takes it

  static JobFunction async(Async f, std::string name = {});
  static JobFunction blocking(Blocking f, std::string name = {});
};

struct TaskItem;
using TaskPtr = std::shared_ptr<TaskItem>;
using EventCallback = std::function<void(const TaskPtr& task, const std::string& event)>;
using CompletionCallback = std::function<void(const TaskPtr& task)>;

struct TaskItem {
  TaskItem();
  ~TaskItem();
  TaskItem(const TaskItem&) = delete;
  TaskItem& operator=(const TaskItem&) = delete;

  std::string id;
  std::string name;
  std::string description;
  JobFunction func;
  Json args = Json::array();
  Json kwargs = Json::object();
  int priority = 5;
  std::string status = TaskStatus::PENDING;
  Json result;  // null until an attempt succeeds
  std::string error;
  std::string created_at;
  std::string started_at;
  std::string finished_at;
  int timeout = 300;  // seconds per attempt
  int retry_count = 0;
  int max_retries = 2;
  Json metadata = Json::object();
  CompletionCallback callback;  // called once the job reaches a final state

  // Set once when the job ends (final state, or abandoned by stop).
  platform::AsyncEvent& completion();

  Json to_dict() const;

 private:
  std::unique_ptr<platform::AsyncEvent> completion_;
};

struct SubmitOptions {
  std::string name{};
  std::string description{};
  Json args = Json::array();
  Json kwargs = Json::object();
  int priority = 5;
  int timeout = 0;      // 0: the queue's default
  int max_retries = 0;  // 0: the queue's default
  CompletionCallback callback{};
  Json metadata = Json::object();
};

class TaskQueue {
 public:
  using CallbackId = std::uint64_t;

  // A null clock means the system clock; the clock times attempts, drains and waits.
  explicit TaskQueue(int max_workers = 3, int default_timeout = 300, int default_retries = 2,
                     platform::Clock* clock = nullptr);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Starts the workers; no effect when already running.
  void start();
  bool running() const;
  bool draining() const;
  // Refuses new jobs and waits until none is running; DrainTimeoutError after `timeout` s.
  platform::Task<void> drain(double timeout = 60.0);
  void resume();
  // Cancels pending jobs and ends the workers. With `wait` it also waits for
  // them and for every attempt still running, including a blocking one that
  // ran out of time (its function cannot be interrupted, so the wait lasts
  // until it returns). The destructor does the same off the loop thread.
  platform::Task<void> stop(bool wait = true);

  // Queues a job, or returns it already "cancelled" in drain mode.
  TaskPtr submit(JobFunction func, SubmitOptions options = {});
  TaskPtr get_task(const std::string& task_id) const;
  bool cancel_task(const std::string& task_id);
  // Waits for the job's end (at most `timeout` s when given); null for an unknown id.
  platform::Task<TaskPtr> wait_for_task(std::string task_id, std::optional<double> timeout = std::nullopt);
  std::vector<Json> get_all_tasks() const;
  Json get_stats() const;
  void cleanup_session_tasks(const std::string& session_id);

  CallbackId on_event(EventCallback callback);
  void remove_event_callback(CallbackId id);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::data
