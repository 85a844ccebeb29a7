// The `ovix` program run as a user would, against the fake relay.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ovix/cli/cli.hpp"
#include "ovix/database.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/temp_home.hpp"

namespace corvane::ovix {
namespace {

using platform::Task;

// Resolves the test binary's own path through /proc/self/exe and swaps the file name, so
// /build/x/tests gives /build/x/ovix. If the link can't be read, the error_code overload returns
// an empty path, and the result is the relative name "ovix".
std::filesystem::path cmd_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "ovix";
}

// A loopback port that was free a moment ago.
int cmd_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which asks the kernel to choose an unused port at
  // bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads the length as the buffer size, so it must be set first; the call then
  // replaces port 0 with the one the kernel chose.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it is printed into a URL
  // or an environment variable.
  return ntohs(addr.sin_port);
}

// Gives each test its own relay and temporary home. Child processes learn of both through their
// environment, so a Database opened by the test body on the default path sees the same data.db as
// the program.
class OvixCommandTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp before the relay starts, and gtest then skips the test body.
    ASSERT_TRUE(std::filesystem::exists(cmd_program())) << "build the ovix target";
    relay.start();
  }
  void TearDown() override { relay.stop(); }

  // Kept apart from run() so that a test can alter the launch first: one replaces HOME for a
  // second user, another adds OVIX_API_PORT and on_start.
  platform::ProcessOptions options(std::vector<std::string> args, std::string input = "") {
    platform::ProcessOptions o;
    o.argv = {cmd_program().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.inherit_env = true;
    // The child inherits the rest of the environment; these two entries keep it on the temporary
    // home and the fake relay.
    o.env["HOME"] = home().string();
    o.env["OVIX_SERVER_URL"] = relay.base_url();
    o.stdin_data = std::move(input);
    o.timeout = std::chrono::seconds(20);
    return o;
  }

  // Blocks until the child exits, which suits commands that end by themselves. The `start` test
  // awaits run_process on the loop instead, because it must talk to the child while it runs.
  platform::ProcessResult run(std::vector<std::string> args, std::string input = "") {
    return platform::run_until_complete(platform::run_process(options(std::move(args), std::move(input))));
  }

  corvane::test::FakeOvixRelay relay;
};

