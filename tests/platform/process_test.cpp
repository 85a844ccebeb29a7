/*
 * Runs real shell commands and checks what the parent learns about them and what is left in the
 * process table afterwards. Two ways of running a child are covered: a coroutine that collects
 * output and returns one result, and a child object that is polled, waited for and signalled while
 * a reader delivers its lines. Scripts usually print the pid of a background process first, and
 * /proc then tells whether that process outlived a time-out, a cancellation or the end of its
 * parent. Each child leads its own process group, so its pid doubles as the group id in many
 * checks. The last tests look up programs on a path and replace real commands with scripted
 * answers.
 */
#include "platform/process.hpp"

#include "platform/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// True while `pid` exists and is not a zombie. A killed grandchild is
// re-parented to init, which on some hosts never reaps it; what matters is
// that it no longer runs.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one that ends it. In "42 (a) b) S 1" the state is the S two characters after that one.
  auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  char state = line[paren + 2];
  return state != 'Z' && state != 'X';
}

// With WNOHANG, waitpid fails with ECHILD only when the pid is no child still to be waited for. It
// returns 0 for a running child, and for a zombie it returns the pid and reaps it. The answer
// means something only for a pid that was our child, as any foreign pid gives true as well.
bool reaped(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The grandchild's pid, printed first by the shell scripts below.
int first_line_pid(const std::string& out) { return std::atoi(out.substr(0, out.find('\n')).c_str()); }

// A folder that lives as long as the object and is deleted with all its contents at the end of the
// scope, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-process-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
    // writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole script is one argument after -c, so the shell parses it and no quoting is needed here.
ProcessOptions shell(std::string command) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", std::move(command)};
  return o;
}

TEST(RunProcess, ReportsExitCodeAndBothStreams) {
  auto r = run_until_complete(run_process(shell("printf out; printf err >&2; exit 3")));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.err_total, 3u);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // The error text is for runs that could not be started; a program that ran and returned 3 leaves
  // it empty.
  EXPECT_TRUE(r.error.empty());
}

TEST(RunProcess, TimeOutStopsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    // Picks the expected signal and the length of the grace period below.
    bool ignores_term;
  };
  // In the first script exec replaces the shell, so $$ is the pid of the sleep itself; in the
  // others $! names the background sleep. An ignored signal stays ignored across fork and exec, so
  // after the trap the sleeps ignore SIGTERM too and only SIGKILL ends them.
  const Case cases[] = {
      {"plain sleep", "echo $$; exec sleep 60", false},
      {"grandchild", "sleep 60 & echo $!; sleep 60", false},
      {"ignores SIGTERM", "trap '' TERM; sleep 60 & echo $!; sleep 60", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pgid = 0;
    auto opts = shell(c.script);
    // Generous times: on a loaded machine the shell may need a while to start and to die on
    // SIGTERM; only the case that ignores SIGTERM waits out its (short) grace.
    opts.timeout = 1s;
    opts.kill_grace = c.ignores_term ? 300ms : 10s;
    opts.on_start = [&pgid](int pid) { pgid = pid; };
    auto r = run_until_complete(run_process(opts));
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.term_signal, c.ignores_term ? SIGKILL : SIGTERM);
    // Death by a signal is reported as the negative signal number: -15 for SIGTERM, -9 for
    // SIGKILL.
    EXPECT_EQ(r.exit_code, -r.term_signal);
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(reaped(pgid));  // no zombie of ours left
    // The pid was printed before the time-out, so this also shows that output gathered up to the
    // kill is kept.
    int descendant = first_line_pid(r.out);
    ASSERT_GT(descendant, 0) << r.out;
    EXPECT_FALSE(running(descendant));
  }
}

