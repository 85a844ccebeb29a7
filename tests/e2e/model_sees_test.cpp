// What the model is told and what it gets back, through the real program and
// a scripted model: system facts arrive as facts, long command output carries
// its real size, document readers refuse a file of another kind, documents
// made through the companion land in the agent's folder and reach the chat,
// every companion subcommand the model is told about exists, and secrets of
// every allowed name can be deleted again.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "agents/main_agent.hpp"
#include "data/memory_manager.hpp"
#include "platform/fs.hpp"
#include "platform/http_server_util.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "scripted_model.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// The companion beside the test programs, run with `env` in `home`; its
// output (both streams).
std::string companion(const fs::path& home, const std::string& env, const std::string& args) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "corvane-ai";
  const std::string cmd = "cd '" + home.string() + "' && env -i HOME='" + home.string() + "' PATH=/usr/bin:/bin " + env +
                          " '" + program.string() + "' " + args + " </dev/null 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class WhatTheModelSees : public corvane::test::ScriptedProgramTest {
 protected:
  // Every text of the model request that carried `RUN <key>`: system prompt and tool list.
  std::string request_texts(int key) const {
    const std::string marker = "RUN " + std::to_string(key);
    for (const auto& r : model_.server.requests())
      if (r.body.find(marker) != std::string::npos && r.body.find("\"tools\"") != std::string::npos) return r.body;
    return {};
  }
};

TEST_F(WhatTheModelSees, ToolResultsCarryTheirFindings) {
  start(model_.server);

  // The process list itself, the (filtered) environment and the system's facts.
  const std::string procs = turn("1", "process-list", Json{{"filter", "corvane"}, {"limit", 50}});
  EXPECT_TRUE(has(procs, "PID\tNAME\t")) << procs;
  EXPECT_TRUE(has(procs, "\tcorvane\t")) << procs;
  const std::string env = turn("1", "env-get", Json::object());
  EXPECT_TRUE(has(env, "\nLANG=C.UTF-8")) << env;
  EXPECT_TRUE(has(env, "\nPATH=")) << env;
  EXPECT_FALSE(has(env, "CORVANE_LLM_API_KEY")) << env;
  const std::string facts = turn("1", "system-info", Json::object());
  EXPECT_TRUE(has(facts, "\"cpu_count\"")) << facts;
  EXPECT_TRUE(has(facts, "\"memory\"")) << facts;

  // Long output: one cut, inside the limit, naming what the command printed.
  const std::string long_output = turn("1", "command", Json{{"command", "head -c 60001 /dev/zero | tr '\\0' a"}});
  EXPECT_TRUE(long_output.starts_with("aaaa")) << long_output.substr(0, 100);
  EXPECT_TRUE(long_output.ends_with("\n... [truncated, total 60001 chars]"))
      << long_output.substr(long_output.size() > 80 ? long_output.size() - 80 : 0);
  EXPECT_LE(platform::text::length(long_output), 30000u);

  // A workbook handed to the presentation reader is refused, not read as an empty deck.
  const std::string book = (workspace("1") / "userfiles" / "figures.xlsx").string();
  turn("1", "xlsx-create", Json{{"sheets", R"({"S":{"headers":["a"],"rows":[[1]]}})"}, {"output_path", book}});
  ASSERT_TRUE(fs::exists(book));
  const std::string deck = turn("1", "ppt-read", Json{{"path", book}});
  EXPECT_TRUE(has(deck, "is not a PowerPoint presentation: it holds an Excel workbook")) << deck;
  EXPECT_FALSE(has(deck, "0 slides")) << deck;
}

// A command that prints and then fails or runs out of time reads as such: its
// output is followed by the exit status, the error or the time-out; one that
// was refused reads as the refusal alone.
TEST_F(WhatTheModelSees, FailedCommandsSayHowTheyEnded) {
  start(model_.server);
  const std::string exited = turn("1", "command", Json{{"command", "echo partial; exit 3"}});
  EXPECT_EQ(exited, "partial\n[Exit code: 3]");
  const std::string complained = turn("1", "command", Json{{"command", "echo half done; echo disk full >&2; exit 2"}});
  EXPECT_EQ(complained, "half done\n[Exit code: 2]\n[Error: disk full]");
  // The limit ends a command that would run far longer than the test.
  const std::string stopped = turn("1", "command", Json{{"command", "echo early; sleep 300"}, {"timeout", 1}});
  EXPECT_TRUE(stopped.starts_with("early\n[Timed out: the command was stopped at its limit of 1 s")) << stopped;
  EXPECT_EQ(turn("1", "command", Json{{"command", "exit 4"}}), "[Exit code: 4]");
  // A command the guard refuses never ran: the refusal, and no exit status.
  EXPECT_EQ(turn("1", "command", Json{{"command", "echo bye; reboot"}}), "Dangerous command intercepted: reboot");
  // A command that succeeds reads as before.
  EXPECT_EQ(turn("1", "command", Json{{"command", "echo fine"}}), "fine\n");
}

