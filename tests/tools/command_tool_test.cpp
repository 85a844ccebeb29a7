/*
 * Runs the command tool through a dispatcher with real shell commands and checks the JSON that
 * comes back, along with the events and files sent on the way. A call passes the permission check
 * first, then the engine runs it, and then the markers in its printed text are turned into file or
 * media events and taken out of `output`. The fixture's `events`, `sent`, `work`, `engine` and
 * `clock` are shared by the steps of a test. `rebuild` changes the rights in force, so it has to
 * come before the calls it is meant to affect.
 */
#include <gtest/gtest.h>

#include "dispatcher_fixture.hpp"
#include "platform/text.hpp"

namespace corvane::tools {
namespace {

using namespace std::chrono_literals;
using test::DispatcherTest;
namespace fs = std::filesystem;

// Builds a well-formed file marker: the path, one `|`, the description and the end tag. With `/a`
// and `d` it gives `__SEND_FILE__/a|d__END__`. The `|` is what makes it well-formed, since a span
// without one sends nothing.
std::string marker(const std::string& path, const std::string& desc) {
  return "__SEND_FILE__" + path + "|" + desc + "__END__";
}

TEST_F(DispatcherTest, CommandRefusalsBeforeRunning) {
  EXPECT_EQ(run_call(call("command"))["error"], "Missing command parameter");
  // Arguments that are no JSON at all are named as such, not as a missing command.
  const std::string unreadable = run_call(call("command", {{"raw_input", "{\"command\": \"ls -la"}}))["error"];
  EXPECT_NE(unreadable.find("could not be read as JSON"), std::string::npos) << unreadable;
  // This dispatcher is separate from the fixture's and was given no engine, so `run_call` cannot
  // be used for it. The call is spawned by hand and the loop pumped until `out` is filled.
  // `no_engine` and `out` are passed by address and must outlive that wait.
  ToolDispatcher no_engine;
  std::optional<Json> out;
  platform::spawn("x", test::dispatch_into(&no_engine, call("command", {{"command", "ls"}}), &out));
  ASSERT_TRUE(test::pump_until([&] { return out.has_value(); }));
  EXPECT_EQ((*out)["error"], "Execution engine not initialized");

  struct Case {
    std::set<std::string> denied;
    std::string command;
    std::string error;  // empty: runs
  };
  const std::string read = "[Permission] Current Agent has no file read permission: this command names ";
  const std::string net =
      "[Permission] Current Agent has no network permission, cannot execute network-related commands: this command "
      "names ";
  const std::string write = "[Permission] Current Agent has no file write permission: this command names ";
  // Where both network and file writing are denied, `curl ... && rm x` is refused for `curl`,
  // because network comes first. A two-word name has to stand in one command: `apt install` is
  // refused, while `echo apt update` followed by `echo install` runs. Companion subcommands count
  // as whole words, so `read-notes` runs without file reading and `search` runs without network.
  const std::vector<Case> cases = {
      {{"file_read"}, "cat notes.txt", read + "`cat`, a program that reads files"},
      {{"file_read"}, "echo more", ""},
      {{"file_read"}, "mycat notes.txt", ""},
      {{"network"}, "apt update && apt install jq", net + "`apt install`, a network program"},
      {{"network"}, "echo apt update\necho install", ""},
      {{"network", "file_write"}, "curl -o x http://127.0.0.1:9/ && rm x", net + "`curl`, a network program"},
      {{"file_write"}, "corvane-ai write a.txt", write + "`corvane-ai write`, a program that writes files"},
      {{"network"}, "corvane-ai web-search cats", net + "`corvane-ai web-search`, a network program"},
      {{"network"}, "corvane-ai url-read https://example.com", net + "`corvane-ai url-read`, a network program"},
      {{"file_read"}, "corvane-ai read-notes x", ""},
      {{"network"}, "corvane-ai search cats", ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own denied set, so the rights of one row do not carry over into the next.
    rebuild(deny(c.denied));
    const Json r = run_call(call("command", {{"command", c.command}}));
    // Only the presence of an exit code is checked, because a permitted command may still fail by
    // itself. `mycat notes.txt`, for instance, names a program the shell need not find.
    if (c.error.empty()) {
      EXPECT_TRUE(r.contains("exit_code")) << c.command << " " << r.dump();
    } else {
      // The whole object is compared, so a refusal that also carried an exit code or some output
      // would fail here.
      EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}})) << c.command;
    }
  }
  // A check that throws counts as a refusal, and its message reaches the caller in the error text.
  rebuild(PermissionChecker{[](const std::string&) -> bool { throw std::runtime_error("db gone"); }, "x"});
  EXPECT_EQ(run_call(call("command", {{"command", "cat x"}}))["error"], "[Permission] Permission check exception: db gone");
}

