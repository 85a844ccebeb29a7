// The context block: golden text for a fixed clock, zone and host, each
// section's rules, and the budget's cropping order.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "agents/context_builder.hpp"
#include "agents/host_probe.hpp"
#include "agents/request_overrides.hpp"
#include "data/memory_manager.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/outside_links.hpp"
#include "support/temp_home.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::agents {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// Parent folders are made first because an ofstream does not create them. Binary mode keeps the
// byte count equal to data.size(), which the size checks in the knowledge tests depend on. The
// stream is a temporary, so it is flushed and closed at the end of the statement, before a caller
// can read the file.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Writes a stub script and sets its executable bits, so that the file can pass for a program on a
// search path. The stub does nothing; the answers come from the fake runner.
void make_program(const fs::path& p) {
  write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
}

// A message gets a "key" metadata entry only when a key is given. The golden test uses "reasoning"
// there to mark a message that must not show up in the dialog section.
llm::Message said(const std::string& role, const std::string& text, const std::string& key = "") {
  llm::Message m(role, text);
  if (!key.empty()) m.metadata["key"] = key;
  return m;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Shares one fake clock, one scripted command runner and one already probed host between the
// builders of a test. Everything on disk goes below home(), so a test changes what a builder sees
// by writing files there or rows into memory_store().
class ContextBuilderTest : public corvane::test::TempHomeTest {
 protected:
  // The order matters: the stub programs and the scripted python3 answer must be in place before
  // probe_now() looks for them.
  void SetUp() override {
    // A fixed host: three programs on a private search path, python3 answers,
    // no node.
    for (const char* name : {"python3", "git", "sh"}) make_program(home() / "bin" / name);
    // The version line in the runtime section is this output with its trailing newline removed.
    runner.on("python3", platform::FakeCommandRunner::result(0, "Python 3.11.2\n"));
    HostProbe::Sources src;
    src.path_list = (home() / "bin").string();
    // Every variable but SHELL reads as unset, so the environment of the machine running the tests
    // cannot reach the expected text.
    src.getenv = [](const std::string& name) -> std::optional<std::string> {
      if (name == "SHELL") return "/bin/bash";
      return std::nullopt;
    };
    // The probe gets a plain pointer to the fixture's runner. The runner is declared before host
    // and is therefore destroyed after it.
    src.runner = &runner;
    src.system = "Linux";
    src.release = "6.1.0-test";
    src.machine = "x86_64";
    host = std::make_shared<HostProbe>(src);
    // Runs the version probes to their end here. Without this a build could come before the Python
    // line is known, as the slow probe test shows, and the golden text would not match.
    host->probe_now();
    // The program folder starts empty, with neither sources nor a start script, which is why the
    // golden block has no exec_warnings section.
    fs::create_directories(home() / "prog");
  }

  // Builders take their time, zone, host facts and folders from here rather than from the machine.
  // Tests that need another host copy this and replace o.host.
  ContextBuilderOptions options() {
    ContextBuilderOptions o;
    o.clock = &clock;
    // This zone is eight hours ahead of UTC, so the clock's midnight UTC has to appear as 08:00:00
    // in the datetime section.
    o.time_zone = [] { return std::string("Asia/Shanghai"); };
    o.host = host;
    o.data_dir = home() / "data";
    o.program_root = home() / "prog";
    return o;
  }

  // The defaults give a builder without memory, skills or knowledge base. The window of 200000
  // tokens is large enough that the golden block is not cropped, and the 10000 is the character
  // limit that the long text test checks.
  std::unique_ptr<ContextBuilder> builder(std::shared_ptr<data::MemoryManager> mm = nullptr,
                                          std::shared_ptr<tools::SkillRegistry> reg = nullptr,
                                          std::optional<std::string> kb = std::nullopt, long long window = 200000) {
    return std::make_unique<ContextBuilder>(std::move(mm), std::move(reg), std::move(kb), window, 10000, options());
  }

  // The store reads the fixture's clock through a captured this, so it must not outlive the
  // fixture. initialize() comes before the handle is given out because insert_memory writes
  // straight to the memories table.
  std::shared_ptr<data::MemoryManager> memory_store() {
    auto mm = std::make_shared<data::MemoryManager>((home() / "data" / "memory.db").string(),
                                                    [this] { return clock.now(); });
    mm->initialize();
    return mm;
  }

  // Writes a row by SQL so that a test can choose the importance, update time and expiry itself.
  // Each row is filed under agent 1. An empty expires_at means the row does not expire: the index
  // test lists such rows and drops one whose date has passed.
  void insert_memory(data::MemoryManager& mm, const std::string& session, const std::string& key,
                     const std::string& content, const std::string& summary, double importance,
                     const std::string& updated_at, const std::string& expires_at = "") {
    SQLite::Statement st(mm.connection(),
                         "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, "
                         "importance, access_count, created_at, updated_at, expires_at) "
                         "VALUES (?, ?, 1, ?, ?, ?, '{}', ?, 0, ?, ?, ?)");
    // The counter gives ids mem_1, mem_2 and so on, so rows with the same session and key still
    // have different ids.
    st.bind(1, "mem_" + std::to_string(++seq));
    st.bind(2, session);
    st.bind(3, key);
    st.bind(4, content);
    st.bind(5, summary);
    st.bind(6, importance);
    // Positions 7 and 8 are created_at and updated_at; both get the same time, so a test row looks
    // as if it had never been changed since it was made.
    st.bind(7, updated_at);
    st.bind(8, updated_at);
    st.bind(9, expires_at);
    st.exec();
  }

  platform::FakeClock clock;  // 2025-01-01T00:00:00Z: Wednesday 08:00 in Shanghai
  platform::FakeCommandRunner runner;
  // Shared with the builders through options(), so several builders in one test use the results of
  // a single probe run.
  std::shared_ptr<HostProbe> host;
  int seq = 0;
};

// Fixes the whole block byte by byte, including section order, blank lines between sections and
// the placeholder of each section that has no source. A change to any wording in the builder has
// to be made here too.
TEST_F(ContextBuilderTest, GoldenBlockForAFixedClockZoneAndHost) {
  auto b = builder();
  ContextInputs in;
  in.agent_name = "Ada <Dev>";
  in.agent_description = "Tester's agent";
  in.session_id = "s1";
  // Three digest rules meet here: a message is shown by its first line, so "with detail" is
  // dropped; both roles get a label; and the message marked "reasoning" is left out.
  in.conversation_history = {said("user", "first question\nwith detail"), said("assistant", "first answer"),
                             said("assistant", "thinking...", "reasoning")};
  // The outer spaces are stripped and the ampersand is escaped, so the section reads "hello &amp;
  // bye".
  in.user_typed_text = "  hello & bye  ";
  // The agent path becomes a folder name below data/agents, here data/agents/3/workspace.
  in.agent_path = "3";
  ContextBlocks out = b->build_context(in);

  const std::string ws = (home() / "data" / "agents" / "3" / "workspace").string();
  const std::string expected =
      "<context>\n"
      "<whomi>\n"
      "Name: Ada &lt;Dev&gt;\n"
      "Description: Tester&#x27;s agent\n"
      "Working directory: " + ws + "\n"
      "File save instructions: files generated via file_write or code should be saved to the userfiles "
      "subdirectory of the working directory. To send files to the user, use the file-send tool.\n"
      "</whomi>\n"
      "<tools>\n"
      "(no tools available)\n"
      "</tools>\n"
      "\n"
      "<runtime_env>\n"
      "Operating system: Linux 6.1.0-test (x86_64)\n"
      "Default shell: /bin/bash\n"
      "Available commands: python3, git, sh\n"
      "Python: Python 3.11.2\n"
      "</runtime_env>\n"
      "<datetime>\n"
      "Current time: 2025-01-01 Wednesday 08:00:00\n"
      "Time zone: Asia/Shanghai\n"
      "</datetime>\n"
      "<automemory_index>\n"
      "(Memory system not enabled)\n"
      "</automemory_index>\n"
      "<recall_memory>\n"
      "(Memory system not enabled)\n"
      "</recall_memory>\n"
      "\n"
      "<knowledge>\n"
      "(Knowledge base not configured)\n"
      "</knowledge>\n"
      "\n"
      "<resentdialog>\n"
      "[User] first question\n"
      "[Assistant] first answer\n"
      "</resentdialog>\n"
      "<userprint>\n"
      "hello &amp; bye\n"
      "</userprint>\n"
      "<usersays>\n"
      "\n"
      "</usersays>\n"
      "<task_plan>\n"
      "(no current task plan)\n"
      "</task_plan>\n"
      "\n"
      "</context>";
  EXPECT_EQ(out.context, expected);
  // When nothing is cropped, head and tail joined by one newline are exactly the context. The tiny
  // window test shows the case where this no longer holds.
  EXPECT_EQ(out.static_head + "\n" + out.dynamic_tail, expected);
  EXPECT_TRUE(out.static_head.starts_with("<context>\n<whomi>"));
  // The split falls just before the datetime section, so text that changes with the clock is in
  // the tail and the head can stay the same from one turn to the next.
  EXPECT_TRUE(out.static_head.ends_with("</runtime_env>"));
  EXPECT_TRUE(out.dynamic_tail.starts_with("<datetime>"));
  // Building the context has a side effect: it creates the workspace's userfiles folder that the
  // file save instructions name.
  EXPECT_TRUE(fs::is_directory(ws + "/userfiles"));
  // Probes ran once, in the probe, not per build.
  b->build_context(in);
  // One call covers SetUp and both builds: python3 was asked once, and node is not on the search
  // path.
  EXPECT_EQ(runner.call_count(), 1u);
}

// With no history the dialog section is dropped entirely, tags included, whereas the two user
// sections are always written. When both texts are given, the voice text fills usersays and
// userprint stays empty.
TEST_F(ContextBuilderTest, EmptyHistoryLeavesTheDigestOutAndVoiceWinsOverTyping) {
  auto b = builder();
  ContextInputs in;
  in.user_typed_text = "typed";
  in.user_voice_text = " spoken <words> ";
  std::string block = b->build_context(in).context;
  EXPECT_FALSE(contains(block, "resentdialog"));
  EXPECT_TRUE(contains(block, "<userprint>\n\n</userprint>\n<usersays>\nspoken &lt;words&gt;\n</usersays>"));
  // Name and description keep their lines even when empty, and an unset agent path falls back to
  // the workspace of agent 1.
  EXPECT_TRUE(contains(block, "<whomi>\nName: \nDescription: \nWorking directory: " +
                                  (home() / "data" / "agents" / "1" / "workspace").string()));
  // The plan is stripped at both ends before it is escaped; the spaces inside it are kept.
  EXPECT_EQ(b->build_task_plan("  1. do <it>  "), "<task_plan>\n1. do &lt;it&gt;\n</task_plan>");
}

TEST_F(ContextBuilderTest, TheUserSectionsShowTheBeginningOfALongText) {
  // The turn's user message carries the whole text; its section shows the
  // first max_message_chars of it, as the dialog section shows a message.
  auto b = builder();
  // Length is counted in characters, not bytes, and the lines hold multi-byte characters, so a cut
  // at a byte position would give a different text from the expected one.
  std::string log;
  while (platform::text::length(log) < 25000) log += "GET /api/orders 200 <ok> 日志\n";
  // Returns the text between a tag's opening and closing lines. The tag must be present in the
  // block. An empty body works too: the closing pattern begins with the newline that directly
  // follows the opening line, so the result has length zero.
  auto section = [](const std::string& block, const std::string& tag) {
    const std::string open = "<" + tag + ">\n", close = "\n</" + tag + ">";
    const std::size_t from = block.find(open) + open.size();
    return block.substr(from, block.find(close, from) - from);
  };
  // The order is truncate, strip, escape. The limit therefore counts raw characters: "<ok>" uses 4
  // of the 10000 although it is 10 characters long once escaped. The marker is added last and does
  // not count against the limit.
  const std::string shown = xml_escape(platform::text::strip(platform::text::truncate(log, 10000))) +
                            "\n... [content truncated]";
  struct Case {
    std::string typed, voice, tag, body;
  };
  // The second case also has typed text, to check that a long voice text still wins. The third has
  // exactly 10000 characters and must come back whole, without the truncation marker.
  const Case cases[] = {
      {log, "", "userprint", shown},
      {"typed", log, "usersays", shown},
      {std::string(10000, 'x'), "", "userprint", std::string(10000, 'x')},  // exactly the share: whole
  };
  for (const Case& c : cases) {
    ContextInputs in;
    in.user_typed_text = c.typed;
    in.user_voice_text = c.voice;
    // Only the tag and the typed size are added to a failure message, since the texts themselves
    // run to thousands of characters.
    EXPECT_EQ(section(b->build_context(in).context, c.tag), c.body) << c.tag << " " << c.typed.size();
  }
}

// An override prompt appears as an "Additional instructions" line, escaped but with its line break
// kept. The section then has no working directory or file save lines.
TEST_F(ContextBuilderTest, OverridePromptAndUnsafeAgentPath) {
  auto b = builder();
  std::string whomi = b->build_whomi("A", "d", std::string("Be \"brief\"\nand kind"), std::string("../../x"));
  EXPECT_EQ(whomi, "<whomi>\nName: A\nDescription: d\nAdditional instructions: Be &quot;brief&quot;\nand kind\n</whomi>");
  // Joined to data/agents, the path "../../x" would climb two levels and land in home()/x. That
  // folder must not have been created.
  EXPECT_FALSE(fs::exists(home() / "x"));
}

// The third case holds an entity already, and its ampersand is escaped again, giving "&amp;amp;".
// The second shows that ampersands brought in by escaping are left alone: "<" becomes "&lt;" and
// not "&amp;lt;".
TEST(XmlEscape, EntitiesInOrder) {
  EXPECT_EQ(xml_escape(""), "");
  EXPECT_EQ(xml_escape("A<B>"), "A&lt;B&gt;");
  EXPECT_EQ(xml_escape("it's \"&amp;\""), "it&#x27;s &quot;&amp;amp;&quot;");
  EXPECT_EQ(xml_escape("中文 ok"), "中文 ok");
}

TEST(TokenEstimate, CjkAndOtherCharacters) {
  const std::pair<std::string, long long> cases[] = {
      {"", 0}, {"abc", 1}, {"一二三四五六七八九十aaaaaaaaaaaaaaaaaaaa", 20}, {"中", 1}, {"ab", 0}, {"ののの", 1},
      // Long ASCII runs around other characters, on and off eight-byte edges.
      {std::string(17, 'a') + "中" + std::string(9, 'b'), 10}, {"abcdefgh\u00e9", 3}, {std::string(80, 'x'), 28}};
  for (const auto& [s, n] : cases) EXPECT_EQ(estimate_tokens(s), n) << s;
}

// A skill with one required parameter that has a description and one optional parameter that has
// none, so both forms of a parameter line are covered. The tests here read its schema and do not
// run it.
class FixedSkill final : public tools::Skill {
 public:
  FixedSkill() {
    name = "file-read";
    description = "Reads <a> file";
    parameters = {tools::SkillParameter("path", "string", "Path to read", true),
                  tools::SkillParameter("limit", "integer", "", false)};
  }
  // Needed to make the class concrete; it finishes at once with a default result.
  platform::Task<tools::SkillResult> execute(Json, tools::SkillCall) override { co_return tools::SkillResult{}; }
};

TEST_F(ContextBuilderTest, ToolsSectionListsSchemasWithParameters) {
  // The folder is never created, so the registry starts with no skills and holds just what the
  // test registers.
  auto reg = std::make_shared<tools::SkillRegistry>(home() / "no-skills");
  auto b = builder(nullptr, reg);
  EXPECT_EQ(b->build_tools(reg.get()), "<tools>\n(no tools available)\n</tools>");
  reg->register_skill(std::make_shared<FixedSkill>());
  // The optional parameter has an empty description, so its line ends after "(optional)" without a
  // trailing dash. The skill's own description is escaped.
  EXPECT_EQ(b->build_tools(reg.get()),
            "<tools>\n"
            "- file-read: Reads &lt;a&gt; file\n"
            "  Parameters:\n"
            "    path: string (required) - Path to read\n"
            "    limit: integer (optional)\n"
            "</tools>");
}

// The section is kept between turns and written again only when the enabled
// skills change; what it says is always what a fresh write says.
TEST_F(ContextBuilderTest, ToolsSectionIsKeptUntilTheEnabledSkillsChange) {
  auto reg = std::make_shared<tools::SkillRegistry>(home() / "no-skills");
  auto b = builder(nullptr, reg);
  // A new builder has kept nothing from earlier calls, so its text is the reference that b's kept
  // section must equal after each change.
  auto fresh = [&] { return builder(nullptr, reg)->build_tools(reg.get()); };
  reg->register_skill(std::make_shared<FixedSkill>());
  const std::string first = b->build_tools(reg.get());
  EXPECT_EQ(b->build_tools(reg.get()), first);

  // Same class with another name, so the registry holds it as a second entry beside file-read.
  auto other = std::make_shared<FixedSkill>();
  other->name = "file-write";
  other->description = "Writes a file";
  reg->register_skill(other);
  const std::string two = b->build_tools(reg.get());
  EXPECT_NE(two.find("- file-write: Writes a file"), std::string::npos);
  EXPECT_EQ(two, fresh());

  // Switching a skill off leaves it registered but must take it out of the section. Switching it
  // on again must bring back the earlier text exactly, including the order of the skills.
  reg->toggle("file-read", false);
  EXPECT_EQ(b->build_tools(reg.get()).find("file-read"), std::string::npos);
  EXPECT_EQ(b->build_tools(reg.get()), fresh());
  reg->toggle("file-read", true);
  EXPECT_EQ(b->build_tools(reg.get()), two);

  // A namesake replacing a skill brings its own schema.
  auto replaced = std::make_shared<FixedSkill>();
  // The name and the number of enabled skills stay the same here, so a builder that compared just
  // those would go on showing the old description.
  replaced->description = "Reads files, newer";
  reg->register_skill(replaced);
  EXPECT_NE(b->build_tools(reg.get()).find("- file-read: Reads files, newer"), std::string::npos);
  EXPECT_EQ(b->build_tools(reg.get()), fresh());

  // These are ASSERTs because the empty section expected next makes sense only once both skills
  // are gone.
  ASSERT_TRUE(reg->unregister("file-read"));
  ASSERT_TRUE(reg->unregister("file-write"));
  EXPECT_EQ(b->build_tools(reg.get()), "<tools>\n(no tools available)\n</tools>");
}

// Facts that are not known lose their whole line, as with Python here, but "Available commands:"
// stays with nothing after it.
TEST_F(ContextBuilderTest, HostWithoutNodeOrPythonShowsNeither) {
  platform::FakeCommandRunner none;
  HostProbe::Sources src;
  // This folder does not exist. A search path entry that is missing must simply yield no programs.
  src.path_list = (home() / "empty-bin").string();
  src.runner = &none;
  src.system = "Linux";
  src.release = "r";
  src.machine = "m";
  auto probe = std::make_shared<HostProbe>(src);
  probe->probe_now();
  auto o = options();
  o.host = probe;
  // Made directly instead of through builder(), because builder() always takes the fixture's host
  // from options().
  ContextBuilder b(nullptr, nullptr, std::nullopt, 200000, 10000, o);
  EXPECT_EQ(b.build_runtime_env(), "<runtime_env>\nOperating system: Linux r (m)\nAvailable commands: \n</runtime_env>");
}

// Holds the version probe inside its fake child process and checks that the runtime section is
// still returned, at first without the version and later with it.
TEST_F(ContextBuilderTest, SlowVersionProbesNeverHoldUpABuild) {
  std::promise<void> release;
  // A shared_future can be copied, so the handler below can hold its own copy; a plain future can
  // only be moved.
  std::shared_future<void> released = release.get_future().share();
  platform::FakeCommandRunner slow;
  slow.on([](const platform::ProcessOptions& o) { return o.argv[0] == "python3"; },
          [released](const platform::ProcessOptions&) {
            // Blocks whichever thread runs the probe until the test calls release.set_value(). If
            // a build ran the probe itself, it would hang here.
            released.wait();
            return platform::FakeCommandRunner::result(0, "Python 3.12.0\n");
          });
  HostProbe::Sources src;
  src.path_list = (home() / "bin").string();
  src.runner = &slow;
  src.system = "Linux";
  // probe_now() is deliberately not called in this test, so the version has to arrive from work
  // done outside the build.
  auto probe = std::make_shared<HostProbe>(src);
  auto o = options();
  o.host = probe;
  ContextBuilder b(nullptr, nullptr, std::nullopt, 200000, 10000, o);
  // The probe is still waiting for its child: the section goes without it.
  EXPECT_FALSE(contains(b.build_runtime_env(), "Python:"));
  // The command list does not wait for the versions. This check and the one before are EXPECTs, so
  // a failure still lets the test reach set_value() and free the waiting handler.
  EXPECT_TRUE(contains(b.build_runtime_env(), "Available commands: python3, git, sh"));
  // Must come before the loop that waits for versions_ready(), since the handler cannot return
  // until the promise is set.
  release.set_value();
  while (!probe->versions_ready()) std::this_thread::yield();
  EXPECT_TRUE(contains(b.build_runtime_env(), "\nPython: Python 3.12.0\n"));
  // Three calls to build_runtime_env() share one run of python3.
  EXPECT_EQ(slow.call_count(), 1u);
}

// Both signs are needed: with the source file alone the result is empty. The same builder gives
// the notice once start.sh exists, so the first empty answer is not kept.
TEST_F(ContextBuilderTest, ExecWarningsOnlyInASourceCheckoutWithAStartScript) {
  auto b = builder();
  write_file(home() / "prog" / "src" / "app" / "main.cpp", "int main() {}\n");
  EXPECT_EQ(b->build_exec_warnings(), "");
  write_file(home() / "prog" / "start.sh", "#!/bin/sh\n");
  std::string w = b->build_exec_warnings();
  EXPECT_TRUE(w.starts_with("<exec_warnings>\n[Execution environment notice]"));
  EXPECT_TRUE(contains(w, "- Do NOT execute: bash start.sh / ./start.sh (same as above, startup script)"));
  EXPECT_TRUE(w.ends_with("</exec_warnings>"));
}

// ---- budget ---------------------------------------------------------------------------

std::string padded_section(const std::string& tag) {
  // Has the same line layout as the cropped form, so a section can be swapped by plain text
  // replacement. The thousand letters make it far larger than the placeholder, so each blanking
  // saves a clear number of tokens.
  return "<" + tag + ">\n" + std::string(1000, 'x') + "\n</" + tag + ">";
}

// Walks the crop order rather than the block, so the result is in blanking order whatever the
// order of sections in the text. A section counts only when its body is exactly the placeholder.
std::vector<std::string> cropped_tags(const std::string& block) {
  std::vector<std::string> out;
  for (const auto& tag : budget_crop_order()) {
    if (contains(block, "<" + tag + ">\n(Cropped due to insufficient token budget)\n</" + tag + ">")) out.push_back(tag);
  }
  return out;
}

// Blanks one more section per round and compares the builder's result with a block cropped by
// hand, which checks the order as well as the stopping point.
TEST_F(ContextBuilderTest, BudgetBlanksSectionsInTheFixedOrderAndStopsWhenItFits) {
  // Every croppable section but skill_prompts (never in a block), plus one
  // that is never cropped.
  std::string block = "<context>\n" + padded_section("whomi");
  for (const char* tag : {"automemory_index", "recall_memory", "knowledge", "recent_summary", "resentdialog",
                          "task_plan"}) {
    block += "\n" + padded_section(tag);
  }
  block += "\n</context>";
  const long long full = estimate_tokens(block);
  // This order differs from the order in the block: automemory_index comes first there among the
  // croppable sections but is blanked last.
  const std::vector<std::string> order = {"recent_summary", "task_plan", "knowledge", "recall_memory",
                                          "resentdialog", "automemory_index"};
  auto b = builder();
  // Integer division loses less than one token and the added 4 more than makes up for it, so 0.75
  // of the window is never below the block's size. For full = 100 the window is 137 and the budget
  // 102.75, and the block must come back unchanged.
  EXPECT_EQ(b->enforce_token_budget(block, 0.75, full * 4 / 3 + 4), block);
  // A budget that the block meets exactly once the first k sections are
  // blanked must blank those k and no more.
  std::string cropped = block;
  for (std::size_t k = 1; k <= order.size(); ++k) {
    const std::string& tag = order[k - 1];
    // The hand-made block is carried from round to round, so after round k exactly the first k
    // sections are blanked.
    cropped.replace(cropped.find(padded_section(tag)), padded_section(tag).size(),
                    "<" + tag + ">\n(Cropped due to insufficient token budget)\n</" + tag + ">");
    long long budget = estimate_tokens(cropped);
    // Gives a budget just above the wanted size: for 100 tokens the window is 135 and the budget
    // 101.25. Leaving one section fewer blanked would cost over 300 tokens more, so the builder
    // has to reach k, and the fit at k has to stop it.
    long long window = budget * 4 / 3 + 2;
    std::string out = b->enforce_token_budget(block, 0.75, window);
    EXPECT_EQ(cropped_tags(out), std::vector<std::string>(order.begin(), order.begin() + k)) << k;
    EXPECT_EQ(out, cropped) << k;
  }
}

// Ten tokens cannot hold even the sections that are never cropped. The builder then blanks all it
// may and returns the result anyway, still over budget, rather than failing or dropping a section.
TEST_F(ContextBuilderTest, TinyWindowBlanksEverythingAndReturnsTheBlockOverBudget) {
  auto mm = memory_store();
  // The memory, the knowledge folder, the message and the plan each give one croppable section
  // real content.
  insert_memory(*mm, "global", "user_pref", "likes tea", "tea", 0.7, "2025-01-01T07:00:00+08:00");
  fs::create_directories(home() / "kb");
  auto b = builder(mm, nullptr, (home() / "kb").string(), 10);
  ContextInputs in;
  in.session_id = "s";
  in.recall = "tea";
  in.conversation_history = {said("user", "hi")};
  in.task_plan = "step";
  ContextBlocks out = b->build_context(in);
  // recent_summary is missing from the list because no session turns were stored, so that section
  // is not in the block at all.
  EXPECT_EQ(cropped_tags(out.context), (std::vector<std::string>{"task_plan", "knowledge", "recall_memory",
                                                                 "resentdialog", "automemory_index"}));
  EXPECT_TRUE(contains(out.context, "<whomi>\nName: "));
  EXPECT_TRUE(contains(out.context, "<runtime_env>"));
  EXPECT_TRUE(contains(out.context, "<datetime>"));
  // Head and tail are the block before the budget.
  EXPECT_NE(out.static_head + "\n" + out.dynamic_tail, out.context);
}

// ---- memory sections -------------------------------------------------------------------

TEST_F(ContextBuilderTest, MemoryIndexGroupsNumbersAndMarks) {
  // Checks how the index groups rows by category, numbers them across groups and marks their
  // importance. Grouping goes before importance: the notes row has the highest importance of the
  // listed rows but comes last.
  auto mm = memory_store();
  auto b = builder(mm);
  // While the store is empty the prepared line is not shown either; "(No memories yet)" takes its
  // place.
  EXPECT_EQ(b->build_memory("", "- prepared line"),
            "<automemory_index>\n"
            "Below is your memory index (fuzzy memory), with all memory categories and summaries you have saved.\n"
            "If you need the full content of a specific memory, search for it with the recall_memory tool.\n"
            "\n"
            "(No memories yet)\n"
            "</automemory_index>\n"
            "<recall_memory>\n(no recall for this turn)\n</recall_memory>");

  insert_memory(*mm, "s", "notes", "free note", "", 0.9, "2025-01-01T07:00:00+08:00");
  // The part of the key before the dot is dropped, so this row counts as a user preference. Its
  // importance of 0.8 earns three stars.
  insert_memory(*mm, "global", "agent3.user_pref", "likes green tea", "green tea", 0.8, "2024-12-30T10:00:00+08:00");
  // With a blank content and no summary there is nothing to print, so the line is left out. The
  // row still uses up number 3 and is part of the total of 6, which is why the list goes from 2 to
  // 4.
  insert_memory(*mm, "global", "error_pattern", "  ", "", 0.7, "2024-12-29T10:00:00+08:00");
  // Without a summary the content is shown instead. An importance of 0.6 gives two stars, while
  // the 0.59 further down gives one.
  insert_memory(*mm, "global", "error_pattern", "disk full <fix: clean>", "", 0.6, "2024-12-28T10:00:00+08:00");
  // Listed first although its importance is 0.0, because intent is the leading group.
  insert_memory(*mm, "s", "user_intent", "wants a report", "report", 0.0, "2024-12-27T10:00:00+08:00");
  // An empty key puts the row under "Other memories". Its text is cut to the first line and then
  // to 60 characters followed by dots.
  insert_memory(*mm, "s", "", std::string(70, 'c') + "\nmore", "", 0.59, "2024-12-26T10:00:00+08:00");
  // Expired one day before the fake clock's date, so it is neither listed nor counted, despite its
  // importance of 0.9.
  insert_memory(*mm, "s", "task_summary", "expired", "gone", 0.9, "2024-12-26T10:00:00+08:00",
                "2024-12-31T00:00:00+08:00");

  // The prepared text goes above the numbered entries. Its blank lines are removed and it is
  // escaped like the rest.
  std::string section = b->build_memory("", "## user preferences\n\n- tea <hot>\n");
  EXPECT_EQ(section,
            "<automemory_index>\n"
            "Below is your memory index (fuzzy memory), with all memory categories and summaries you have saved.\n"
            "If you need the full content of a specific memory, search for it with the recall_memory tool.\n"
            "\n"
            "## user preferences\n"
            "- tea &lt;hot&gt;\n"
            "1. [User intent (highest priority)|★] report\n"
            "2. [UserPreference|★★★] green tea\n"
            "4. [Error patterns (avoid repeating)|★★] disk full &lt;fix: clean&gt;\n"
            "5. [Other memories|★] " + std::string(60, 'c') + "...\n"
            "6. [notes|★★★] free note\n"
            "\n"
            "(total 6 memory index entries, most recently updated: 2025-01-01)\n"
            "</automemory_index>\n"
            "<recall_memory>\n(no recall for this turn)\n</recall_memory>");
}

TEST_F(ContextBuilderTest, MemoryIndexKeepsABoundedShareAndTheOtherSections) {
  auto mm = memory_store();
  // One transaction around the loop avoids a separate commit for each of the 5000 rows.
  mm->connection().exec("BEGIN");
  // Row 7 alone has an importance of 0.95, and its date falls in the middle of the range, so it
  // can be among the listed entries by importance but not by being recent. The summaries add up to
  // about 1.5 million characters, far more than the index may take.
  for (int i = 0; i < 5000; ++i)
    insert_memory(*mm, "global", "session_index", "session " + std::to_string(i) + " " + std::string(300, 'x'),
                  "summary " + std::to_string(i) + " " + std::string(300, 'y'), i == 7 ? 0.95 : 0.4,
                  "2024-12-" + std::to_string(10 + i % 20) + "T10:00:00+08:00");
  mm->connection().exec("COMMIT");
  // Without a stored turn there would be no recent_summary section to look for below.
  mm->add_session("s", 1, "user", "what did we say", "user_input");
  fs::create_directories(home() / "kb");
  write_file(home() / "kb" / "notes.md", "# Notes\n");
  auto b = builder(mm, nullptr, (home() / "kb").string(), 200000);
  const std::string section = b->build_memory("", "");
  EXPECT_LT(section.size(), 30000u);
  EXPECT_TRUE(contains(section, "] summary 7 ")) << "the most important entry is listed";
  // The header also says "recall_memory tool." but without a closing parenthesis, so this text has
  // to come from a separate note in the section.
  EXPECT_TRUE(contains(section, "recall_memory tool.)"));
  ContextInputs in;
  in.session_id = "s";
  in.user_typed_text = "hello";
  auto out = b->build_context(in).context;
  for (const char* tag : {"<automemory_index>", "<knowledge", "<recent_summary>"})
    EXPECT_TRUE(contains(out, tag)) << tag;
}

// Covers the ways the recall list can be filled: by a search for the given text, by results handed
// in from outside, or by neither.
TEST_F(ContextBuilderTest, RecallListsMatchesOrFallsBack) {
  auto mm = memory_store();
  auto b = builder(mm);
  // Stored under another session, and the query words are not next to each other in the content,
  // yet the search has to find it.
  insert_memory(*mm, "x", "task_summary", "deployed the <api> server", "deploy", 0.7, "2025-01-01T07:00:00+08:00");
  std::string hit = b->build_memory("deployed server", "");
  EXPECT_TRUE(contains(hit, "<recall_memory>\n1. deployed the &lt;api&gt; server\n</recall_memory>")) << hit;
  EXPECT_TRUE(b->build_memory("report", "").ends_with("<recall_memory>\n(no proactively recalled memories)\n</recall_memory>"));
  // What the turn's recall found already is listed as it is, without a search.
  const std::vector<std::string> recalled = {"the gate code is <4711>", "  ", "deployed the server"};
  // The blank second entry is skipped but keeps its number, so the list goes from 1 to 3. The
  // entries are escaped just like search results.
  EXPECT_TRUE(b->build_memory("", "", std::nullopt, &recalled)
                  .ends_with("<recall_memory>\n1. the gate code is &lt;4711&gt;\n3. deployed the server\n</recall_memory>"));
  // An empty list is not the same as a null pointer: it says that recall ran and found nothing. No
  // search follows, even though this query would match the stored row.
  const std::vector<std::string> found_none;
  EXPECT_TRUE(b->build_memory("deployed server", "", std::nullopt, &found_none)
                  .ends_with("<recall_memory>\n(no proactively recalled memories)\n</recall_memory>"));
  // No recall ran (no text to recall by, none found before): the line does
  // not say that one found nothing.
  EXPECT_TRUE(b->build_memory("  ", "").ends_with("<recall_memory>\n(no recall for this turn)\n</recall_memory>"));
  // Without a memory manager both sections carry the "not enabled" line, whatever recall text or
  // prepared line is passed.
  ContextBuilder none(nullptr, nullptr, std::nullopt, 200000, 10000, options());
  EXPECT_EQ(none.build_memory("x", "y"),
            "<automemory_index>\n(Memory system not enabled)\n</automemory_index>\n"
            "<recall_memory>\n(Memory system not enabled)\n</recall_memory>");
}

// Every agent's context, the main agent's too, lists and recalls only the
// memories filed under its own number.
TEST_F(ContextBuilderTest, AnAgentsContextShowsOnlyItsOwnMemories) {
  // The two stored memories both contain "garage", so the recall text matches either one and only
  // the agent number can keep them apart.
  auto mm = memory_store();
  auto b = builder(mm);
  // insert_memory files this under agent 1, the main agent. The number 4711 is in both content and
  // summary, so it would be seen if it came through the index or through recall.
  insert_memory(*mm, "global", "user_pref", "owner keeps the garage code 4711", "garage code 4711", 0.9,
                "2025-01-01T07:00:00+08:00");
  // get_agent_id turns the agent path "3" into the number that the memory is filed under, and the
  // context built for path "3" must find it there.
  mm->save_agent_memory(mm->get_agent_id("3"), "user_pref", "three likes the garage tidy");
  auto context_of = [&](std::optional<std::string> agent) {
    ContextInputs in;
    in.session_id = "s";
    in.agent_path = agent;
    in.recall = "garage";
    return b->build_context(in).context;
  };
  const std::string three = context_of("3");
  EXPECT_TRUE(contains(three, "three likes the garage tidy")) << three;
  EXPECT_FALSE(contains(three, "4711")) << three;
  // The path "1" and an unset path both stand for the main agent and have to show the same
  // memories.
  for (const auto& main : {std::optional<std::string>("1"), std::optional<std::string>()}) {
    const std::string own = context_of(main);
    EXPECT_TRUE(contains(own, "4711")) << own;
    EXPECT_FALSE(contains(own, "three likes the garage tidy")) << own;
  }
}

// Intent memories that say a task was given up are listed, newest first, as a warning to the
// model. Rows from this session and from "global" are read.
TEST_F(ContextBuilderTest, TaskAbandonmentReadsThisSessionAndGlobalOnly) {
  auto mm = memory_store();
  auto b = builder(mm);
  insert_memory(*mm, "other", "user_intent", "Stop the backup", "", 0.9, "2025-01-01T07:00:00+08:00");
  // Belongs to session "s" and contains "stop", yet the section stays empty, both here and in the
  // list below: the word inside a sentence is not enough.
  insert_memory(*mm, "s", "user_intent", "please stop it", "", 0.9, "2025-01-01T06:00:00+08:00");
  EXPECT_EQ(b->build_task_abandonment("s"), "");
  EXPECT_EQ(b->build_task_abandonment(""), "");
  insert_memory(*mm, "global", "user_intent", "Cancel the <export>", "", 0.9, "2025-01-01T05:00:00+08:00");
  // The summary is used when there is one, so "no longer need the chart" decides the match and is
  // also the text shown; the content "x" appears nowhere.
  insert_memory(*mm, "s", "user_intent", "x", "no longer need the chart", 0.9, "2025-01-01T04:00:00+08:00");
  // The export row at 05:00 comes before the chart row at 04:00. Times are printed as stored, with
  // the zone offset cut off.
  EXPECT_EQ(b->build_task_abandonment("s"),
            "<task_abandonment>\n"
            "The user has explicitly abandoned or stopped the following tasks. You must not continue executing "
            "these tasks!\n"
            "Even if the user asked for them before, and even if the whole conversation history is about them, you "
            "must not continue.\n"
            "Respond to the user's current, new request; do not go back to old tasks.\n"
            "\n"
            "1. [2025-01-01T05:00:00] Cancel the &lt;export&gt;\n"
            "2. [2025-01-01T04:00:00] no longer need the chart\n"
            "\n"
            "If the user's current message relates to an abandoned task, tell the user clearly that the "
            "task has been stopped, and ask what they want now.\n"
            "</task_abandonment>");
}

// A session without turns gives an empty string, not an empty section. Otherwise the turns run
// from newest to oldest, and a line that changes the user's intent is marked and put on top.
TEST_F(ContextBuilderTest, RecentSummaryPutsIntentLinesFirstNewestFirst) {
  auto mm = memory_store();
  auto b = builder(mm);
  EXPECT_EQ(b->build_recent_summary("s"), "");
  mm->add_session("s", 1, "user", "make a chart");
  mm->add_session("s", 1, "assistant", "chart <done>");
  mm->add_session("s", 1, "user", "Stop, switch to tables");
  // Roles other than user and assistant get no line in the summary.
  mm->add_session("s", 1, "tool", "ignored role");
  EXPECT_EQ(b->build_recent_summary("s"),
            "<recent_summary>\n"
            "[Important] User: Stop, switch to tables\n"
            "Assistant: chart &lt;done&gt;\n"
            "User: make a chart\n"
            "</recent_summary>");
}

// ---- knowledge ------------------------------------------------------------------------

TEST_F(ContextBuilderTest, KnowledgeListingSizesTitlesAndTree) {
  const fs::path kb = home() / "kb";
  // The heading line is 14 bytes long, so the file is exactly 2048 bytes and shows as 2KB. The
  // heading becomes the title after the dash.
  write_file(kb / "guide.md", "# Setup Guide\n" + std::string(2048 - 14, 'a'));
  // Exactly 1024 bytes still prints as "1024B"; the KB form starts above that.
  write_file(kb / "exact.txt", std::string(1024, 'b'));
  // A dot file at the root is in the file list with its size but does not appear in the tree
  // further down.
  write_file(kb / ".env", "SECRET=1\n");
  // Three files lie below docs, one of them in a dot folder, and the count shown is 2. The tree
  // lists just a.md, since names beginning with a dot are left out of it.
  write_file(kb / "docs" / "a.md", "x");
  write_file(kb / "docs" / ".hidden" / "b.md", "x");
  write_file(kb / "docs" / ".dot", "x");
  // A dot folder is missing from both the directory list and the tree.
  fs::create_directories(kb / ".git");
  auto b = builder(nullptr, nullptr, kb.string());
  EXPECT_EQ(b->build_knowledge(),
            "<knowledge>\n"
            "Below is the directory index of the knowledge base. To view the content of a file, use the "
            "following tools:\n"
            "- kb_list_dir: list the files and folders of a directory\n"
            "- kb_file_structure: get the full directory tree of the knowledge base\n"
            "- kb_read_file: read the full content of a file\n"
            "- kb_glob_files: search files by file name pattern\n"
            "- kb_glob_content: search files by a keyword in their content\n"
            "\n"
            "## Root directory files\n"
            "### Directories\n"
            "  docs/ (2 files)\n"
            "### Files\n"
            "  .env (9B)\n"
            "  exact.txt (1024B)\n"
            "  guide.md (2KB) — Setup Guide\n"
            "\n"
            "## Directory structure\n"
            "├── docs/\n"
            "│   └── a.md\n"
            "├── exact.txt\n"
            "└── guide.md\n"
            "</knowledge>");
}

// The index the model reads shows links as links: no size or title of what
// they point to, and no names from behind a linked folder.
TEST_F(ContextBuilderTest, KnowledgeListingShowsLinksWithoutFollowingThem) {
  const fs::path kb = home() / "kb";
  // Lays out ordinary files and links inside kb, with the link targets in a folder next to it.
  // leaks() then looks in the index for anything that came from there.
  corvane::test::OutsideLinks::lay(kb, home() / "outside");
  const std::string index = builder(nullptr, nullptr, kb.string())->build_knowledge();
  EXPECT_FALSE(corvane::test::OutsideLinks::leaks(index)) << index;
  // Skips the introduction, which the listing test above already fixes. If the heading were
  // missing, substr would throw and fail the test.
  const std::string listing = index.substr(index.find("## Root directory files"));
  // A link is shown with "(link)" in place of a size, title or trailing slash, so a linked folder
  // is listed among the files. The links inside sub still count towards its 2 files.
  EXPECT_EQ(listing,
            "## Root directory files\n"
            "### Directories\n"
            "  sub/ (2 files)\n"
            "### Files\n"
            "  inside.md (8B) — Inside\n"
            "  out_dir (link)\n"
            "  out_file.md (link)\n"
            "\n"
            "## Directory structure\n"
            "├── sub/\n"
            "│   ├── in_link.md (link)\n"
            "│   └── out_nested.md (link)\n"
            "├── inside.md\n"
            "├── out_dir (link)\n"
            "└── out_file.md (link)\n"
            "</knowledge>");
}

// The folder given with a request comes before the agent's own, and that one before the shared
// folder passed to the constructor.
TEST_F(ContextBuilderTest, KnowledgeFolderPrecedenceAndFallbacks) {
  write_file(home() / "req" / "r.txt", "r");
  write_file(home() / "own" / "o.txt", "o");
  write_file(home() / "shared" / "s.txt", "s");
  auto b = builder(nullptr, nullptr, (home() / "shared").string());
  EXPECT_TRUE(contains(b->build_knowledge(), "s.txt"));
  // Set on a builder that has already listed the shared folder, so the folder has to be chosen
  // anew on each call.
  b->agent_knowledge_dir = (home() / "own").string();
  EXPECT_TRUE(contains(b->build_knowledge(), "o.txt"));
  RequestOverrides ov;
  ov.request.knowledge_dir = (home() / "req").string();
  ContextInputs in;
  // Copies the request's folder into in.knowledge_dir, which is then passed on explicitly; the
  // builder itself is not changed by it.
  in.with_overrides(ov);
  EXPECT_TRUE(contains(b->build_knowledge(in.knowledge_dir), "r.txt"));

  EXPECT_EQ(builder()->build_knowledge(), "<knowledge>\n(Knowledge base not configured)\n</knowledge>");
  // A folder that is configured but missing has its own message, different from having none
  // configured.
  EXPECT_EQ(builder(nullptr, nullptr, (home() / "missing").string())->build_knowledge(),
            "<knowledge>\n(Knowledge base directory does not exist)\n</knowledge>");
  fs::create_directories(home() / "empty");
  // An empty folder is a valid knowledge base: the section keeps its headings and says so in the
  // tree.
  EXPECT_TRUE(builder(nullptr, nullptr, (home() / "empty").string())
                  ->build_knowledge()
                  .ends_with("## Directory structure\n  (empty directory)\n</knowledge>"));
}

TEST_F(ContextBuilderTest, ManyFoldersAreCappedInListingAndTree) {
  const fs::path kb = home() / "kb";
  for (int i = 0; i < 25; ++i) {
    char name[8];
    // Two digits keep the order by name equal to the order by number, which the d19 and d20 checks
    // rely on. Three characters and the terminator fit in the buffer.
    std::snprintf(name, sizeof name, "d%02d", i);
    write_file(kb / name / "f1.txt", "1");
    write_file(kb / name / "f2.txt", "2");
  }
  auto b = builder(nullptr, nullptr, kb.string());
  std::string section = b->build_knowledge();
  // The directory list stops after 20 folders, d00 to d19. The tree also prints folder names, but
  // without the file count, so the search text matches the list alone.
  EXPECT_TRUE(contains(section, "  d19/ (2 files)"));
  EXPECT_FALSE(contains(section, "  d20/ (2 files)"));

  auto tree = ContextBuilder::build_dir_tree(kb, 2, 50);
  std::size_t names = 0;
  // Counts every line that is not a "..." marker, at whatever depth the marker stands.
  for (const auto& line : tree) names += line.find("└── ...") == std::string::npos ? 1 : 0;
  // Each folder takes three names, its own and two files, so 51 is 17 whole folders, one name past
  // the limit of 50 that was passed in.
  EXPECT_EQ(names, 51u);
  EXPECT_EQ(tree.back(), "└── ...");
  EXPECT_EQ(tree[0], "├── d00/");
  EXPECT_EQ(tree[1], "│   ├── f1.txt");
  EXPECT_EQ(tree[2], "│   └── f2.txt");
}

TEST_F(ContextBuilderTest, FileTitleAndChangeSignature) {
  const fs::path dir = home() / "kb";
  // The hashes and outer spaces go, while the two spaces inside the title stay.
  write_file(dir / "a.md", "##  Title  here \nbody");
  write_file(dir / "b.md", "no heading");
  // The length is given explicitly, so exactly these five bytes are written: two that are not
  // valid UTF-8, then "# x". No title may come from such a file.
  write_file(dir / "c.bin", std::string("\xff\xfe# x", 5));
  // A heading of 150 characters is cut to 100, without dots.
  write_file(dir / "d.md", "# " + std::string(150, 'y'));
  EXPECT_EQ(ContextBuilder::get_file_title(dir / "a.md"), "Title  here");
  EXPECT_EQ(ContextBuilder::get_file_title(dir / "b.md"), "");
  EXPECT_EQ(ContextBuilder::get_file_title(dir / "c.bin"), "");
  EXPECT_EQ(ContextBuilder::get_file_title(dir / "d.md"), std::string(100, 'y'));
  // A file that cannot be opened gives an empty title instead of an error.
  EXPECT_EQ(ContextBuilder::get_file_title(dir / "missing.md"), "");

  // The signature is a text of file entries joined by "|", each with a path relative to the
  // folder. Comparing two signatures tells whether the documents changed; files such as c.bin are
  // not part of it.
  std::string before = compute_dir_mtime(dir);
  EXPECT_TRUE(before.starts_with("a.md:"));
  EXPECT_FALSE(contains(before, "c.bin"));
  // The upper-case extension still counts as a text file, and the path in the signature keeps its
  // original spelling.
  write_file(dir / "sub" / "e.TXT", "new");
  std::string after = compute_dir_mtime(dir);
  EXPECT_NE(before, after);
  EXPECT_TRUE(contains(after, "|sub/e.TXT:"));
}

// ---- dialog -------------------------------------------------------------------------

TEST_F(ContextBuilderTest, DigestKeepsTheNewestLinesWithinItsBudget) {
  auto b = builder();
  std::vector<llm::Message> history;
  // Even numbers are user messages and odd ones assistant messages, so the last line is
  // "[Assistant] message 499". Together the lines come to about 10000 characters, well over the
  // budget of 6000.
  for (int i = 0; i < 500; ++i) history.push_back(said(i % 2 ? "assistant" : "user", "message " + std::to_string(i)));
  std::string digest = b->build_recent_dialog_summary(history, 6000);
  EXPECT_TRUE(digest.starts_with("<resentdialog>\n(... earlier conversations omitted)\n"));
  EXPECT_TRUE(digest.ends_with("[Assistant] message 499\n</resentdialog>"));
  // The budget covers the dialog lines alone. The tags and the omission line come on top and take
  // 67 characters, which the allowance of 80 covers.
  EXPECT_LE(platform::text::length(digest), 6000u + 80u);

  // Five characters over the limit of 80 for a message. The role label is not counted in that
  // limit.
  std::string long_line = std::string(85, 'z');
  EXPECT_EQ(b->build_recent_dialog_summary({said("user", long_line)}, 6000),
            "<resentdialog>\n[User] " + std::string(80, 'z') + "...\n</resentdialog>");
  // When not even the newest line fits, the section still appears and says that something was left
  // out, unlike the case below, where there is nothing to show.
  EXPECT_EQ(b->build_recent_dialog_summary({said("user", long_line)}, 10),
            "<resentdialog>\n(... earlier conversations omitted)\n</resentdialog>");
  EXPECT_EQ(b->build_recent_dialog_summary({said("tool", "x"), said("user", "  ")}, 6000), "");

  // For a message made of parts, the text parts are used and the image part leaves no trace.
  llm::Message image("user", Json::parse(R"([{"type": "text", "text": "look at this"},
                                            {"type": "image_url", "image_url": {"url": "data:x"}}])"));
  EXPECT_EQ(b->build_recent_dialog_summary({image}, 6000), "<resentdialog>\n[User] look at this\n</resentdialog>");
}

// Old messages are reduced to a bulleted summary and the latest are written in full. With 32
// messages, turns 0 to 16 are summarised and the last 15, turns 17 to 31, follow after a blank
// line.
TEST_F(ContextBuilderTest, FullDialogSummarisesOldTurnsAndTrimsFromTheStart) {
  auto b = builder();
  std::vector<llm::Message> history;
  for (int i = 0; i < 32; ++i) {
    llm::Message m = said(i % 2 ? "assistant" : "user", "turn " + std::to_string(i));
    // One message alone carries a time, to check that the time is printed after the role and that
    // nothing takes its place elsewhere.
    if (i == 31) m.metadata["time"] = "10:00";
    history.push_back(m);
  }
  std::string section = b->build_recent_dialog(history, 100000);
  EXPECT_TRUE(section.starts_with("<resentdialog>\n[Conversation history summary]\n- [User] turn 0\n"));
  EXPECT_TRUE(contains(section, "- [User] turn 16\n\n[Assistant] turn 17\n"));
  EXPECT_TRUE(section.ends_with("[Assistant] [10:00] turn 31\n</resentdialog>"));

  // The last 22 characters are a newline, "bbbb", another newline and the 16 of "[Assistant]
  // cccc". The cut then moves on to the next line start, so the text begins with "bbbb" and the
  // first line is lost together with its role label.
  std::string cut = b->build_recent_dialog({said("user", "aaaa\nbbbb"), said("assistant", "cccc")}, 22);
  EXPECT_EQ(cut, "<resentdialog>\n(... earlier conversation cut ...)\nbbbb\n[Assistant] cccc\n</resentdialog>");

  EXPECT_EQ(ContextBuilder::trim_messages_from_start("short", 10), "short");
  // The last 11 characters begin with the "e" of "one". That broken line is dropped, so the result
  // is shorter than the limit but starts on a whole line.
  EXPECT_EQ(ContextBuilder::trim_messages_from_start("one\ntwo\nthree", 11), "two\nthree");
}

}  // namespace
}  // namespace corvane::agents