// A document made through the companion without an output path lands in the
// calling agent's documents folder, never the service's current folder, and
// reaches the chat.
TEST_F(WhatTheModelSees, CompanionDocumentsLandInTheAgentsFolder) {
  start(model_.server);
  const std::string agent = make_agent("Writer");
  ASSERT_FALSE(agent.empty());
  set_rights(agent, corvane::test::rights(true));
  const std::string made = turn(agent, "command",
                                Json{{"command", R"(corvane-ai docx-create -c '[{"type":"body","text":"x"}]' -t Plan)"}});
  EXPECT_FALSE(has(made, "File send failed")) << made;
  EXPECT_TRUE(fs::exists(workspace(agent) / "userfiles" / "Plan.docx")) << made;
  EXPECT_FALSE(fs::exists(fs::current_path() / "Plan.docx"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "Plan.docx"));
}

// Every "corvane-ai <subcommand>" the model reads (the system prompts, the tool
// list, the note of an agent without network rights, the command table) and every subcommand the
// command tool's rights patterns name is one the companion has; a pattern's
// subcommand needs the same right in the companion.
TEST_F(WhatTheModelSees, EveryCompanionSubcommandNamedExists) {
  start(model_.server);
  const std::string offline = make_agent("Offline");
  ASSERT_FALSE(offline.empty());
  Json no_network = corvane::test::rights(true, "network");
  set_rights(offline, no_network);
  turn("", "system-info", Json::object());
  const std::string main_texts = request_texts(turns_);
  turn(offline, "system-info", Json::object());
  const std::string offline_texts = request_texts(turns_);
  ASSERT_FALSE(main_texts.empty());
  ASSERT_TRUE(has(offline_texts, "do not have** the network permission")) << offline_texts.substr(0, 2000);

  // The main agent's default prompt, which a turn without a prompt of its own
  // uses, and the companion's own command table the tools describe.
  std::string tables = agents::MainAgent::SYSTEM_PROMPT;
  for (const auto& c : tools::cli_commands()) tables += "\n" + c.cli;
  std::set<std::string> named;
  static const std::regex mention(R"(corvane-ai ([a-z][a-z-]*))");
  for (const std::string* texts : {&main_texts, &offline_texts, static_cast<const std::string*>(&tables)})
    for (std::sregex_iterator it(texts->begin(), texts->end(), mention), end; it != end; ++it) named.insert((*it)[1]);
  std::string list;
  for (const auto& n : named) list += n + " ";
  ASSERT_GT(named.size(), 20u) << list;
  corvane::test::TempHome home;
  for (const auto& name : named) {
    const std::string out = companion(home.path(), "CORVANE_AGENT_RIGHTS=", name);
    EXPECT_FALSE(has(out, "unknown command")) << name << ": " << out;
    EXPECT_FALSE(has(out, "not available in this build")) << name << ": " << out;
  }
  for (const auto& rule : tools::command_tool_companion_rules()) {
    std::string others;
    for (const char* r : {"execution", "file_read", "file_write", "network", "local_comm", "remote_comm"})
      if (rule.capability != r) others += (others.empty() ? "" : ",") + std::string(r);
    for (const auto& name : rule.subcommands) {
      const std::string out = companion(home.path(), "CORVANE_AGENT_RIGHTS=" + others, name + " x");
      EXPECT_TRUE(has(out, "has no " + rule.capability + " permission: corvane-ai " + name)) << name << ": " << out;
    }
  }
}