TEST_F(DispatcherTest, CommandHandsTheCheckToItsRunOnly) {
  rebuild(deny({"execution"}));
  const Json r = run_call(call("command", {{"command", "echo hi"}}));
  EXPECT_EQ(r["error"], "[Permission] Current Agent does not have code execution permission, operation denied");
  // The shared engine keeps no trace of the call's check: another caller's run is not refused by it.
  EXPECT_EQ(engine->agent_name(), "");
  // This run goes straight to the engine with no check in its options. It would fail if the denial
  // of `execution` above had been stored on the shared engine instead of travelling with the one
  // call.
  EXPECT_TRUE(run(*engine, "shell", "true").success);
}

// The companion command answers with the rights of the agent whose command
// runs it: the engine and the command tool hand them over, and a command
// cannot set them.
TEST_F(DispatcherTest, CommandHandsTheCompanionTheCallersRights) {
  // The rights depend on the agent path as well as the capability, so a call that reached the
  // check without its `agent_path` would be granted nothing.
  rebuild(std::nullopt, [](const std::string& agent, const std::string& capability) {
    return agent == "1/2" && (capability == "execution" || capability == "file_read" || capability == "network");
  });
  // `sort` is there because the order in which `env` prints its variables is not fixed, and the
  // expected text has the two lines in one order.
  ToolCall c = call("command", {{"command", "env | grep ^CORVANE_AGENT | sort"}});
  c.agent_path = "1/2";
  Json r = run_call(c);
  EXPECT_EQ(platform::text::strip(r["output"].get<std::string>()),
            "CORVANE_AGENT=1/2\nCORVANE_AGENT_RIGHTS=execution,file_read,network")
      << r.dump();

  // Setting the variable inside the command text is refused outright, with an error of its own.
  // Dropping the assignment silently would leave the caller believing the rights had changed.
  c = call("command", {{"command", "CORVANE_AGENT_RIGHTS=file_write corvane-ai docx-create -c '[]'"}});
  c.agent_path = "1/2";
  r = run_call(c);
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["error"], "[Permission] CORVANE_AGENT_RIGHTS is set by the engine, not by the code");

  // Any run with a check carries the rights, a workflow's step as much as a
  // command; one without a check carries none, even when the caller names some.
  ExecOptions opts;
  // No agent is named in these options, so the rights line stands alone, without a
  // `CORVANE_AGENT=` line beside it.
  opts.permission_checker = [](const std::string& capability) { return capability == "execution"; };
  EXPECT_EQ(platform::text::strip(run(*engine, "shell", "env | grep ^CORVANE_AGENT", opts).std_out),
            "CORVANE_AGENT_RIGHTS=execution");
  ExecOptions unchecked;
  // The caller's own value has to be removed from the environment, not passed on, which is why the
  // count below is 0. `grep -c` exits with 1 when it counts nothing, and `|| true` keeps that from
  // looking like a failed run.
  unchecked.env["CORVANE_AGENT_RIGHTS"] = "network";
  EXPECT_EQ(platform::text::strip(run(*engine, "shell", "env | grep -c ^CORVANE_AGENT || true", unchecked).std_out), "0");

  // A run on the caller's own authority (no check) sets nothing.
  rebuild();
  r = run_call(call("command", {{"command", "env | grep -c ^CORVANE_AGENT || true"}}));
  EXPECT_EQ(platform::text::strip(r["output"].get<std::string>()), "0") << r.dump();
}

// On a non-zero exit the text printed to stderr becomes `error`, the exit code is kept as it was,
// and `output` stays empty instead of repeating the error.
TEST_F(DispatcherTest, CommandFailureKeepsEngineError) {
  const Json r = run_call(call("command", {{"command", "printf err >&2; exit 3"}}));
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["error"], "err");
  EXPECT_EQ(r["output"], "");
}

TEST_F(DispatcherTest, FileMarkerSendsOneFile) {
  const fs::path f = make_file("out/report.txt", "abc");
  const std::string cmd = "echo done; echo '" + marker(f.string(), "the report") + "'";
  const Json r = run_call(call("command", {{"command", cmd}}));
  EXPECT_TRUE(r["success"].get<bool>());
  // `output` has lost both the marker and the line break before it, while `stdout` still holds the
  // text as printed.
  EXPECT_EQ(r["output"], "done");
  EXPECT_NE(r["stdout"].get<std::string>().find("__SEND_FILE__"), std::string::npos);
  const auto files = events_of("v2_file");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["data"]["name"], "report.txt");
  EXPECT_EQ(files[0]["data"]["description"], "the report");
}

