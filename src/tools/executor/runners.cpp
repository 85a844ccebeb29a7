// The local runners: one child per run in its own process group, both pipes
// drained, a capped copy of each stream kept, the time limit measured on the
// engine's clock and enforced by killing the whole group.

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "data/command_records.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/random_id.hpp"
#include "platform/run_beside.hpp"
#include "platform/text.hpp"
#include "tools/executor/engine_internal.hpp"
#include "tools/executor/runner_detail.hpp"

namespace asio = boost::asio;

namespace corvane::tools {

namespace {

using namespace std::chrono_literals;

struct Watch {
  std::shared_ptr<ExecutionEngine::RunEntry> entry;
  std::mutex* mu = nullptr;  // the engine's runs lock
  bool done = false;
  bool timed_out = false;
  bool stopped = false;  // ended by a stop its child had not yet seen
};

// Caller holds the lock.
void kill_run(ExecutionEngine::RunEntry& e) {
  e.cancel_requested = true;
  if (e.pgid > 0 && !e.exited) platform::kill_process_group(e.pgid, SIGKILL);
}

// Sliced: waits in slices of min(limit, 3 s), looking for a pending stop
// before each; otherwise one wait of the whole limit.
platform::Task<void> watchdog(std::shared_ptr<Watch> w, platform::Clock& clock, std::chrono::seconds limit,
                              bool sliced) {
  auto remaining = std::chrono::duration_cast<platform::Duration>(limit);
  const auto slice = sliced ? std::min<platform::Duration>(remaining, 3s) : remaining;
  while (!w->done) {
    if (sliced) {
      std::lock_guard lock(*w->mu);
      if (w->entry->cancel_requested && !w->entry->killed) {
        w->stopped = true;
        kill_run(*w->entry);
        co_return;
      }
    }
    try {
      co_await clock.sleep_for(slice);
    } catch (const std::exception&) {
      co_return;  // the run ended first
    }
    if (w->done) co_return;
    remaining -= slice;
    if (remaining <= platform::Duration::zero()) {
      std::lock_guard lock(*w->mu);
      w->timed_out = true;
      kill_run(*w->entry);
      co_return;
    }
  }
}

// A run's record: written before its program starts, closed when it ends.
struct RunRecord {
  std::shared_ptr<data::CommandRecords> records;
  data::CommandRun run;
  std::int64_t id = 0;
};

platform::Task<void> record_start(std::shared_ptr<RunRecord> rec, platform::ProcessIdentity who) {
  rec->run.leader = std::move(who);
  auto add = [rec] { return rec->records->add(rec->run); };
  try {
    rec->id = co_await platform::offload(add);
  } catch (const std::exception& e) {
    // The command still runs: it ends with the service all the same.
    platform::get_logger("corvane.executor")->warn("Command not on record (process group {}): {}", rec->run.leader.pgid,
                                                   e.what());
  }
}

platform::Task<void> record_end(std::shared_ptr<RunRecord> rec) {
  if (rec->id == 0) co_return;
  auto finish = [rec] { rec->records->finish(rec->id); };
  try {
    co_await platform::offload(finish);
  } catch (const std::exception& e) {
    platform::get_logger("corvane.executor")->warn("Record of an ended command not closed: {}", e.what());
  }
}

platform::Task<void> run_marking_done(platform::ProcessOptions po, platform::ProcessResult& out, Watch& w) {
  try {
    out = co_await platform::run_process(std::move(po));
  } catch (...) {
    w.done = true;
    throw;
  }
  w.done = true;
}

}  // namespace

platform::Task<ChildOutcome> run_child_process(ExecutionEngine& engine, std::shared_ptr<ExecutionEngine::RunEntry> entry,
                                               std::mutex& runs_mu, platform::Clock& clock, const RunSpec& job,
                                               std::vector<std::string> argv, bool sliced, std::size_t output_cap) {
  auto w = std::make_shared<Watch>();
  w->entry = entry;
  w->mu = &runs_mu;

  platform::ProcessOptions po;
  po.argv = std::move(argv);
  po.env = job.env;
  po.cwd = job.work_dir;
  if (job.child_fds) {
    po.keep_fds = job.child_fds->keep;
    po.cwd_fd = job.child_fds->cwd;
  }
  po.output_cap = output_cap;
  po.on_start = [w](int pid) {
    std::lock_guard lock(*w->mu);
    w->entry->pgid = pid;
    // A stop that came before the child existed still ends it.
    if (w->entry->cancel_requested) {
      w->stopped = true;
      kill_run(*w->entry);
    }
  };

  if (const auto& records = engine.command_records()) {
    auto rec = std::make_shared<RunRecord>();
    rec->records = records;
    rec->run.rerun_key = job.rerun_key;
    rec->run.session_id = job.owner;
    rec->run.language = job.language;
    rec->run.command = job.code;
    rec->run.container = job.container;
    po.before_run = [rec](const platform::ProcessIdentity& who) { return record_start(rec, who); };
    po.after_end = [rec] { return record_end(rec); };
  }

  const auto start = clock.steady_now();
  ChildOutcome out;
  std::exception_ptr failure;
  try {
    // The watchdog belongs to this run: cancelled and awaited once the child has ended.
    auto body = run_marking_done(std::move(po), out.pr, *w);
    auto guard = watchdog(w, clock, std::chrono::seconds(std::max<std::int64_t>(job.timeout, 0)), sliced);
    co_await platform::run_beside(std::move(body), std::move(guard));
  } catch (...) {
    failure = std::current_exception();
  }
  bool killed = false;
  {
    std::lock_guard lock(runs_mu);
    entry->exited = true;
    killed = entry->killed;
  }
  if (failure) std::rethrow_exception(failure);
  out.elapsed = std::chrono::duration<double>(clock.steady_now() - start).count();
  out.timed_out = w->timed_out;
  out.stopped = w->stopped;
  out.killed = killed;
  co_return out;
}

ExecResult outcome_to_result(const ChildOutcome& o, const RunSpec& job) {
  ExecResult r;
  r.execution_time = o.elapsed;
  if (!o.pr.started) {
    r.error = o.pr.error;
    return r;
  }
  r.std_out = platform::text::sanitize_utf8(o.pr.out);
  r.std_err = platform::text::sanitize_utf8(o.pr.err);
  // Output beyond the kept copy was drained and counted, not kept.
  if (o.pr.out_total > o.pr.out.size()) r.metadata["stdout_total_bytes"] = o.pr.out_total;
  if (o.pr.err_total > o.pr.err.size()) r.metadata["stderr_total_bytes"] = o.pr.err_total;
  if (o.stopped) {
    r.std_err.clear();
    r.error = "Execution stopped by user";
    r.metadata["cancelled"] = true;
    return r;
  }
  if (o.timed_out) {
    r.error = "Execution timed out (" + std::to_string(job.timeout) + "s)";
    r.timed_out = true;
    r.timeout_limit = job.timeout;
    return r;
  }
  r.exit_code = o.pr.exit_code;
  r.success = o.pr.exit_code == 0;
  if (!r.success) r.error = r.std_err;
  return r;
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

platform::Task<ChildOutcome> ExecutionEngine::run_tracked(const RunSpec& job, std::vector<std::string> argv,
                                                          bool sliced) {
  auto entry = add_run(job);
  ChildOutcome o;
  std::exception_ptr failure;
  try {
    o = co_await run_child_process(*this, entry, runs_mu_, clock(), job, std::move(argv), sliced, settings_.output_cap);
  } catch (...) {
    failure = std::current_exception();
  }
  remove_run(job.exec_id);
  if (failure) std::rethrow_exception(failure);
  // The awaiting task was stopped: its child is gone, the stop goes on to the
  // caller. So when the service stopped meanwhile: the turn ends as stopped,
  // not with a result of a command cut short, and its work is taken up again.
  if (o.pr.cancelled || closed_) throw_cancelled();
  co_return o;
}

namespace {

// The script file of a Python run, made in the run's folder: through the
// folder's descriptor when the run holds one (a link put in the folder's
// place since leads nowhere), else by name. Its path as the run sees it, or
// the error's text.
struct ScriptFile {
  std::string path;
  std::string error;
  int dir = -1;         // the folder's descriptor; -1: by name
  std::string name;     // its name in that folder
};

ScriptFile make_script(const RunSpec& job, const std::string& content) {
  ScriptFile out;
  int fd = -1;
  if (job.child_fds && job.child_fds->cwd >= 0) {
    out.dir = job.child_fds->cwd;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      out.name = "corvane_exec_" + platform::random_hex(6) + ".py";
      fd = ::openat(out.dir, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    out.path = (job.work_dir / out.name).string();
  } else {
    std::string path_template = (job.work_dir / "corvane_exec_XXXXXX.py").string();
    std::vector<char> buf(path_template.begin(), path_template.end());
    buf.push_back('\0');
    fd = ::mkstemps(buf.data(), 3);
    out.path = fd >= 0 ? std::string(buf.data()) : path_template;
  }
  if (fd < 0) {
    const int err = errno;
    out.error = "Failed to create temporary file: [Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                (out.dir >= 0 ? (job.work_dir / "corvane_exec_XXXXXX.py").string() : out.path) + "'";
    return out;
  }
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

void remove_script(const ScriptFile& script) {
  if (script.dir >= 0) {
    ::unlinkat(script.dir, script.name.c_str(), 0);
  } else {
    ::unlink(script.path.c_str());
  }
}

}  // namespace

platform::Task<ExecResult> ExecutionEngine::run_python(const RunSpec& job, const std::vector<std::string>& wrapper) {
  const auto start = clock().steady_now();
  const ScriptFile script = make_script(job, "import sys; sys.stdout.reconfigure(encoding='utf-8')\n" + job.code);
  if (!script.error.empty()) {
    ExecResult r;
    r.error = script.error;
    r.execution_time = std::chrono::duration<double>(clock().steady_now() - start).count();
    co_return r;
  }
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {"python3", "-u", script.path});
  ExecResult r;
  std::exception_ptr failure;
  try {
    r = outcome_to_result(co_await run_tracked(job, std::move(argv), true), job);
  } catch (...) {
    failure = std::current_exception();
  }
  remove_script(script);
  if (failure) std::rethrow_exception(failure);
  co_return r;
}

platform::Task<ExecResult> ExecutionEngine::run_program(const RunSpec& job, std::vector<std::string> argv) {
  co_return outcome_to_result(co_await run_tracked(job, std::move(argv), false), job);
}

platform::Task<ExecResult> ExecutionEngine::run_shell(const RunSpec& job, const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  auto cmd = shell_command(job.language, job.code);
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  co_return outcome_to_result(co_await run_tracked(job, std::move(argv), false), job);
}

}  // namespace corvane::tools