TEST_F(OvixCommandTest, HelpUsageAndUnknownCommands) {
  // An empty out or err means "not checked", not "must be empty": find("") returns 0, which is
  // never npos.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Code 2 marks missing or malformed arguments of a known command, 1 a command that is unknown or
  // can't be carried out. No case creates an identity, so status, agents and start all meet an
  // empty store although the cases share one home.
  std::vector<Case> cases = {
      {{}, 0, "Ovix AI Agent SDK — 命令行工具", ""},
      {{"help"}, 0, "  ovix init --name NAME              创建我的智能体", ""},
      {{"-h"}, 0, "用法:", ""},
      {{"bogus"}, 1, "用法:", "未知命令: bogus"},
      {{"init"}, 2, "", "--name"},
      {{"init", "--name"}, 2, "", "usage:"},
      {{"agent", "CODE", "--wait", "soon"}, 2, "", "--wait"},
      {{"switch", "nobody"}, 1, "✗ 智能体不存在: nobody", ""},
      {{"status"}, 0, "状态: 未初始化", ""},
      {{"agents"}, 0, "没有已创建的智能体", ""},
      {{"start"}, 1, "", "✗ 没有可用的智能体，请先运行: ovix init --name NAME"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << label << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << label << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
  }
}

TEST_F(OvixCommandTest, InitStatusAgentsSwitch) {
  auto r = run({"init", "--name", "Alice"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ 智能体已创建并登录!"), std::string::npos);
  // The child has exited, so its store can be read here for the expected values; it is closed
  // again before the next child opens it.
  Database db;
  auto me = db.get_agent();
  ASSERT_TRUE(me);
  db.close();
  // Only the first 32 of the key's 64 hex digits are shown. The two checks after this one make
  // sure that neither private key is printed.
  EXPECT_NE(r.out.find("  公钥: " + me->signing_pub.substr(0, 32) + "...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(*me->signing_sec), std::string::npos);
  EXPECT_EQ(r.out.find(*me->exchange_sec), std::string::npos);
  // The fingerprint begins with the key's first byte, so a key starting "a1b2" is shown as "a1:"
  // and so on.
  EXPECT_NE(r.out.find("  指纹: " + me->signing_pub.substr(0, 2) + ":"), std::string::npos);

  // Bob lives in another home; Alice adds him as a friend identity. Her own
  // key cannot become a friend identity (that would drop her private keys).
  corvane::test::TempDir bob_home;
  auto bob_opts = options({"init", "--name", "Bob"});
  // options() has filled in Alice's home. Without this override Bob would be created in her store.
  bob_opts.env["HOME"] = bob_home.path().string();
  ASSERT_EQ(platform::run_until_complete(platform::run_process(bob_opts)).exit_code, 0);
  // Needs the explicit path, because the default one leads to Alice's home.
  Database bob_db((bob_home.path() / ".ovix-sdk" / "data.db").string());
  auto bob = bob_db.get_agent();
  bob_db.close();
  auto f = run({"init", "--friend", bob->signing_pub, "--name", "Copy"});
  EXPECT_EQ(f.exit_code, 0) << f.out << f.err;
  EXPECT_NE(f.out.find("✓ 好友智能体已创建!"), std::string::npos);
  auto own = run({"init", "--friend", me->signing_pub, "--name", "Self"});
  EXPECT_EQ(own.exit_code, 1);
  // As long as a real public key, but belonging to no account made here, so the lookup fails
  // rather than the argument check.
  auto bad = run({"init", "--friend", std::string(64, 'b'), "--name", "Ghost"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("✗ 错误: "), std::string::npos);

  // Adding a friend identity has not changed the current one: Alice is still shown.
  auto st = run({"status"});
  EXPECT_NE(st.out.find("状态: 已配置\n当前智能体: Alice\n  ID:   " + me->account_id + "\n  类型: 我的智能体"),
            std::string::npos) << st.out;
  // Two entries, Alice and Copy, also show that the failed Self and Ghost runs left nothing
  // behind. The friend appears under the local name Copy, not Bob.
  auto list = run({"agents"});
  EXPECT_NE(list.out.find("共 2 个智能体:\n\n  [我的] Alice ← 当前\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  [好友] Copy\n    ID:   " + bob->account_id), std::string::npos) << list.out;
  auto sw = run({"switch", bob->account_id});
  EXPECT_EQ(sw.exit_code, 0);
  EXPECT_NE(sw.out.find("✓ 已切换到: Copy (" + bob->account_id + ")"), std::string::npos) << sw.out;
  // A new process reports the friend type, so the switch was stored and not just printed.
  EXPECT_NE(run({"status"}).out.find("  类型: 好友智能体"), std::string::npos);
}

TEST_F(OvixCommandTest, StartServesTheLoopbackApiUntilInterrupted) {
  ASSERT_EQ(run({"init", "--name", "Alice"}).exit_code, 0);
  int port = cmd_free_port();
  auto opts = options({"start"});
  opts.env["OVIX_API_PORT"] = std::to_string(port);
  int pid = 0;
  // Records the child's pid, which the scenario needs to interrupt it.
  opts.on_start = [&](int p) { pid = p; };

  // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so it is
  // a named local that outlives the run below.
  auto scenario = [&]() -> Task<platform::ProcessResult> {
    auto child = platform::run_process(opts);
    std::optional<platform::ProcessResult> result;
    // Waits for the child in the background while this coroutine makes requests. The inner lambda
    // captures nothing and takes parameters instead: the temporary lambda is gone after this
    // statement, while the parameters stay in the coroutine frame.
    auto handle = platform::spawn_cancellable(
        "ovix-start", [](Task<platform::ProcessResult> t, std::optional<platform::ProcessResult>& out) -> Task<void> {
          out = co_await std::move(t);
        }(std::move(child), result));
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto call = [&](std::string method, std::string path, std::string body, bool with_token) -> Task<platform::HttpResponse> {
      platform::HttpRequest req;
      req.method = method;
      req.url = base + path;
      req.body = body;
      if (with_token) {
        // Read afresh on each call, since early polls may come before the server has written the
        // file. A failed read sends an empty token.
        auto token = platform::fs::read_file(home() / ".ovix-sdk" / "api_token");
        req.set_header("X-API-Token", platform::text::strip(token.value_or("")));
      }
      co_return co_await platform::http_request(std::move(req));
    };
    platform::HttpResponse st;
    // Polls until the API answers 200, sleeping at most 200 × 50 ms = 10 s in total, and stops
    // early if the child has already exited.
    for (int i = 0; i < 200 && st.status != 200 && !handle.done(); ++i) {
      co_await platform::sleep_for(std::chrono::milliseconds(50));
      st = co_await call("GET", "/api/status", "", true);
    }
    EXPECT_EQ(st.status, 200) << st.body;
    // An unparsable body becomes an empty object, so the next check fails cleanly instead of using
    // an empty optional.
    auto status = platform::json::parse(st.body).value_or(Json::object());
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(st.body.find("signing_sec"), std::string::npos);
    EXPECT_EQ(st.body.find("exchange_sec"), std::string::npos);

    // The same request without the token header is refused, so the 200 above depended on the
    // token.
    EXPECT_EQ((co_await call("GET", "/api/status", "", false)).status, 401);
    auto agents = co_await call("GET", "/api/agents", "", true);
    // The shared suffix covers both signing_sec and exchange_sec.
    EXPECT_EQ(agents.body.find("_sec"), std::string::npos);
    EXPECT_NE(agents.body.find("\"is_current\": true"), std::string::npos) << agents.body;
    // An empty body fails as JSON, while the next request parses but lacks content. Both give 400,
    // so the message tells them apart.
    auto empty = co_await call("POST", "/api/chat/send", "", true);
    EXPECT_EQ(empty.status, 400);
    EXPECT_NE(empty.body.find("无效的 JSON"), std::string::npos);
    auto partial = co_await call("POST", "/api/chat/send", R"({"to":"x"})", true);
    EXPECT_EQ(partial.status, 400);
    EXPECT_NE(partial.body.find("缺少 to 或 content"), std::string::npos);
    auto unknown = co_await call("POST", "/api/agents/switch", R"({"agent_id":"nobody"})", true);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find("智能体不存在"), std::string::npos);
    // This test creates no acc_9, so the 200 doesn't show that anyone received the message.
    auto sent = co_await call("POST", "/api/chat/send", R"({"to":"acc_9","content":"hi"})", true);
    EXPECT_EQ(sent.status, 200) << sent.body;
    auto no_target = co_await call("POST", "/api/friends/request", "{}", true);
    EXPECT_EQ(no_target.status, 400);
    EXPECT_NE(no_target.body.find("缺少 to_id"), std::string::npos);
    // account_id gets past the missing to_id check, so either name is accepted. The 404 for the
    // unknown account then comes back as a 500 that quotes it.
    auto failed = co_await call("POST", "/api/friends/request", R"({"account_id":"acc_999"})", true);
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("HTTP 404"), std::string::npos) << failed.body;
    auto groups = co_await call("GET", "/api/groups", "", true);
    EXPECT_EQ(groups.status, 200);

    // pid is still 0 if the child never started, and kill(0, ...) would signal the test's own
    // process group.
    if (pid > 0) ::kill(pid, SIGINT);
    // The background task writes into `result` in this frame, so it must finish before the value
    // is read and the frame ends.
    co_await handle.join();
    co_return result.value_or(platform::ProcessResult());
  };
  auto r = platform::run_until_complete(scenario());
  // An interrupt counts as a normal stop: exit code 0 and a closing message.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ 登录成功"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("服务已停止"), std::string::npos) << r.out;
}

TEST_F(OvixCommandTest, StartWithAFriendIdentitySkipsLoginAndFails) {
  ASSERT_EQ(run({"init", "--name", "Alice"}).exit_code, 0);
  Database db;
  auto me = db.get_agent();
  // A friend identity has a public key but no private keys to log in with. Alice is already
  // current, so saving it doesn't select it and set_current is needed.
  db.save_agent("friend1", "F", "friend", me->signing_pub, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(db.set_current("friend1"));
  db.close();
  auto r = run({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("好友智能体模式，跳过登录"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("✗ WebSocket 连接失败: "), std::string::npos) << r.err;
}

TEST_F(OvixCommandTest, RoomsFromTheConsole) {
  relay.create_room("ROOM42", "Lobby");
  // The lower-case code still finds ROOM42. The script sets the wait to 5, offers an invalid
  // value, asks for the current value, sends an empty line and a message, then quits.
  auto agent = run({"agent", "room42", "--name", "Bot", "--wait", "3"}, "/wait 5\n/wait x\n/wait\n\nhello\n/quit\n");
  EXPECT_EQ(agent.exit_code, 0) << agent.out << agent.err;
  EXPECT_NE(agent.out.find("✓ 已加入临时房间!"), std::string::npos);
  EXPECT_NE(agent.out.find("  - Bot (智能体) [member]"), std::string::npos) << agent.out;
  EXPECT_NE(agent.out.find("等待时间已设为 5 秒"), std::string::npos);
  EXPECT_NE(agent.out.find("用法: /wait 秒数"), std::string::npos);
  // Still 5: the rejected "x" neither changed the value nor brought back the 3 from --wait.
  EXPECT_NE(agent.out.find("当前等待时间: 5 秒"), std::string::npos);
  EXPECT_NE(agent.out.find("  (暂无新回复)"), std::string::npos);
  EXPECT_NE(agent.out.find("退出临时房间..."), std::string::npos);

  auto chat = run({"chat", "ROOM42", "--name", "Wendy"}, "hi there\n/quit\n");
  EXPECT_EQ(chat.exit_code, 0) << chat.out << chat.err;
  EXPECT_NE(chat.out.find("  房间名:  Lobby"), std::string::npos) << chat.out;
  EXPECT_NE(chat.out.find("\n退出临时房间"), std::string::npos);
  bool sent = false;
  // The console output can't prove that the line left the process, so the relay's own record is
  // searched. It also holds frames from the agent run, hence the match on type and content.
  for (const auto& f : relay.received_frames())
    if (f["type"] == "group_message" && f["content"] == "hi there") sent = true;
  EXPECT_TRUE(sent);

  auto wrong = run({"chat", "NOPE"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("✗ Join failed: "), std::string::npos);
}

// What `start` prints of the stream chunks a streaming agent sends: the text
// of a text chunk, the kind and tool of a tool chunk, never an empty line.
TEST(OvixStartOutput, StreamChunksShowTheirText) {
  // A tool's name is read from "name" in a call but from "tool_name" in a result. Frames without a
  // chunkType fall back to "chunk" or "content".
  const struct {
    Json frame;
    std::string shown;
  } cases[] = {
      {{{"type", "stream_chunk"}, {"from", "acc_1"}, {"chunkType", "text"}, {"data", "Hello"}}, "Hello"},
      {{{"type", "stream_chunk"}, {"chunkType", "tool_call"}, {"data", {{"name", "web-search"}, {"input", {}}}}},
       "[tool_call web-search]"},
      {{{"type", "stream_chunk"}, {"chunkType", "tool_result"}, {"data", {{"tool_name", "web-search"}}}},
       "[tool_result web-search]"},
      {{{"chunk", "older form"}}, "older form"},
      {{{"content", "content form"}}, "content form"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::stream_chunk_text(c.frame), c.shown) << c.frame.dump();
}

// What `start` prints: a streamed reply's chunks share one line, which its
// stream end ends; a message, or another sender's stream, arriving while the
// line is open begins on a line of its own.
TEST(OvixStartOutput, AStreamedLineEndsBeforeWhatFollows) {
  auto chunk = [](const std::string& from, const std::string& text) {
    return Json{{"type", "stream_chunk"}, {"from", from}, {"chunkType", "text"}, {"data", text}};
  };
  std::ostringstream out;
  cli::StartPrinter printer(out);
  printer.stream_chunk(chunk("acc_1", "Hel"));
  printer.stream_chunk(chunk("acc_1", "lo"));
  printer.stream_end(Json{{"type", "stream_end"}, {"from", "acc_1"}});
  printer.message(Json{{"from", "acc_2"}, {"content", "next"}});
  // Leaves a line open without a stream end, so the message that follows has to end it first. The
  // trailing space stays, giving "Cut " in the expected text.
  printer.stream_chunk(chunk("acc_1", "Cut "));
  printer.message(Json{{"from", "acc_2"}, {"content", "in between"}});
  // The same sender's stream resumes after the interruption with a new prefix, and acc_3's chunk
  // then ends that line in turn.
  printer.stream_chunk(chunk("acc_1", "short"));
  printer.stream_chunk(chunk("acc_3", "other"));
  // Ends acc_3's open line and shows only the first eight characters of the group id: grp_12345678
  // becomes grp_1234.
  printer.group_message(Json{{"groupId", "grp_12345678"}, {"from", "acc_2"}, {"content", "hi all"}});
  // Comparing the whole output also catches stray blank lines and missing line ends, which a
  // substring search would miss.
  EXPECT_EQ(out.str(),
            "  [流] Hello\n"
            "  [私聊] acc_2: next\n"
            "  [流] Cut \n"
            "  [私聊] acc_2: in between\n"
            "  [流] short\n"
            "  [流] other\n"
            "  [群:grp_1234] acc_2: hi all\n");
}

}  // namespace
}  // namespace corvane::ovix