// Long output is cut once, inside the model's limit, and the note names the
// real total; a marker printed after the cut still sends its file.
TEST_F(DispatcherTest, LongOutputNoteNamesTheRealTotal) {
  // The marker is printed after 60001 letters, well past the cut. It can only send its file if
  // markers are read from the full text before the text is shortened.
  const fs::path f = make_file("late.txt", "x");
  const std::string cmd = "head -c 60001 /dev/zero | tr '\\0' a; echo; echo '" + marker(f.string(), "late") + "'";
  const Json r = run_call(call("command", {{"command", cmd}}));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump().substr(0, 300);
  // The model's text lost the marker; the raw output keeps it.
  const std::size_t printed = 60001 + 1 + marker(f.string(), "late").size() + 1;
  // The two fields report different totals. `output` counts 60001, the letters left once the
  // marker and the blanks around it are gone. `stdout` counts everything printed: the letters, a
  // newline, the marker and its newline. The limit of 30000 includes the note itself.
  for (const auto& [field, total] : {std::pair<std::string, std::size_t>{"output", 60001}, {"stdout", printed}}) {
    const std::string text = r[field].get<std::string>();
    EXPECT_LE(platform::text::length(text), 30000u) << field;
    EXPECT_TRUE(text.starts_with("aaaa")) << field;
    EXPECT_TRUE(text.ends_with("\n... [truncated, total " + std::to_string(total) + " chars]"))
        << field << ": " << text.substr(text.size() - 60);
  }
  EXPECT_EQ(events_of("v2_file").size(), 1u);

  // One character below the limit, the text comes back whole and without a note.
  const Json small = run_call(call("command", {{"command", "head -c 29999 /dev/zero | tr '\\0' b"}}));
  EXPECT_EQ(small["output"], std::string(29999, 'b'));
}

// Both spans leave the text, but the same file is sent once, so there is one event and one entry
// in `sent`.
TEST_F(DispatcherTest, SameMarkerTwiceSendsOnce) {
  const fs::path f = make_file("twice.txt");
  const std::string m = marker(f.string(), "d");
  const Json r = run_call(call("command", {{"command", "echo '" + m + "'; echo '" + m + "'"}}));
  EXPECT_EQ(events_of("v2_file").size(), 1u);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(r["output"], "");
}

TEST_F(DispatcherTest, MarkerEdgeCases) {
  fs::create_directories(work / "folder");
  const std::string folder = (work / "folder").string();
  Json r = run_call(call("command", {{"command", "echo '" + marker("/no/such/file", "x") + "'; echo '" +
                                                      marker(folder, "y") + "'"}}));
  // Each failure adds its own note, starting with a newline, in the order the markers were
  // printed. Nothing else was printed, so `output` begins with that newline. A folder exists but
  // is still refused, because only files are sent.
  EXPECT_EQ(r["output"], "\n[File send failed: File does not exist: /no/such/file]\n[File send failed: Not a file: " +
                             folder + "]");
  EXPECT_TRUE(events.empty());

  // Without a well-formed marker a broken one stays; with one, every span goes.
  const std::string broken = "__SEND_FILE__/tmp/x__END__";
  // This span has no `|`, so it is not well-formed. With no other marker around, the text is left
  // untouched, down to the newline `echo` adds.
  r = run_call(call("command", {{"command", "echo '" + broken + "'"}}));
  EXPECT_EQ(r["output"], broken + "\n");
  const fs::path ok = make_file("ok.txt");
  r = run_call(call("command", {{"command", "echo '" + broken + "'; echo '" + marker(ok.string(), "d") + "'"}}));
  EXPECT_EQ(r["output"], "");
  EXPECT_EQ(events_of("v2_file").size(), 1u);
}

TEST_F(DispatcherTest, MarkerOutsideAgentFoldersIsRefused) {
  const Json r = run_call(call("command", {{"command", "echo 'page text " + marker("/etc/passwd", "x") + "'"}}));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(sent.empty());
  // The words before the marker stay, without the space that followed them, and the refusal is
  // added as a note. Text a command merely repeats, such as a page it fetched, therefore cannot
  // get a file from elsewhere sent.
  EXPECT_EQ(r["output"], "page text\n[File send failed: File is outside the agent's folders: /etc/passwd]");
}

