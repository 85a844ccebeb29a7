#include <gtest/gtest.h>

#include "dispatcher_fixture.hpp"
#include "tools/tool_tables.hpp"
#include "platform/async.hpp"
#include "platform/sqlite.hpp"
#include "platform/text.hpp"

namespace corvane::tools {
namespace {

using test::DispatcherTest;
using test::ScriptedSkill;
namespace fs = std::filesystem;

// The dispatcher's own tools with nested arguments: values as deep as a model
// reply may carry and JSON texts nested far past the reader's limit, every
// argument at once and each alone. Each call answers; none breaks the process.
// The command tool is left out: it runs its text as a shell command line.
TEST_F(DispatcherTest, NestedArgumentsReachEveryOwnToolWithoutHarm) {
  Json deep_value = "leaf";
  for (int i = 0; i < static_cast<int>(platform::json::kMaxDepth) - 8; ++i)
    deep_value = (i % 2) ? Json{{"k", std::move(deep_value)}} : Json::array({std::move(deep_value)});
  std::string objects;
  for (int i = 0; i < 60000; ++i) objects += "{\"a\":";
  const Json deep_texts[] = {Json(objects + "1" + std::string(60000, '}')),
                             Json(std::string(60000, '[') + std::string(60000, ']'))};
  std::size_t swept = 0;
  std::vector<ToolTableEntry> tools = builtin_tools();
  tools.insert(tools.end(), agent_tools().begin(), agent_tools().end());
  for (const auto& tool : tools) {
    if (tool.name == "command") continue;
    std::vector<std::string> names;
    for (const auto& p : tool.parameters) names.push_back(p.name);
    if (names.empty()) names.push_back("input");
    for (const Json* nested : std::initializer_list<const Json*>{&deep_value, &deep_texts[0], &deep_texts[1]}) {
      std::vector<Json> shapes;
      Json all = Json::object();
      for (const auto& n : names) all[n] = *nested;
      shapes.push_back(std::move(all));
      for (const auto& n : names) {
        Json one = Json::object();
        for (const auto& other : names) one[other] = other == n ? *nested : Json("x");
        shapes.push_back(std::move(one));
      }
      for (auto& params : shapes) {
        // A private message would wait for the other agent's reply.
        if (tool.name == "send_private_message") params["wait_timeout"] = 0;
        // An argument of the wrong kind may raise (the agent loop turns that
        // into a failed result); anything else must come back as a result.
        std::optional<Json> out;
        platform::spawn("sweep", [](ToolDispatcher* d, ToolCall c, std::optional<Json>* o) -> platform::Task<void> {
          try {
            *o = co_await d->dispatch(std::move(c));
          } catch (const std::exception& e) {
            *o = Json{{"success", false}, {"raised", e.what()}};
          }
        }(dispatcher.get(), call(tool.name, std::move(params)), &out));
        ASSERT_TRUE(test::pump_until([&] { return out.has_value(); })) << tool.name << " did not answer";
        EXPECT_TRUE(out->is_object() && out->contains("success")) << tool.name << ": " << out->dump().substr(0, 200);
      }
    }
    ++swept;
  }
  EXPECT_GE(swept, 15u);
}

TEST_F(DispatcherTest, EnabledToolsRefusal) {
  add_agent("1", R"(["command"])");
  add_agent("2", "");
  add_agent("3", "[]");
  add_agent("4", "command,save_memory");
  add_agent("5", R"({"command": true})");

  auto with_agent = [&](std::string tool, std::string agent) {
    auto c = call(std::move(tool));
    c.agent_path = std::move(agent);
    return run_call(std::move(c));
  };
  // The agent's record is read on the worker pool, never on the event loop.
  const std::uint64_t loop_statements = platform::sqlite::loop_thread_statements();
  const Json refused = with_agent("save_memory", "1");
  EXPECT_EQ(platform::sqlite::loop_thread_statements(), loop_statements);
  EXPECT_EQ(refused, (Json{{"success", false},
                           {"error", "[Permission] Current Agent has not enabled tool 'save_memory', please use "
                                     "admin-api tool to complete operation"}}));
  auto c = call("command", {{"command", "echo hi"}});
  c.agent_path = "1";
  EXPECT_TRUE(run_call(c)["success"].get<bool>());
  // Unrestricted: no agent path, empty text or list, a JSON value that is not a list, unknown agent.
  for (const std::string agent : {"", "2", "3", "5", "99"})
    EXPECT_NE(with_agent("ocr", agent)["error"].get<std::string>().find("migrated to CLI command"), std::string::npos)
        << agent;
  // A list written by hand as names between commas restricts like the JSON list.
  EXPECT_EQ(with_agent("ocr", "4")["error"],
            "[Permission] Current Agent has not enabled tool 'ocr', please use admin-api tool to complete operation");
  auto listed = call("command", {{"command", "echo hi"}});
  listed.agent_path = "4";
  EXPECT_TRUE(run_call(listed)["success"].get<bool>());
}

TEST_F(DispatcherTest, ACallersRightsAreReadOnceOffTheLoop) {
  add_agent("2", "");
  int checks = 0, on_loop = 0;
  bool failing = false;
  rebuild(std::nullopt, [&](const std::string& agent, const std::string& capability) {
    ++checks;
    if (platform::loop().get_executor().running_in_this_thread()) ++on_loop;
    if (failing && capability == "file_read") throw std::runtime_error("registry unreadable");
    return storage->exists(agent) && capability != "network";
  });
  auto as_two = [&](std::string tool, Json params) {
    auto c = call(std::move(tool), std::move(params));
    c.agent_path = "2";
    return c;
  };
  const std::uint64_t loop_statements = platform::sqlite::loop_thread_statements();
  EXPECT_EQ(run_call(as_two("command", {{"command", "curl http://127.0.0.1:9/"}}))["error"],
            "[Permission] Current Agent has no network permission, cannot execute network-related commands: this "
            "command names `curl`, a network program");
  const Json ran = run_call(as_two("command", {{"command", "echo hi | cat"}}));
  EXPECT_TRUE(ran["success"].get<bool>()) << ran.dump();
  EXPECT_EQ(run_call(as_two("playaudio", {{"url", "https://music.example/a.mp3"}}))["error"],
            "[Permission] Current Agent has no network permission, cannot play online media");
  const Json send = run_call(as_two("file-send", {{"file_path", (work / "missing.txt").string()}}));
  EXPECT_EQ(send["error"].get<std::string>().find("[Permission]"), std::string::npos) << send.dump();
  EXPECT_EQ(platform::sqlite::loop_thread_statements(), loop_statements);
  EXPECT_EQ(on_loop, 0);
  // One reading of every right per call, however many checks the call makes.
  EXPECT_EQ(checks, 4 * 6);

  // A check that fails refuses, with its failure, as before.
  failing = true;
  EXPECT_EQ(run_call(as_two("command", {{"command", "cat notes.txt"}}))["error"],
            "[Permission] Permission check exception: registry unreadable");
  EXPECT_EQ(on_loop, 0);
}

TEST_F(DispatcherTest, MigratedToolsNeverReachSkills) {
  auto skill = std::make_shared<ScriptedSkill>("ocr");
  registry->register_skill(skill);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ocr", "corvane-ai ocr <image_path> [ch|en]"},
      {"image_ocr", "corvane-ai ocr <image_path> [ch|en]"},
      {"analyze_image", "corvane-ai analyze-image <image_path>"},
      {"image_analyze", "corvane-ai analyze-image <image_path>"},
      {"transcribe", "corvane-ai transcribe <audio_path>"},
      {"audio_transcribe", "corvane-ai transcribe <audio_path>"},
  };
  for (const auto& [name, cli] : cases) {
    const Json r = run_call(call(name));
    EXPECT_EQ(r["error"], "'" + name + "' migrated to CLI command, please use: command {\"command\": \"" + cli + "\"}");
  }
  EXPECT_EQ(skill->runs, 0);
}

TEST_F(DispatcherTest, UnknownToolsAndPendingHandlers) {
  EXPECT_EQ(run_call(call("nope"))["error"], "Skill does not exist: nope");
  ToolDispatcher bare;
  std::optional<Json> out;
  platform::spawn("bare", test::dispatch_into(&bare, call("nope"), &out));
  ASSERT_TRUE(test::pump_until([&] { return out.has_value(); }));
  EXPECT_EQ((*out)["error"], "Unknown tool: nope");
  for (const char* name : {"ovix"}) {
    const Json r = run_call(call(name));
    EXPECT_FALSE(r["success"].get<bool>());
    EXPECT_EQ(r["error"], std::string("Tool not available in this build: ") + name);
  }
}

TEST_F(DispatcherTest, ATimeoutTheLoopTookOutReachesSkillsThatDeclareOne) {
  auto waiter = std::make_shared<ScriptedSkill>(
      "waiter", "general", std::vector<SkillParameter>{SkillParameter("timeout", "integer", "seconds", false, Json(10))});
  auto plain = std::make_shared<ScriptedSkill>("plain");
  registry->register_skill(waiter);
  registry->register_skill(plain);
  struct Case {
    const char* tool;
    Json params;
    bool given;
    Json expected;  // null: no "timeout" argument at all
  } cases[] = {
      {"waiter", Json::object(), true, 2},         // the call's own timeout, taken out by the loop
      {"waiter", Json::object(), false, 10},       // none given: the skill's default
      {"waiter", {{"timeout", 5}}, true, 5},       // still in the arguments: kept
      {"plain", Json::object(), true, Json()},     // a skill without the parameter gets none
  };
  for (const auto& c : cases) {
    ToolCall tc = call(c.tool, c.params);
    tc.timeout = 2;
    tc.timeout_given = c.given;
    EXPECT_TRUE(run_call(std::move(tc))["success"].get<bool>()) << c.tool;
    const Json& got = std::string(c.tool) == "waiter" ? waiter->last_params : plain->last_params;
    if (c.expected.is_null())
      EXPECT_FALSE(got.contains("timeout")) << got.dump();
    else
      EXPECT_EQ(got.value("timeout", Json()), c.expected) << got.dump();
  }
}

TEST_F(DispatcherTest, SkillFilesAreSentOncePerFile) {
  const fs::path a = make_file("a.txt"), b = make_file("b.csv");
  auto skill = std::make_shared<ScriptedSkill>("maker");
  skill->result.output = "made";
  skill->result.files = {a.string(), b.string(), (work / "missing.txt").string()};
  registry->register_skill(skill);

  const Json r = run_call(call("maker", {{"k", "v"}}));
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(r["files"].size(), 3u);
  EXPECT_EQ(events_of("v2_file").size(), 2u);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["description"], "Generated file: a.txt");
  EXPECT_EQ(skill->last_params["k"], "v");