TEST(RunProcess, CancellingTheCallerKillsTheGroup) {
  int pgid = 0;
  ProcessResult result;
  auto opts = shell("sleep 60 & echo $!; sleep 60");
  opts.on_start = [&pgid](int pid) { pgid = pid; };
  // The lambda captures nothing and takes its data as parameters. Parameters are copied into the
  // coroutine frame, while captures would stay in the temporary lambda, which is gone after this
  // statement. The result is taken by reference and must outlive the task, which the join below
  // sees to.
  auto handle = spawn_cancellable("child", [](ProcessOptions opts, ProcessResult& out) -> Task<void> {
    out = co_await run_process(std::move(opts));
  }(opts, result));
  run_until_complete(sleep_for(200ms));  // the shell has forked its sleeper by now
  ASSERT_GT(pgid, 0);
  handle.cancel();
  // cancel() only asks for the end. The result may be read once the join has returned, as the task
  // then has killed the group and filled it in.
  run_until_complete(handle.join());
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(reaped(pgid));
  int grandchild = first_line_pid(result.out);
  ASSERT_GT(grandchild, 0) << result.out;
  EXPECT_FALSE(running(grandchild));
}

TEST(RunProcess, CapsKeptOutputButDrainsAndCountsAll) {
  auto opts = shell("head -c 3000000 /dev/zero; head -c 500000 /dev/zero >&2");
  opts.output_cap = 1000;
  opts.timeout = 20s;  // a child blocked on a full pipe would hit this
  auto r = run_until_complete(run_process(opts));
  EXPECT_EQ(r.exit_code, 0);
  // head writes 3,000,000 bytes, far more than a pipe holds. If reading stopped at the cap of
  // 1000, head would block and the run would end by time-out.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), 1000u);
  // The total counts the bytes read, not those kept: 1000 are in the string, 3,000,000 in the
  // count.
  EXPECT_EQ(r.out_total, 3000000u);
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_EQ(r.err_total, 500000u);
}

TEST(RunProcess, UsesExactlyTheGivenEnvironment) {
  ::setenv("CORVANE_PROCESS_TEST_MARK", "inherited", 1);
  ProcessOptions opts;
  opts.argv = {"/usr/bin/env"};
  opts.env = {{"FOO", "bar"}, {"EMPTY", ""}};
  auto r = run_until_complete(run_process(opts));
  // Nothing but the two given variables shows up, and an empty value is passed on rather than
  // dropped. They come out sorted by name, not in the order written above.
  EXPECT_EQ(r.out, "EMPTY=\nFOO=bar\n");

  opts.inherit_env = true;
  opts.env = {{"FOO", "bar"}, {"CORVANE_PROCESS_TEST_MARK", "overridden"}};
  r = run_until_complete(run_process(opts));
  EXPECT_NE(r.out.find("FOO=bar\n"), std::string::npos);
  EXPECT_NE(r.out.find("CORVANE_PROCESS_TEST_MARK=overridden\n"), std::string::npos);
  // The inherited value must be replaced, not joined by a second entry of the same name, since
  // which of two entries a program sees depends on how it looks them up.
  EXPECT_EQ(r.out.find("=inherited"), std::string::npos);
}

TEST(RunProcess, ProgramsAreFoundOnTheChildsPath) {
  TempDir dir;
  auto tool = dir.path() / "corvane-test-tool";
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing, so the script must be closed before it is run.
  std::ofstream(tool) << "#!/bin/sh\necho from-tool\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  ProcessOptions opts;
  opts.argv = {"corvane-test-tool"};
  // The tool's folder is not on this process's own PATH, so it is found only if the search uses
  // the child's.
  opts.env = {{"PATH", dir.path().string()}};
  auto r = run_until_complete(run_process(opts));
  EXPECT_EQ(r.out, "from-tool\n");
}