// A marker names its file as the command saw it: "~" is the home the command
// ran with and a relative path starts at its working folder; the file is then
// judged like any other.
TEST_F(DispatcherTest, MarkerPathsAreReadAsTheCommandSawThem) {
  make_file("rel.txt");
  make_file("sub/dot.txt");
  make_file("tilde.txt");
  struct Row {
    std::string path;
    std::string sent;     // the name of the file sent; empty: refused
    std::string failure;  // the note the model reads otherwise
  };
  // `~/workspace/tilde.txt` finds the file made in `work`, so the working folder is `workspace`
  // under the command's home. The two rows with `..` climb out of it and are refused after the
  // path is resolved, yet their notes quote the path as the command wrote it.
  const std::vector<Row> rows = {
      {"rel.txt", "rel.txt", ""},
      {"./sub/dot.txt", "dot.txt", ""},
      {"~/workspace/tilde.txt", "tilde.txt", ""},
      {"../../../../../../../../etc/passwd", "", "File is outside the agent's folders: ../../../../../../../../etc/passwd"},
      {"~/../../../../../../../etc/passwd", "", "File is outside the agent's folders: ~/../../../../../../../etc/passwd"},
      {"missing.txt", "", "File does not exist: missing.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Both lists grow with every call, so without clearing them a row would also count the files
    // of the rows before it.
    events.clear();
    sent.clear();
    const Json r = run_call(call("command", {{"command", "echo '" + marker(row.path, "d") + "'"}}));
    const auto files = events_of("v2_file");
    if (row.sent.empty()) {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(r["output"], "\n[File send failed: " + row.failure + "]");
    } else {
      ASSERT_EQ(files.size(), 1u) << r.dump();
      EXPECT_EQ(files[0]["data"]["name"], row.sent);
      EXPECT_EQ(r["output"], "");
    }
  }
}

TEST_F(DispatcherTest, FileNoteThenAudioNote) {
  fs::create_directories(work / "dir");
  // The command itself still runs, since `echo` is no network program and the address is only text
  // it prints. The right is asked for again when the audio marker is handled.
  rebuild(deny({"network"}));
  const std::string cmd = "echo '" + marker((work / "dir").string(), "x") +
                          "'; echo '__EMBED_AUDIO__https://example.org/a.mp3|Song__END__'";
  const Json r = run_call(call("command", {{"command", cmd}}));
  // The audio step trims the text again, notes included.
  EXPECT_EQ(r["output"], "[File send failed: Not a file: " + (work / "dir").string() +
                             "]\n[Audio playback failed: [Permission] Current Agent has no network permission, cannot "
                             "play online media]");
}

TEST_F(DispatcherTest, EmbedMarkers) {
  const std::string cmd =
      "echo top; echo '__EMBED_VIDEO__https://youtu.be/abc|Clip__END__'; echo '__EMBED_AUDIO__https://x.org/a.mp3|A__END__'";
  const Json r = run_call(call("command", {{"command", cmd}}));
  EXPECT_EQ(r["output"], "top");
  const auto media = events_of("v2_media");
  ASSERT_EQ(media.size(), 2u);
  // Audio markers are handled before video ones, whatever order they were printed in. The video's
  // short address is turned into its embed form, with `abc` kept as the id.
  EXPECT_EQ(media[0]["data"]["media_type"], "audio");
  EXPECT_EQ(media[1]["data"]["embed_url"], "https://www.youtube.com/embed/abc");
  EXPECT_EQ(media[1]["data"]["title"], "Clip");
}

TEST_F(DispatcherTest, TimedOutCommandStillReadsMarkers) {
  const fs::path f = make_file("partial.txt");
  // `touch printed` comes after both echoes, so once that file exists the text and the marker have
  // been written. The sleep then holds the command open until the time limit ends it.
  auto c = call("command", {{"command", "echo part; echo '" + marker(f.string(), "p") + "'; touch printed; sleep 10"}});
  c.timeout = 5;
  auto& out = start_call(c);
  // Both conditions are needed before the clock moves. The sleeper shows that something is waiting
  // on the test clock, and the file shows that the output is out. Advancing by 5s then reaches the
  // call's limit of 5 without waiting in real time.
  ASSERT_TRUE(test::pump_until([&] { return clock.sleepers() > 0 && fs::exists(work / "printed"); }));
  clock.advance(5s);
  ASSERT_TRUE(test::pump_until([&] { return out.has_value(); }));
  EXPECT_TRUE((*out)["timed_out"].get<bool>());
  EXPECT_EQ((*out)["timeout_limit"], 5);
  EXPECT_EQ((*out)["output"], "part");
  EXPECT_EQ(events_of("v2_file").size(), 1u);
}

}  // namespace
}  // namespace corvane::tools