// Secret names may hold dots and letters of any script; such a secret is
// deleted through its route like any other.
TEST_F(WhatTheModelSees, SecretsOfEveryAllowedNameCanBeDeleted) {
  start(model_.server);
  for (const std::string name : {"db.password", "密钥", "clé-2_x", "v1.2", "api_key"}) {
    auto saved = call_api("POST", "/api/secrets/1", Json{{"name", name}, {"value", "s3cret"}});
    ASSERT_EQ(saved.status, 200) << name << ": " << saved.body;
    auto removed = call_api("DELETE", "/api/secrets/1/" + platform::http::percent_encode(name), nullptr);
    EXPECT_EQ(removed.status, 200) << name << ": " << removed.body;
    auto again = call_api("DELETE", "/api/secrets/1/" + platform::http::percent_encode(name), nullptr);
    EXPECT_EQ(again.status, 404) << name << ": " << again.body;
  }
  auto left = call_api("GET", "/api/secrets/1", nullptr);
  EXPECT_EQ(left.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(left.body.find("db.password"), std::string::npos) << left.body;
}

// A fact the person told once, then asked about in later sessions (each
// leaving an index line that quotes the question): the turn that asks again
// is shown the fact among its recalled memories, in full, and the recall
// tool names it before those lines.
TEST_F(WhatTheModelSees, AFactToldOnceIsRecalledBeforeTheQuestionsAskedAboutIt) {
  start(model_.server);
  const std::string fact = "QUAGGAWORD: the gate code is 4711";
  EXPECT_TRUE(has(turn("1", "save_memory", Json{{"content", fact}}), "Memory saved"));
  for (int i = 1; i <= 5; ++i) {
    auto asked = call_api("POST", "/api/chat",
                          Json{{"message", "ask " + std::to_string(i) + ": what is the gate code for QUAGGAWORD?"},
                               {"sid", "ask_" + std::to_string(i)}},
                          std::chrono::seconds(60));
    ASSERT_EQ(asked.status, 200) << asked.body;
  }
  model_.script("again", "recall_memory", Json{{"query", "quaggaword gate code please"}});
  auto again = call_api("POST", "/api/chat",
                        Json{{"message", "RUN again what is the gate code for QUAGGAWORD?"}, {"sid", "ask_again"}},
                        std::chrono::seconds(60));
  ASSERT_EQ(again.status, 200) << again.body;

  std::string prompt;
  for (const auto& r : model_.server.requests())
    if (has(r.body, "RUN again") && has(r.body, "\"tools\"")) {
      prompt = r.body;
      break;
    }
  const auto open = prompt.find("<recall_memory>");
  const auto close = prompt.find("</recall_memory>", open);
  ASSERT_NE(close, std::string::npos) << prompt.substr(0, 2000);
  const std::string recalled = prompt.substr(open, close - open);
  EXPECT_TRUE(has(recalled, ". " + fact + "\\n")) << recalled;
  EXPECT_FALSE(has(recalled, "no proactively recalled")) << recalled;
  EXPECT_TRUE(model_.tool_result("again").starts_with("1. " + fact + "\n")) << model_.tool_result("again");
}

// A fact told once, then a thousand conversations that asked about it in
// four wordings, each leaving its session-index line quoting the question
// (written into the store beside the running program, as those turns write
// them): the next turn asking about it has the fact first under
// <recall_memory>, and so has the recall tool, for agent 1 and for another
// agent told a fact of its own.
TEST_F(WhatTheModelSees, AFactIsFirstAfterAThousandConversationsAskedAboutIt) {
  start(model_.server);
  const std::string helper = make_agent("boiler helper");
  ASSERT_FALSE(helper.empty());
  struct Teller {
    std::string agent, fact;
  };
  const std::vector<Teller> tellers = {{"1", "The boiler code for QUOKKA7 is K-7"},
                                       {helper, "The boiler code for QUOKKA9 is K-9"}};
  auto chat = [&](const std::string& agent, const std::string& key, const std::string& message) {
    auto r = call_api("POST", "/api/chat", Json{{"message", "RUN " + key + " " + message}, {"sid", key},
                                                {"agent_path", agent}},
                      std::chrono::seconds(60));
    ASSERT_EQ(r.status, 200) << r.body;
  };
  for (const auto& t : tellers) {
    const std::string key = "tell_" + std::to_string(&t - tellers.data());
    model_.script(key, "save_memory", Json{{"content", t.fact}});
    chat(t.agent, key, t.fact);
    ASSERT_TRUE(has(model_.tool_result(key), "Memory saved")) << model_.tool_result(key);
  }
  auto wordings = [](const std::string& name) {
    return std::vector<std::string>{"what is the boiler code for " + name + "?", "boiler code " + name, name,
                                    "the boiler code of " + name + " please"};
  };
  {
    data::MemoryManager store((data() / "memory.db").string());
    SQLite::Transaction tx(store.connection());
    for (int i = 0; i < 1000; ++i)
      for (const auto& t : tellers) {
        const std::string name = t.agent == "1" ? "QUOKKA7" : "QUOKKA9";
        const std::string q = wordings(name)[static_cast<std::size_t>(i) % 4];
        store.add_session_index_line(store.memory_owner_number(t.agent), "asked_" + name + "_" + std::to_string(i),
                                     "[2025-03-02] " + q, q);
      }
    tx.commit();
  }
  int checks = 0;
  for (const auto& t : tellers) {
    for (const auto& wording : wordings(t.agent == "1" ? "QUOKKA7" : "QUOKKA9")) {
      const std::string key = "check" + std::to_string(++checks);
      model_.script(key, "recall_memory", Json{{"query", wording}});
      chat(t.agent, key, wording);
      std::string recalled = "(no <recall_memory> section)";
      for (const auto& r : model_.server.requests()) {
        if (!has(r.body, "RUN " + key + " ") || !has(r.body, "\"tools\"")) continue;
        const auto body = platform::json::parse(r.body);
        ASSERT_TRUE(body.has_value());
        for (const auto& m : body->value("messages", Json::array()))
          if (m.value("role", "") == "system" && m["content"].is_string()) {
            const std::string prompt = m["content"].get<std::string>();
            const auto open = prompt.find("<recall_memory>\n");
            if (open != std::string::npos)
              recalled = prompt.substr(open + 16, prompt.find('\n', open + 16) - open - 16);
          }
        break;
      }
      EXPECT_EQ(recalled, "1. " + t.fact) << t.agent << ": " << wording;
      const std::string tool = model_.tool_result(key);
      EXPECT_EQ(tool.substr(0, tool.find('\n')), "1. " + t.fact) << t.agent << ": " << wording << "\n" << tool;
    }
  }
}

// A fact told once in any script, then asked about in five and then ten
// later conversations in four wordings (each conversation leaving an index
// line that quotes the question): the turn that asks again has the fact first
// under <recall_memory>, and so has the recall tool, for agent 1 and for
// another agent. Each agent was told a fact of its own in the same language.
struct ToldFact {
  const char* name;
  std::string main_fact;  // what agent 1 was told, and the questions asked about it
  std::vector<std::string> main_wordings;
  std::string helper_fact;  // the same for the other agent
  std::vector<std::string> helper_wordings;
  friend void PrintTo(const ToldFact& c, std::ostream* os) { *os << c.name; }
};

class FactsInEveryScript : public corvane::test::ScriptedProgramTest,
                           public ::testing::WithParamInterface<ToldFact> {};

TEST_P(FactsInEveryScript, AreRecalledFirstAfterTheQuestionsAskedAboutThem) {
  const ToldFact& c = GetParam();
  start(model_.server);
  const std::string helper = make_agent("recall helper");
  ASSERT_FALSE(helper.empty());
  struct Teller {
    std::string agent, fact;
    std::vector<std::string> wordings;
  };
  const std::vector<Teller> tellers = {{"1", c.main_fact, c.main_wordings}, {helper, c.helper_fact, c.helper_wordings}};
  auto chat = [&](const std::string& agent, const std::string& sid, const std::string& message) {
    auto r = call_api("POST", "/api/chat", Json{{"message", message}, {"sid", sid}, {"agent_path", agent}},
                      std::chrono::seconds(60));
    ASSERT_EQ(r.status, 200) << r.body;
  };
  int asked = 0;
  for (const auto& t : tellers) {
    const std::string key = "tell_" + std::to_string(&t - tellers.data());
    model_.script(key, "save_memory", Json{{"content", t.fact}});
    chat(t.agent, key, "RUN " + key + " " + t.fact);
    ASSERT_TRUE(has(model_.tool_result(key), "Memory saved")) << model_.tool_result(key);
  }
  auto ask = [&](int conversations) {
    for (int i = 0; i < conversations; ++i, ++asked)
      for (const auto& t : tellers)
        chat(t.agent, "ask_" + std::to_string(&t - tellers.data()) + "_" + std::to_string(asked),
             t.wordings[static_cast<std::size_t>(asked) % t.wordings.size()]);
  };
  // The first line under <recall_memory> of the turn that asked `wording`,
  // and the first line the recall tool gave it.
  int checks = 0;
  auto expect_first = [&](const Teller& t, const std::string& wording, const char* when) {
    const std::string key = "check" + std::to_string(++checks);
    model_.script(key, "recall_memory", Json{{"query", wording}});
    chat(t.agent, key, "RUN " + key + " " + wording);
    std::string recalled = "(no <recall_memory> section)";
    for (const auto& r : model_.server.requests()) {
      if (!has(r.body, "RUN " + key + " ") || !has(r.body, "\"tools\"")) continue;
      const auto body = platform::json::parse(r.body);
      ASSERT_TRUE(body.has_value());
      for (const auto& m : body->value("messages", Json::array()))
        if (m.value("role", "") == "system" && m["content"].is_string()) {
          const std::string prompt = m["content"].get<std::string>();
          const auto open = prompt.find("<recall_memory>\n");
          if (open != std::string::npos) recalled = prompt.substr(open + 16, prompt.find('\n', open + 16) - open - 16);
        }
      break;
    }
    const std::string tool = model_.tool_result(key);
    // The prompt writes the markup characters of a memory escaped.
    const std::string shown = platform::text::xml_escape(t.fact, platform::text::Apostrophe::numeric);
    EXPECT_EQ(recalled, "1. " + shown) << t.agent << ", " << when << ": " << wording;
    EXPECT_EQ(tool.substr(0, tool.find('\n')), "1. " + t.fact) << t.agent << ", " << when << ": " << wording << "\n"
                                                                 << tool;
  };
  ask(5);
  for (const auto& t : tellers) expect_first(t, t.wordings[0], "after five conversations");
  ask(5);
  for (const auto& t : tellers)
    for (const auto& wording : t.wordings) expect_first(t, wording, "after ten conversations");
}

INSTANTIATE_TEST_SUITE_P(
    Languages, FactsInEveryScript,
    ::testing::Values(
        ToldFact{"Chinese",
                 "我的银行密码是 MANGO-4417",
                 {"我的银行密码是什么?", "我的银行密码是什么", "请问，银行密码呢？", "你还记得我的银行密码吗？"},
                 "我的门禁密码是 PAPAYA-2290",
                 {"门禁密码是什么?", "我的门禁密码是什么", "门禁密码呢", "你还记得门禁密码吗？"}},
        ToldFact{"Japanese",
                 "ロッカーの暗証番号は KIWI-3391 です",
                 {"ロッカーの暗証番号は何ですか？", "ロッカーの暗証番号は?", "ロッカーの暗証番号",
                  "すみません、ロッカーの暗証番号を教えてください。"},
                 "金庫のあいことばは「さくらもち」です",
                 {"金庫のあいことばは何ですか？", "金庫のあいことばは?", "あいことば", "金庫のあいことばを教えて。"}},
        ToldFact{"Russian",
                 "Мой пароль от почты: ЛИМОН-5580",
                 {"Какой у меня пароль от почты?", "какой у меня пароль от почты", "Пароль от почты?",
                  "Напомни, пожалуйста, пароль от почты."},
                 "Код от сейфа: ГРУША-7731",
                 {"Какой код от сейфа?", "какой код от сейфа", "Код от сейфа?", "Напомни код от сейфа."}},
        ToldFact{"AccentedName",
                 "Élodie's locker code is 6612",
                 {"What is Élodie's locker code?", "Élodie's locker code", "ÉLODIE's code?",
                  "the locker code of Élodie please"},
                 "Zoë's bike lock is 9034",
                 {"What is Zoë's bike lock?", "Zoë's bike lock", "ZOË?", "the bike lock of Zoë please"}},
        ToldFact{"English",
                 "QUAGGAWORD: the gate code is 4711",
                 {"what is the gate code for QUAGGAWORD?", "gate code QUAGGAWORD", "QUAGGAWORD",
                  "quaggaword gate code please"},
                 "MARROWFEN: the shed key is under the mat",
                 {"where is the shed key for MARROWFEN?", "shed key MARROWFEN", "MARROWFEN",
                  "marrowfen shed key please"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every agent's turn recalls from its own memories, as agent 1's does: an
// agent's fact that ninety newer, more important memories of its own push
// out of the memory index is listed under <recall_memory>, and another
// agent's fact comes first there, older than the newest of its own the
// recall weighs whole, although thousands of agent 1's memories, all newer,
// hold its words.
TEST_F(WhatTheModelSees, EveryAgentsTurnRecallsItsOwnFacts) {
  start(model_.server);
  const std::string helper = make_agent("recall helper"), other = make_agent("recall other");
  const std::string fact = "HOLLOWAY: the shed code is 2468", other_fact = "QUILLMERE: the boat key is under the green mat";
  EXPECT_TRUE(has(turn(helper, "save_memory", Json{{"content", fact}}), "Memory saved"));
  EXPECT_TRUE(has(turn(other, "save_memory", Json{{"content", other_fact}}), "Memory saved"));
  {
    // Newer memories, written into the store beside the running program.
    SQLite::Database db((data() / "memory.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(30000);
    data::MemoryManager::add_text_functions(db);
    auto number_of = [&db](const std::string& content) {
      SQLite::Statement st(db, "SELECT agent_id FROM memories WHERE content = ?");
      st.bind(1, content);
      return st.executeStep() ? st.getColumn(0).getInt64() : -1;
    };
    const std::int64_t helper_number = number_of(fact), other_number = number_of(other_fact);
    ASSERT_GT(helper_number, 1);
    ASSERT_GT(other_number, 1);
    SQLite::Transaction tx(db);
    SQLite::Statement put(db, "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, "
                              "importance, access_count, created_at, updated_at, expires_at) VALUES (?, 'global', ?, "
                              "?, ?, ?, '{}', ?, 0, ?, ?, '')");
    auto add = [&put](int n, std::int64_t agent, const char* key, const std::string& text, double importance) {
      const std::string at = "2099-01-01T00:" + std::to_string(10 + n / 3600 % 50) + ":" +
                             std::to_string(10 + n / 60 % 50) + "." + std::to_string(100000 + n) + "+00:00";
      put.bind(1, "mem_newer_" + std::to_string(n));
      put.bind(2, agent);
      put.bind(3, key);
      put.bind(4, text);
      put.bind(5, text);
      put.bind(6, importance);
      put.bind(7, at);
      put.bind(8, at);
      put.exec();
      put.reset();
    };
    int n = 0;
    for (int i = 0; i < 90; ++i, ++n)
      add(n, helper_number, "session_index", "[2099-01-01] asked about the weather " + std::to_string(i), 0.9);
    // More than the newest the recall weighs whole: its words are looked up.
    for (int i = 0; i < 250; ++i, ++n)
      add(n, other_number, "session_index", "[2099-01-01] asked about lunch " + std::to_string(i), 0.4);
    for (int i = 0; i < 3000; ++i, ++n)
      add(n, 1, "conversation_insight", "quillmere boat key " + std::to_string(i) + " is under the blue mat", 0.9);
    tx.commit();
  }
  // The prompt's <recall_memory> lines of a turn of `agent` asking `question`.
  auto recalled = [&](const std::string& agent, const std::string& key, const std::string& question) {
    auto asked = call_api("POST", "/api/chat",
                          Json{{"message", "RUN " + key + " " + question}, {"sid", "ask_" + key}, {"agent_path", agent}},
                          std::chrono::seconds(60));
    EXPECT_EQ(asked.status, 200) << asked.body;
    for (const auto& r : model_.server.requests())
      if (has(r.body, "RUN " + key + " ")) {
        const auto open = r.body.find("<recall_memory>");
        const auto close = r.body.find("</recall_memory>", open);
        if (open != std::string::npos && close != std::string::npos) return r.body.substr(open, close - open);
      }
    return std::string("(no <recall_memory> section)");
  };
  const std::string helpers = recalled(helper, "helper", "what is the shed code for HOLLOWAY?");
  EXPECT_TRUE(has(helpers, ". " + fact + "\\n")) << helpers;
  const std::string others = recalled(other, "other", "where is the boat key for QUILLMERE?");
  EXPECT_TRUE(has(others, "<recall_memory>\\n1. " + other_fact + "\\n")) << others;
  EXPECT_FALSE(has(others, "blue mat")) << "agent 1's memories are not the agent's";
}

}  // namespace
}  // namespace corvane::app