  // Without a sink, or without a list, nothing is sent; files are still listed.
  events.clear();
  sent.clear();
  auto no_sink = call("maker");
  no_sink.stream_callback = nullptr;
  EXPECT_EQ(run_call(no_sink)["files"].size(), 3u);
  auto no_list = call("maker");
  no_list.sent_files = nullptr;
  EXPECT_EQ(run_call(no_list)["files"].size(), 3u);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(DispatcherTest, ThrowingSinkChangesNothing) {
  const fs::path f = make_file("x.txt");
  auto c = call("file-send", {{"file_path", f.string()}});
  c.stream_callback = [](const Json&) { throw std::runtime_error("socket closed"); };
  const Json r = run_call(c);
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(DispatcherTest, FileSendSkipsDuplicateWithinTurn) {
  make_file("doc.md", "12345");
  // The same file by "~" and by its absolute path.
  const fs::path in_home = temp_home.path() / "doc.md";
  fs::copy_file(work / "doc.md", in_home);
  const Json first = run_call(call("file-send", {{"file_path", "~/doc.md"}, {"description", "notes"}}));
  ASSERT_TRUE(first["success"].get<bool>()) << first.dump();
  const std::string id = first["data"]["file_id"];
  EXPECT_EQ(first["output"], "File sent: doc.md (ID: " + id + ", Size: 5 bytes)");
  const Json ev = events_of("v2_file").at(0)["data"];
  EXPECT_EQ(ev["url"], "/api/file/" + id + "?name=doc.md");
  EXPECT_EQ(ev["download_url"], "/api/file/" + id + "/download?name=doc.md");
  EXPECT_EQ(ev["description"], "notes");
  EXPECT_TRUE(ev.contains("stored_path"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("stored_path"));
  EXPECT_EQ(sent[0]["_source_path"], fs::canonical(in_home).string());

  const Json again = run_call(call("file-send", {{"file_path", " '" + in_home.string() + "' "}}));
  EXPECT_TRUE(again["success"].get<bool>());
  EXPECT_TRUE(again["skipped"].get<bool>());
  EXPECT_EQ(again["output"], "File already sent, skipping duplicate: doc.md");
  EXPECT_EQ(events_of("v2_file").size(), 1u);

  // A new turn sends it again.
  sent.clear();
  EXPECT_FALSE(run_call(call("file-send", {{"file_path", in_home.string()}})).contains("skipped"));
}

// Copying a file into the uploads store blocks for as long as the file is
// large: it runs on the worker pool, never on the event loop.
TEST_F(DispatcherTest, FileSendCopiesOffTheLoop) {
  const fs::path f = make_file("big.bin", std::string(1 << 16, 'x'));
  std::optional<bool> copied_on_loop;
  uploads = std::make_shared<UploadsStore>(home.path() / "uploads", [&copied_on_loop] {
    // Asked for once the copy is done, on the same thread.
    copied_on_loop = platform::loop().get_executor().running_in_this_thread();
    return std::string();
  });
  rebuild();
  const Json r = run_call(call("file-send", {{"file_path", f.string()}}));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  ASSERT_TRUE(copied_on_loop.has_value());
  EXPECT_FALSE(*copied_on_loop);
  EXPECT_EQ(fs::file_size(r["data"]["stored_path"].get<std::string>()), 1u << 16);
}

TEST_F(DispatcherTest, FileSendFailures) {
  EXPECT_EQ(run_call(call("file-send"))["error"], "Missing file_path parameter, please provide file path to send");
  EXPECT_EQ(run_call(call("file-send", {{"file_path", "/no/such.txt"}}))["error"], "File does not exist: /no/such.txt");
  auto no_sink = call("file-send", {{"file_path", make_file("q.txt").string()}});
  no_sink.stream_callback = nullptr;
  EXPECT_TRUE(run_call(no_sink)["success"].get<bool>());
  EXPECT_EQ(sent.size(), 1u);
  rebuild(deny({"file_read"}));
  EXPECT_EQ(run_call(call("file-send", {{"file_path", make_file("r.txt").string()}}))["error"],
            "[Permission] Current Agent has no file read permission, cannot send files");
}

// A path the model names is read as the document tools read one: relative
// to the agent's folder, outside its folders only with both file rights, the
// service's own secrets never, links (symbolic or hard) as what they lead to.
TEST_F(DispatcherTest, FileSendReadsAsTheDocumentToolsRead) {
  make_file("report.txt", "mine");
  const fs::path outside = temp_home.path() / "elsewhere.txt";
  std::ofstream(outside) << "other";
  const fs::path token = temp_home.path() / ".corvane" / "api_token";
  fs::create_directories(token.parent_path());
  std::ofstream(token) << "TOKEN";
  fs::create_symlink(token, work / "notes.txt");
  fs::create_hard_link(token, work / "copy.txt");

  const Json own = run_call(call("file-send", {{"file_path", "report.txt"}}));
  ASSERT_TRUE(own["success"].get<bool>()) << own.dump();
  EXPECT_EQ(sent.back()["_source_path"], (work / "report.txt").string());

  const std::string kSecret = "[Permission] The service's own secret files are never handed to a tool: ";
  for (const auto& [path, shown] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", (work / "notes.txt").string()},
           {"~/.corvane/api_token", token.string()},
           {(work / "copy.txt").string(), (work / "copy.txt").string()}})
    EXPECT_EQ(run_call(call("file-send", {{"file_path", path}}))["error"], kSecret + shown) << path;
  // Through a command's marker, and as a media file, the same.
  const Json marked =
      run_call(call("command", {{"command", "echo '__SEND_FILE__" + (work / "copy.txt").string() + "|x__END__'"}}));
  EXPECT_NE(marked["output"].get<std::string>().find("[File send failed: " + kSecret), std::string::npos)
      << marked.dump();
  EXPECT_EQ(run_call(call("playaudio", {{"file_path", "notes.txt"}}))["error"], kSecret + (work / "notes.txt").string());

  rebuild(deny({"file_write"}));
  EXPECT_EQ(run_call(call("file-send", {{"file_path", outside.string()}}))["error"],
            "[Permission] A path outside the agent's folders needs both file read and file write permission: " +
                outside.string());
  EXPECT_TRUE(run_call(call("file-send", {{"file_path", "report.txt"}}))["success"].get<bool>());
  rebuild();
  EXPECT_TRUE(run_call(call("file-send", {{"file_path", outside.string()}}))["success"].get<bool>());
  // Sent: the report, the player entry of the refused media call, the outside file.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].value("name", ""), "report.txt");
  EXPECT_EQ(sent[2].value("name", ""), "elsewhere.txt");
}

TEST_F(DispatcherTest, MediaLinks) {
  struct Case {
    std::string tool, url, title, embed, out_title;
  };
  const std::vector<Case> cases = {
      {"playvideo", "https://www.youtube.com/watch?v=abc_D-1&t=3", "My clip", "https://www.youtube.com/embed/abc_D-1",
       "My clip"},
      {"playvideo", "https://youtu.be/xyz", "", "https://www.youtube.com/embed/xyz", "YouTube Video"},
      {"playaudio", "https://music.youtube.com/playlist?list=PL12-a", "",
       "https://music.youtube.com/embed?list=PL12-a&layout=full", "YouTube Music"},
      {"playvideo", "https://www.bilibili.com/video/BV1xx411c7mD?p=1", "",
       "https://player.bilibili.com/player.html?bvid=BV1xx411c7mD&autoplay=0", "Bilibili Video"},
      {"playvideo", "https://b23.tv/AbCd", "", "https://b23.tv/AbCd", "Bilibili Video"},
      {"playaudio", "https://y.qq.com/n/ryqq/songDetail/002abc", "", "https://y.qq.com/n/ryqq/songDetail/002abc",
       "QQ Music"},
      {"playaudio", "https://music.163.com/#/song?id=123&x=1&id=456", "",
       "https://music.163.com/outchain/player?type=2&id=456&auto=0&height=66", "NetEase Cloud Music"},
      {"playvideo", "https://www.douyin.com/video/1", "", "https://www.douyin.com/video/1", "Douyin Video"},
      {"playaudio", "https://example.org/a.mp3", "", "https://example.org/a.mp3", "Online Music"},
      {"playvideo", "https://example.org/a.mp4", "", "https://example.org/a.mp4", "Online Video"},
  };
  for (const auto& c : cases) {
    events.clear();
    Json params = {{"url", c.url}};
    if (!c.title.empty()) params["title"] = c.title;
    const Json r = run_call(call(c.tool, params));
    ASSERT_TRUE(r["success"].get<bool>()) << c.url;
    EXPECT_EQ(r["output"], "Embedded " + c.out_title + " player: " + c.url);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "v2_media");
    EXPECT_EQ(events[0]["data"]["embed_url"], c.embed) << c.url;
    EXPECT_EQ(events[0]["data"]["title"], c.out_title);
    EXPECT_EQ(events[0]["data"]["media_type"], c.tool == "playaudio" ? "audio" : "video");
  }
  events.clear();
  const Json plain = run_call(call("playaudio", {{"url", "https://music.youtube.com/browse/x"}}));
  EXPECT_EQ(plain["output"], "Provided YouTube Music link (embedded playback not supported): https://music.youtube.com/browse/x");
  EXPECT_EQ(events[0]["data"]["embed_url"], "");
  EXPECT_EQ(events[0]["data"]["original_url"], "https://music.youtube.com/browse/x");

  auto no_sink = call("playvideo", {{"url", "https://youtu.be/q"}});
  no_sink.stream_callback = nullptr;
  EXPECT_EQ(run_call(no_sink)["output"],
            "Generated YouTube Video player (cannot display in non-Web environment): https://www.youtube.com/embed/q");
  EXPECT_EQ(run_call(call("playvideo"))["error"], "Please provide online link (url) or local file path (file_path)");

  // Only web links become players: a script or data link would run in the user's page.
  events.clear();
  sent.clear();
  for (const std::string url : {"javascript:alert(document.cookie)", "JavaScript://youtube.com/watch?v=x%0aalert(1)",
                                "data:text/html,<script>alert(1)</script>", "vbscript:msgbox", "//evil.example/x"}) {
    EXPECT_EQ(run_call(call("playvideo", {{"url", url}}))["error"], "Only http:// and https:// links can be played: " + url);
  }
  EXPECT_TRUE(run_call(call("playvideo", {{"url", "HTTPS://youtu.be/q"}}))["success"].get<bool>());
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(DispatcherTest, MediaLocalFileAndPermissions) {
  const fs::path mp3 = make_file("song.mp3");
  const Json r = run_call(call("playaudio", {{"file_path", mp3.string()}}));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(r["output"], "Sent audio file: song.mp3");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"_type", "media"}, {"media_type", "audio"}, {"embed_url", ""}, {"title", ""}, {"original_url", ""}}));
  EXPECT_EQ(sent[1]["description"], "Audio playback: song.mp3");
  EXPECT_EQ(run_call(call("playvideo", {{"file_path", "/no/v.mp4"}}))["error"], "File not found: /no/v.mp4");

  rebuild(deny({"network"}));
  EXPECT_EQ(run_call(call("playvideo", {{"url", "https://youtu.be/q"}}))["error"],
            "[Permission] Current Agent has no network permission, cannot play online media");
  sent.clear();
  EXPECT_TRUE(run_call(call("playaudio", {{"file_path", mp3.string()}}))["success"].get<bool>());
  rebuild(deny({"file_read"}));
  EXPECT_TRUE(run_call(call("playvideo", {{"url", "https://youtu.be/q"}}))["success"].get<bool>());
}