TEST(RunProcess, RunsInTheGivenFolder) {
  TempDir dir;
  ProcessOptions opts;
  opts.argv = {"/bin/pwd", "-P"};
  opts.cwd = dir.path();
  auto r = run_until_complete(run_process(opts));
  // pwd -P prints the path with symbolic links resolved, so the expected side is made canonical
  // too; the temporary folder may lie behind a link.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

// A child started in a folder by its descriptor starts in the folder that
// was opened, though its name leads elsewhere by now; the descriptors it is
// handed stay open in it at their numbers, and no other one does.
TEST(RunProcess, StartsInAnOpenedFolderAndKeepsOnlyTheDescriptorsHandedToIt) {
  TempDir dir;
  const auto real = dir.path() / "real";
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(elsewhere);
  { std::ofstream(real / "mark") << "the opened folder"; }
  // The descriptor stands for the folder itself, so it keeps pointing there when the name is moved
  // away below.
  const int folder = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The name now leads to another folder.
  std::filesystem::rename(real, dir.path() / "moved");
  // The folder now behind the name has no "mark" file, so a child started by name would fail at
  // cat.
  std::filesystem::create_directory_symlink(elsewhere, real);
  // Takes the lowest free number from 20 up, clear of the standard streams. The copy is marked
  // close-on-exec, so it reaches the program only if run_process clears that mark in the child.
  const int handed = ::fcntl(folder, F_DUPFD_CLOEXEC, 20);
  const int not_handed = ::open("/dev/null", O_RDONLY);  // inheritable, yet closed in the child
  ASSERT_GE(handed, 20);
  ASSERT_GE(not_handed, 0);

  // The trailing slash makes ls open the folder behind the descriptor, so this part succeeds only
  // if the number is open in the child and still leads to a folder.
  ProcessOptions opts = shell("cat mark; echo; ls /proc/self/fd/" + std::to_string(handed) + "/ && echo handed-open; "
                              "[ -e /proc/self/fd/" + std::to_string(not_handed) + " ] || echo other-closed");
  // The path and the descriptor now disagree, and the descriptor has to win.
  opts.cwd = real;
  opts.cwd_fd = folder;
  opts.keep_fds = {handed};
  auto r = run_until_complete(run_process(opts));
  EXPECT_TRUE(r.ok()) << r.err << r.error;
  EXPECT_NE(r.out.find("the opened folder"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("handed-open"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("other-closed"), std::string::npos) << r.out;
  // Still open here, for the next child.
  EXPECT_GE(::fcntl(handed, F_GETFD), 0);

  // A descriptor below 3 or closed is not handed on: the child never starts.
  ProcessOptions bad = shell("true");
  // Number 1 is the child's standard output, which is set up for capture, so it cannot also be
  // handed on as an extra descriptor.
  bad.keep_fds = {1};
  EXPECT_FALSE(run_until_complete(run_process(bad)).started);
  ::close(handed);
  ::close(not_handed);
  ::close(folder);
}

TEST(RunProcess, StartFailuresReadLikeOsErrors) {
  ProcessOptions missing;
  missing.argv = {"corvane-no-such-program"};
  auto r = run_until_complete(run_process(missing));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error, "[Errno 2] No such file or directory: 'corvane-no-such-program'");

  ProcessOptions bad_dir;
  bad_dir.argv = {"/bin/true"};
  bad_dir.cwd = "/nonexistent/corvane-dir";
  r = run_until_complete(run_process(bad_dir));
  EXPECT_FALSE(r.started);
  // The program exists, so the message names the folder: the path in the error tells which of the
  // two was missing.
  EXPECT_EQ(r.error, "[Errno 2] No such file or directory: '/nonexistent/corvane-dir'");

  // An empty argv names no program; it comes back as a start failure with a text, not as a crash.
  r = run_until_complete(run_process(ProcessOptions{}));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
}

TEST(RunProcess, FeedsStdinAndSurvivesAChildThatIgnoresIt) {
  auto cat = shell("cat");
  cat.stdin_data = "line one\nline two\n";
  EXPECT_EQ(run_until_complete(run_process(cat)).out, "line one\nline two\n");

  auto ignores = shell("exit 0");
  // 4 << 20 is 4 MiB. The child exits without reading, so the write breaks off partway. That must
  // neither end this process by SIGPIPE nor turn the child's clean exit into a failure.
  ignores.stdin_data.assign(4 << 20, 'x');  // far more than a pipe holds
  auto r = run_until_complete(run_process(ignores));
  EXPECT_TRUE(r.ok());

  auto no_input = shell("cat");  // stdin is /dev/null, not ours
  EXPECT_EQ(run_until_complete(run_process(no_input)).out, "");
}

TEST(RunProcess, DoesNotWaitForBackgroundProcessesHoldingItsOutput) {
  int pgid = 0;
  // The background sleep inherits the output pipe and holds it open for 30 s. Waiting for the end
  // of the output would break the 10 s limit below and run into the 20 s time-out.
  auto opts = shell("sleep 30 & echo $!; echo done");
  opts.timeout = 20s;
  opts.on_start = [&pgid](int pid) { pgid = pid; };
  auto start = std::chrono::steady_clock::now();
  auto r = run_until_complete(run_process(opts));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  int background = first_line_pid(r.out);
  EXPECT_NE(r.out.find("done\n"), std::string::npos);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(running(background));  // left alone: only time-outs and cancellation kill

  // It is still in the child's group, so the group helper reaches it.
  EXPECT_TRUE(kill_process_group(pgid));
  auto until = std::chrono::steady_clock::now() + 120s;  // a safety net: ends as soon as it is gone
  while (running(background) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(background));
  EXPECT_FALSE(kill_process_group(0));  // never this process's own group
  // As a kill target, minus one means every process the caller may signal, so group 1 has to be
  // turned down before any signal is sent.
  EXPECT_FALSE(kill_process_group(1));
}

TEST(RunProcess, SyncFormAndShellHelper) {
  auto r = run_process_sync(shell("echo sync"));
  EXPECT_EQ(r.out, "sync\n");
  ProcessOptions opts;
  // run_shell gets the command on its own and the remaining options from here, so argv stays
  // empty.
  opts.env = {{"GREETING", "hi"}};
  r = run_until_complete(run_shell("echo $GREETING; exit 4", opts));
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.exit_code, 4);
}

// Waits (bounded) for what a child's reader thread delivers.
bool eventually(const std::function<bool()>& done) {
  // At most 500 rounds of 10 ms, about 5 s. The condition is checked many times and once more
  // after the loop, so it should have no effects of its own.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Field `n` (1-based) of /proc/<pid>/stat: 5 is the process group, 6 the session.
int stat_field(int pid, int n) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The text after ") " begins with field 3, the state, which is why the loop starts at 3: for n =
  // 5 it reads the state, the parent and then the group. The process must still have its /proc
  // entry, and n must be 3 or more.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n; ++i) rest >> field;
  return std::atoi(field.c_str());
}

// ---- a child ends with the service; its record comes first -------------------------

TEST(RunProcess, TheChildEndsWithTheThreadThatStartedIt) {
  // The run's loop is left behind by its thread (as a killed service leaves
  // its loop): nothing but the parent-death signal ends the child.
  auto ctx = std::make_unique<boost::asio::io_context>(1);
  // Written by the starter thread and read by the test's thread.
  std::atomic<int> child{0};
  // This thread starts the child and runs the loop just until the pid is known. It then ends with
  // the run still suspended in the loop, so nobody is left to stop the child in the ordinary way.
  std::thread starter([&] {
    ProcessOptions o = shell("exec sleep 60");
    o.on_start = [&](int pid) { child = pid; };
    boost::asio::co_spawn(*ctx, run_process(std::move(o)), boost::asio::detached);
    while (child == 0) ctx->run_one_for(std::chrono::milliseconds(20));
  });
  // The starter is gone from here on. Linux sends the parent-death signal when the thread that
  // created the child ends, not only when the whole process does.
  starter.join();
  ASSERT_GT(child.load(), 0);
  auto deadline = std::chrono::steady_clock::now() + 60s;  // a guard only
  while (running(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(child)) << "the child outlived the thread that started it";
  ctx.reset();  // reaps it
}

TEST(RunProcess, TheProgramRunsOnlyOnceItsRecordIsWritten) {
  TempDir dir;
  const auto marker = dir.path() / "ran";
  int hooks_before = 0, hooks_after = 0;
  std::optional<ProcessIdentity> seen;
  // Starts as true, so the test fails if the hook never runs and never looks for the marker.
  bool ran_while_held = true;
  ProcessOptions o = shell("touch ran");
  o.cwd = dir.path();
  o.before_run = [&](const ProcessIdentity& who) -> Task<void> {
    ++hooks_before;
    seen = who;
    // A slow record: the program still waits for it.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 100ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    // Checked after the 100 ms wait: a program already let loose would have had time to create the
    // marker.
    ran_while_held = std::filesystem::exists(marker);
  };
  o.after_end = [&]() -> Task<void> {
    ++hooks_after;
    co_return;
  };
  auto r = run_until_complete(run_process(std::move(o)));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(ran_while_held);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(hooks_before, 1);
  EXPECT_EQ(hooks_after, 1);
  ASSERT_TRUE(seen);
  // It leads a group of its own, in this boot.
  EXPECT_EQ(seen->pgid, seen->pid);
  EXPECT_GT(seen->start_ticks, 0u);
  EXPECT_FALSE(seen->boot_id.empty());

  // Cancelled while its record is written: the program never runs.
  std::filesystem::remove(marker);
  boost::asio::io_context ctx(1);
  boost::asio::cancellation_signal stop;
  ProcessOptions held = shell("touch ran");
  held.cwd = dir.path();
  held.before_run = [&](const ProcessIdentity&) -> Task<void> {
    // The cancellation arrives while run_process is waiting for this very hook, after the identity
    // is known but before the program is let go.
    stop.emit(boost::asio::cancellation_type::terminal);
    co_return;
  };
  std::optional<ProcessResult> cancelled;
  boost::asio::co_spawn(ctx, run_process(std::move(held)),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, ProcessResult pr) {
                          cancelled = std::move(pr);
                        }));
  // Returns when the loop has no work left, so the completion handler has run by then and the
  // optional is filled.
  ctx.run();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  // A process was there to be identified, but the program was never let go, and that counts as not
  // started.
  EXPECT_FALSE(cancelled->started);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What a group leader left running, as a record names it.
struct LeftGroup {
  ProcessIdentity leader;
  int member = 0;
};

// Runs a shell that leaves a sleep behind and exits, and returns the shell's identity with the
// sleep's pid. The identity is taken in before_run because it is read from a live process, and the
// shell is gone when the run returns.
LeftGroup group_with_a_member_left() {
  LeftGroup g;
  // The sleep's output goes to /dev/null, so it does not hold the captured pipe open.
  ProcessOptions o = shell("sleep 60 >/dev/null 2>&1 & echo $!");
  o.before_run = [&g](const ProcessIdentity& who) -> Task<void> {
    g.leader = who;
    co_return;
  };
  auto r = run_until_complete(run_process(std::move(o)));
  g.member = first_line_pid(r.out);
  return g;
}

TEST(EndRecordedGroup, EndsOnlyWhatTheRecordedGroupLeftRunning) {
  // The leader has ended; the member it left behind is its group's.
  LeftGroup left = group_with_a_member_left();
  ASSERT_TRUE(running(left.member));
  // The count is of processes ended: the leader is gone already, so the sleep is the only one.
  EXPECT_EQ(end_recorded_group(left.leader), 1u);
  EXPECT_FALSE(running(left.member));

  // A group whose leader runs on: records that do not name it end nothing.
  ChildOptions o;
  // The shell forks one sleep and then becomes the other by exec, so the leader keeps its pid and
  // the group has two members.
  o.argv = {"/bin/sh", "-c", "sleep 60 & exec sleep 61"};
  auto group = ChildProcess::start(o);
  std::optional<ProcessIdentity> leader;
  auto deadline = std::chrono::steady_clock::now() + 60s;  // a guard only
  int members = 0;
  // The shell needs a moment to fork, so /proc is scanned until both members show up.
  while (std::chrono::steady_clock::now() < deadline) {
    leader = process_identity(group->pid());
    members = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      // A process can vanish between the listing and this look, so a missing identity is simply
      // skipped.
      if (auto who = process_identity(std::atoi(name.c_str())); who && who->pgid == group->pid()) ++members;
    }
    if (members == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(leader);
  ASSERT_EQ(members, 2);
  struct Case {
    const char* what;
    ProcessIdentity record;
  };
  ProcessIdentity taken = *leader;  // the group's id went to a process that started at another time
  // A pid can be given out again, but then with another start time. One tick of difference must be
  // enough for the record not to match.
  taken.start_ticks -= 1;
  ProcessIdentity other_boot = *leader;
  other_boot.boot_id = "another-boot";
  ProcessIdentity other_session = *leader;
  other_session.sid += 1;
  for (const Case& c : {Case{"the id is another process's", taken}, Case{"another boot", other_boot},
                        Case{"another session", other_session}}) {
    EXPECT_EQ(end_recorded_group(c.record), 0u) << c.what;
    EXPECT_TRUE(running(group->pid())) << c.what;
  }
  // Comes last because it really ends the group: with the unchanged record, both sleeps are
  // counted.
  EXPECT_EQ(end_recorded_group(*leader), 2u);
  EXPECT_FALSE(running(group->pid()));
  group->wait_for(60s);
}

TEST(ChildProcess, CapturesTheErrorOutputLineByLine) {
  const struct {
    // Chooses whether standard output joins the captured text. Without it "one" is missing, and
    // two lines are expected in place of three.
    bool merge_output;
    std::string captured;
  } cases[] = {{false, "two\nthree"}, {true, "one\ntwo\nthree"}};
  for (const auto& c : cases) {
    // on_line is called from the child's reader thread, so the list needs a lock. Both are
    // declared before the child and so outlive it, as the callback refers to them.
    std::mutex mu;
    std::vector<std::string> lines;
    ChildOptions o;
    o.argv = {"/bin/sh", "-c", "echo one; echo two >&2; printf three >&2; exit 3"};
    o.merge_output = c.merge_output;
    o.on_line = [&](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child->wait_for(5s));
    EXPECT_EQ(child->poll(), 3);
    // The last piece has no line end: it is delivered once the output closes.
    ASSERT_TRUE(eventually([&] { return child->error_output() == c.captured; })) << child->error_output();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return lines.size() == (c.merge_output ? 3u : 2u);
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(lines.back(), "three");
  }
}

TEST(ChildProcess, RunsInAGroupOrSessionOfItsOwnAndStopsTheGroup) {
  for (bool new_session : {false, true}) {
    ChildOptions o;
    // wait keeps the shell alive as group leader while its sleep runs, so the signal has two
    // processes to reach.
    o.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
    o.merge_output = true;
    std::atomic<int> grandchild{0};
    o.on_line = [&](const std::string& line) {
      // Only the first line is taken, which is the pid printed by the script.
      if (!grandchild) grandchild = std::atoi(line.c_str());
    };
    o.new_session = new_session;
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(eventually([&] { return grandchild > 0; }));
    EXPECT_EQ(stat_field(child->pid(), 5), child->pid());
    // The child leads its own group in both rounds, but its session id equals its pid only when a
    // new session was asked for.
    EXPECT_EQ(stat_field(child->pid(), 6) == child->pid(), new_session);
    EXPECT_FALSE(child->poll());
    EXPECT_FALSE(child->wait_for(0ms));
    // Goes to the whole group; a signal to the shell alone would leave the sleep running and fail
    // the check on the grandchild.
    child->signal(SIGTERM);
    ASSERT_TRUE(child->wait_for(5s));
    EXPECT_EQ(child->poll(), -SIGTERM);
    EXPECT_TRUE(eventually([&] { return !running(grandchild); }));
    child->signal(SIGTERM);  // ended: nothing is sent
  }
}

TEST(ChildProcess, EnvironmentAndProgramLookup) {
  TempDir dir;
  auto tool = dir.path() / "corvane-test-tool";
  std::ofstream(tool) << "#!/bin/sh\necho \"tool:$GREETING:$HOME\" >&2\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* home = std::getenv("HOME");
  const struct {
    bool inherit_env;
    // Without inheritance HOME is empty in the child. With it, HOME comes through, while the PATH
    // given above still replaces the inherited one, or the tool would not be found.
    std::string captured;
  } cases[] = {{false, "tool:hi:\n"}, {true, "tool:hi:" + std::string(home ? home : "") + "\n"}};
  for (const auto& c : cases) {
    ChildOptions o;
    o.argv = {"corvane-test-tool"};
    o.env = {{"PATH", dir.path().string()}, {"GREETING", "hi"}};
    o.inherit_env = c.inherit_env;
    o.capture_err = true;
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child->wait_for(5s));
    EXPECT_EQ(child->poll(), 0);
    EXPECT_TRUE(eventually([&] { return child->error_output() == c.captured; })) << child->error_output();
  }
  ChildOptions missing;
  missing.argv = {"corvane-no-such-program"};
  try {
    // Unlike run_process, which reports a failed start in its result, start() throws, with the
    // system's error number in the exception.
    ChildProcess::start(missing);
    ADD_FAILURE() << "a missing program started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THROW(ChildProcess::start(ChildOptions{}), std::system_error);
}

TEST(FindExecutable, SearchesThePathLikeAShell) {
  EXPECT_EQ(find_executable("sh", "/nonexistent:/bin"), std::filesystem::path("/bin/sh"));
  // A name with a slash is taken as a path and not searched for.
  EXPECT_EQ(find_executable("/bin/sh"), std::filesystem::path("/bin/sh"));
  EXPECT_FALSE(find_executable("corvane-no-such-program"));
  EXPECT_FALSE(find_executable("sh", "/nonexistent"));
  TempDir dir;
  auto plain = dir.path() / "notes";
  std::ofstream(plain) << "#!/bin/sh\n";
  // Readable and writable but without any execute bit: the file must be turned down both by its
  // path and through the search.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(find_executable(plain.string()));  // exists, not executable
  EXPECT_FALSE(find_executable("notes", dir.path().string()));
  EXPECT_FALSE(find_executable(""));
}

TEST(FakeCommandRunner, AnswersByProgramOrMatcherAndRecordsCalls) {
  FakeCommandRunner fake;
  // The rule is set for "git" and the call below uses /usr/bin/git, so a rule matches the
  // program's file name whatever folder stands before it.
  fake.on("git", FakeCommandRunner::result(0, "abc123\n"))
      .on([](const ProcessOptions& o) { return o.argv.size() > 1 && o.argv[1] == "ps"; },
          [](const ProcessOptions&) { return FakeCommandRunner::result(1, "", "daemon down"); });
  CommandRunner& runner = fake;

  ProcessOptions git;
  git.argv = {"/usr/bin/git", "rev-parse", "HEAD"};
  EXPECT_EQ(run_until_complete(runner.run(git)).out, "abc123\n");

  ProcessOptions docker;
  docker.argv = {"docker", "ps"};
  auto r = runner.run_sync(docker);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daemon down");

  ProcessOptions other;
  other.argv = {"pgrep", "x"};
  r = runner.run_sync(other);
  EXPECT_FALSE(r.started);
  // A call that no rule answers looks like a program that is not installed, with the same text a
  // real run gives.
  EXPECT_EQ(r.error, "[Errno 2] No such file or directory: 'pgrep'");

  fake.otherwise(FakeCommandRunner::result(0));
  EXPECT_TRUE(runner.run_sync(other).ok());

  // The second unanswered-then-answered call counts as well: git, docker and pgrep twice make 4,
  // so calls are recorded whether or not a rule matched.
  EXPECT_EQ(fake.call_count(), 4u);
  EXPECT_EQ(fake.argvs()[0], (std::vector<std::string>{"/usr/bin/git", "rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace corvane::platform