TEST_F(DispatcherTest, EveryCheckAsksAboutTheCallingAgent) {
  // Agent "3" lacks the right under test, agent "4" holds it; the fixed
  // checker, which grants everything, is not asked when checks go by agent.
  std::string missing;
  std::vector<std::string> asked;
  auto by_agent = [&](const std::string& agent, const std::string& cap) {
    asked.push_back(agent + ":" + cap);
    return !(agent == "3" && cap == missing);
  };
  int ovix_runs = 0;
  auto ovix = [&](Json, std::string, std::string agent) -> platform::Task<Json> {
    ++ovix_runs;
    co_return tool_success("ovix for " + agent);
  };
  rebuild(PermissionChecker{[](const std::string&) { return true; }, "main_agent"}, by_agent, ovix);
  auto probe = std::make_shared<ScriptedSkill>("probe");
  registry->register_skill(probe);
  const fs::path doc = make_file("doc.txt", "text");

  struct Case {
    std::string tool;
    Json params;
    std::string capability;
    std::string refusal;
    std::function<bool()> done;  // whether the tool acted
  };
  const std::vector<Case> cases = {
      {"command", {{"command", "echo x > ran_exec"}}, "execution",
       "[Permission] Current Agent does not have code execution permission, operation denied",
       [&] { return fs::exists(work / "ran_exec"); }},
      {"command", {{"command", "touch ran_write"}}, "file_write",
       "[Permission] Current Agent has no file write permission: this command names `touch`, a program that writes "
       "files",
       [&] { return fs::exists(work / "ran_write"); }},
      {"command", {{"command", "cat doc.txt > ran_read"}}, "file_read",
       "[Permission] Current Agent has no file read permission: this command names `cat`, a program that reads files",
       [&] { return fs::exists(work / "ran_read"); }},
      {"file-send", {{"file_path", doc.string()}}, "file_read",
       "[Permission] Current Agent has no file read permission, cannot send files", [&] { return !sent.empty(); }},
      {"playaudio", {{"url", "https://example.org/a.mp3"}}, "network",
       "[Permission] Current Agent has no network permission, cannot play online media", [&] { return !sent.empty(); }},
      {"ovix", {{"action", "friend_list"}}, "remote_comm",
       "[Permission] Current Agent has no ovix cross-device communication permission, cannot use Ovix tool",
       [&] { return ovix_runs > 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.params.dump());
    missing = c.capability;
    for (const std::string agent : {"3", "4"}) {
      for (const char* f : {"ran_exec", "ran_write", "ran_read"}) fs::remove(work / f);
      sent.clear();
      ovix_runs = 0;
      asked.clear();
      auto as_agent = call(c.tool, c.params);
      as_agent.agent_path = agent;
      as_agent.agent_id = agent;
      const Json r = run_call(as_agent);
      EXPECT_NE(std::find(asked.begin(), asked.end(), agent + ":" + c.capability), asked.end()) << agent;
      if (agent == "3") {
        EXPECT_EQ(r["error"], c.refusal) << r.dump();
        EXPECT_FALSE(c.done());
      } else {
        EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
        EXPECT_TRUE(c.done());
      }
    }
  }

  // A skill gets the caller's check; a call that names no agent acts for the main agent "1".
  missing = "file_write";
  auto skill_call = call("probe");
  skill_call.agent_path = "3";
  run_call(skill_call);
  ASSERT_TRUE(probe->last_call.check_permission);
  EXPECT_FALSE(probe->last_call.check_permission("file_write"));
  EXPECT_TRUE(probe->last_call.check_permission("file_read"));
  asked.clear();
  run_call(call("probe"));
  EXPECT_EQ(asked, (std::vector<std::string>{"1:execution", "1:file_read", "1:file_write", "1:network",
                                             "1:local_comm", "1:remote_comm"}));
  // The skill's own check answers from the rights read when the call began.
  probe->last_call.check_permission("file_write");
  EXPECT_EQ(asked.size(), 6u);

  // A check that fails refuses.
  rebuild(std::nullopt, [](const std::string&, const std::string&) -> bool { throw std::runtime_error("db gone"); });
  EXPECT_EQ(run_call(call("file-send", {{"file_path", doc.string()}}))["error"],
            "[Permission] Current Agent has no file read permission, cannot send files");
}

// Where the light sandbox cannot run, a turn whose starters may not reach the
// agent's files runs no command, and the refusal says why; the agent's own
// turn runs it on this machine as before.
TEST_F(DispatcherTest, WithoutTheLightSandboxATurnOtherAgentsStartedRunsNoCommand) {
  ExecutorSettings s = settings();
  s.isolation_tool = "no-such-isolation-tool";
  engine = make(s);
  for (const char* path : {"3", "4"}) {
    data::AgentConfig a;
    a.path = a.id = path;
    a.name = std::string("agent") + path;
    a.execution_mode = "local";
    storage->create(a);
  }
  rebuild(std::nullopt, [](const std::string&, const std::string&) { return true; });
  auto touch = [&](TurnStarters started_by) {
    auto c = call("command", {{"command", "touch ran_here"}});
    c.agent_path = c.agent_id = "3";
    c.request.started_by = std::move(started_by);
    return run_call(c);
  };
  const Json refused = touch({"4"});
  const std::string error = refused.value("error", "");
  EXPECT_NE(error.find("Agent 4, who started this turn"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot run on this host"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(work / "ran_here"));
  const Json own = touch({});
  EXPECT_TRUE(own.value("success", false)) << own.dump();
  EXPECT_TRUE(fs::exists(work / "ran_here"));
}

// A turn that took other agents' input (a private message, an alarm they
// set, their mentions) runs every tool with no more than each of them holds,
// and commands in a sandbox unless every one of them runs on this machine;
// one whose starters may not reach the agent's files works in their exchange
// folder.
TEST_F(DispatcherTest, ATurnOtherAgentsStartedRunsWithWhatEachOfThemHolds) {
  for (const auto& [path, mode] :
       {std::pair{"1", "local"}, std::pair{"3", "local"}, std::pair{"4", "local"}, std::pair{"5", "sandbox"}}) {
    data::AgentConfig a;
    a.path = a.id = path;
    a.name = std::string("agent") + path;
    a.execution_mode = mode;
    storage->create(a);
  }
  rebuild(std::nullopt, [](const std::string& agent, const std::string& cap) { return !(agent == "4" && cap == "file_write"); });
  auto probe = std::make_shared<ScriptedSkill>("probe");
  registry->register_skill(probe);
  auto as_three = [&](std::string tool, Json params, TurnStarters started_by) {
    auto c = call(std::move(tool), std::move(params));
    c.agent_path = c.agent_id = "3";
    c.request.started_by = std::move(started_by);
    return c;
  };
  struct Case {
    TurnStarters started_by;
    bool writes;
    std::string mode;      // the mode a skill of the turn sees
    std::string exchange;  // the exchange folder it works in; empty: the workspace
  };
  const std::vector<Case> cases = {
      {{}, true, "local", ""},               // a person's turn: agent 3's own rights and mode
      {{"3"}, true, "local", ""},            // its own alarm
      {{"1"}, true, "local", ""},            // agent 1 reads every agent's files
      {{"4"}, false, "local", "4"},          // agent 4 may not write, and runs on this machine; it
                                             // reaches no more of agent 3's than its exchange folder
      {{"5"}, true, "sandbox", "5"},         // agent 5 may write, in a sandbox
      {{"5", "4"}, false, "sandbox", "4+5"},  // both bound the turn
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::join(c.started_by, ","));
    fs::remove(work / "ran_write");
    const Json touched = run_call(as_three("command", {{"command", "touch ran_write"}}, c.started_by));
    if (!c.writes) {
      // The refusal names who lacks the right: agent 4, not agent 3, which holds it.
      EXPECT_EQ(touched["error"], "[Permission] Agent 4, who started this turn, has no file write permission: this "
                                  "command names `touch`, a program that writes files");
      EXPECT_FALSE(fs::exists(work / "ran_write"));
    } else if (c.mode != "sandbox") {
      EXPECT_TRUE(fs::exists(work / "ran_write")) << touched.dump();
    }
    run_call(as_three("probe", Json::object(), c.started_by));
    ASSERT_TRUE(probe->last_call.check_permission);
    EXPECT_EQ(probe->last_call.check_permission("file_write"), c.writes);
    EXPECT_TRUE(probe->last_call.check_permission("execution"));
    EXPECT_EQ(probe->last_call.request.execution_mode, c.mode);
    const std::string& folder = probe->last_call.request.work_dir;
    if (c.exchange.empty()) {
      EXPECT_EQ(folder.find("/exchange"), std::string::npos) << folder;
    } else {
      EXPECT_TRUE(folder.ends_with("/agents/3/workspace/exchange/" + c.exchange)) << folder;
      EXPECT_TRUE(fs::is_directory(folder)) << folder;
      // Its commands write the exchange folder only when agent 3 and every
      // starter may write files, whatever program does the writing.
      if (platform::run_until_complete(engine->light_isolation_available())) {
        const Json echoed = run_call(as_three("command", {{"command", "echo x > made_by_turn"}}, c.started_by));
        EXPECT_EQ(fs::exists(fs::path(folder) / "made_by_turn"), c.writes) << echoed.dump();
      }
    }
  }
  // What another agent wrote is kept neither as knowledge nor as a memory,
  // and each refusal says which of the two it refused.
  auto knowledge = as_three("save_knowledge", {{"content", "what agent 4 said"}}, {"4"});
  knowledge.request.knowledge_dir = (work / "kb").string();
  const std::string refused = run_call(knowledge).value("error", "");
  EXPECT_NE(refused.find("is not kept as an entry of the knowledge base of agent 3"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("memor"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(work / "kb"));
  // A right the calling agent lacks itself is its own to name.
  rebuild(std::nullopt, [](const std::string& agent, const std::string& cap) { return !(agent == "3" && cap == "file_write"); });
  EXPECT_EQ(run_call(as_three("command", {{"command", "touch ran_write"}}, {"4"}))["error"],
            "[Permission] Current Agent has no file write permission: this command names `touch`, a program that "
            "writes files");
  // A check bound to one agent cannot ask the others: it grants nothing then.
  rebuild(PermissionChecker{[](const std::string&) { return true; }, "main_agent"});
  run_call(as_three("probe", Json::object(), {"4"}));
  ASSERT_TRUE(probe->last_call.check_permission);
  EXPECT_FALSE(probe->last_call.check_permission("file_read"));
}

}  // namespace
}  // namespace corvane::tools
