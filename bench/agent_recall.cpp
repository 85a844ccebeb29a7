// The automatic recall of every agent, on the built `corvane` web server (a
// fake model server on 127.0.0.1 answers). Two agents are made through the
// API; with the program stopped, memory.db gets:
//   - agent 1: `others` memories (default 20,000) that hold the words of
//     agent A's fact, all newer than it;
//   - agent A: its fact, then 250 newer memories of its own without its words;
//   - agent B: its fact, then 90 newer memories of its own, more important
//     than it (so the memory index, 80 entries, no longer lists it).
//   - agent 1 and agent A: a fact each in Chinese, Japanese, Russian and
//     with an accented name, older than all of the above.
// Reports whether a turn of B asking about its fact has it under
// <recall_memory>, whether a turn of A asking about its fact has it first
// there, and the program's CPU per turn of agent 1 and of agent B for an
// ordinary message (least of 5 interleaved runs of 20 turns, each turn in a
// session of its own); then, for each script, after five and after ten later
// conversations of agent 1 and of agent A asking about its fact in four
// wordings (each leaving a session-index line that quotes the question),
// whether the fact is first under <recall_memory> of the next such turn;
// then, with the program stopped, a fact each of agent 1 and agent A and a
// thousand conversations of each asking about it in four wordings; agent 1's
// facts in Chinese, Japanese, Russian and English among `others` notes of
// agent B holding their words; and facts whose accented letters are composed
// otherwise than the question's (or written with "ё" where the question
// writes "е", and the other way round): whether each is first under
// <recall_memory> and in the recall tool's answer of agent 1.
//
//   bench_agent_recall [others]
// CORVANE_BENCH_PROGRAM runs another build of the program instead of the one
// beside the bench (a before-and-after comparison on the same machine).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "bench_program.hpp"
#include "data/memory_manager.hpp"
#include "platform/text.hpp"
#include "stored_rows.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;

namespace {

constexpr const char* kFactA = "QUILLMERE the boat key is under the green mat";
constexpr const char* kAskA = "where is the boat key for QUILLMERE?";
constexpr const char* kFactB = "HOLLOWAY the shed code is 2468";
constexpr const char* kAskB = "what is the shed code for HOLLOWAY?";

// A fact each of agent 1 and agent A was told in a script other than
// English, and four wordings of questions about each.
struct ToldFact {
  const char* script;
  const char* main_fact;
  std::vector<std::string> main_wordings;
  const char* a_fact;
  std::vector<std::string> a_wordings;
};

const std::vector<ToldFact>& told_facts() {
  static const std::vector<ToldFact> facts = {
      {"Chinese", "我的银行密码是 MANGO-4417",
       {"我的银行密码是什么?", "我的银行密码是什么", "请问，银行密码呢？", "你还记得我的银行密码吗？"},
       "我的门禁密码是 PAPAYA-2290", {"门禁密码是什么?", "我的门禁密码是什么", "门禁密码呢", "你还记得门禁密码吗？"}},
      {"Japanese", "ロッカーの暗証番号は KIWI-3391 です",
       {"ロッカーの暗証番号は何ですか？", "ロッカーの暗証番号は?", "ロッカーの暗証番号", "ロッカーの暗証番号を教えて。"},
       "金庫のあいことばは「さくらもち」です",
       {"金庫のあいことばは何ですか？", "金庫のあいことばは?", "あいことば", "金庫のあいことばを教えて。"}},
      {"Russian", "Мой пароль от почты: ЛИМОН-5580",
       {"Какой у меня пароль от почты?", "какой у меня пароль от почты", "Пароль от почты?", "Напомни пароль от почты."},
       "Код от сейфа: ГРУША-7731", {"Какой код от сейфа?", "какой код от сейфа", "Код от сейфа?", "Напомни код от сейфа."}},
      {"an accented name", "Élodie's locker code is 6612",
       {"What is Élodie's locker code?", "Élodie's locker code", "ÉLODIE?", "the locker code of Élodie please"},
       "Zoë's bike lock is 9034", {"What is Zoë's bike lock?", "Zoë's bike lock", "ZOË?", "the bike lock of Zoë please"}},
  };
  return facts;
}

std::string make_agent(const Program& program, const std::string& name) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = program.url("/api/agents");
  r.set_json(Json{{"name", name}});
  r.timeout = std::chrono::seconds(30);
  auto res = platform::http_request_sync(std::move(r));
  const auto body = platform::json::parse(res.body);
  if (res.status != 200 || !body) throw std::runtime_error("the agent was not made: " + res.body);
  return body->value("path", "");
}

void chat(const Program& program, const std::string& agent, const std::string& sid, const std::string& text) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = program.url("/api/chat");
  r.set_json(Json{{"message", text}, {"sid", sid}, {"agent_path", agent}});
  r.timeout = std::chrono::seconds(60);
  auto res = platform::http_request_sync(std::move(r));
  if (res.status != 200) throw std::runtime_error("chat answered " + std::to_string(res.status) + ": " + res.body);
}

// The lines under <recall_memory> of the model request that carried `text`.
std::string recalled_for(const test::FakeModelServer& model, const std::string& text) {
  for (const auto& r : model.requests()) {
    const auto body = platform::json::parse(r.body);
    if (!body) continue;
    // The text as the request carries it (written with escapes or without).
    const Json messages = body->value("messages", Json::array());
    if (std::none_of(messages.begin(), messages.end(), [&](const Json& m) {
          return m.value("role", "") == "user" && m["content"].is_string() &&
                 m["content"].get<std::string>().find(text) != std::string::npos;
        }))
      continue;
    for (const auto& m : messages) {
      if (m.value("role", "") != "system" || !m["content"].is_string()) continue;
      const std::string prompt = m["content"].get<std::string>();
      const auto open = prompt.find("<recall_memory>");
      const auto close = prompt.find("</recall_memory>", open);
      if (open != std::string::npos && close != std::string::npos)
        return prompt.substr(open + 15, close - open - 15);
    }
  }
  return "(no prompt with a <recall_memory> section)";
}

void fill(const fs::path& db_file, const std::string& agent_a, const std::string& agent_b, int others) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  const std::int64_t a = mm.memory_owner_number(agent_a), b = mm.memory_owner_number(agent_b);
  auto& db = mm.connection();
  SQLite::Transaction tx(db);
  SQLite::Statement st(db,
                       "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                       "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', ?, ?, ?, ?, '{}', ?, 0, "
                       "?, ?, '')");
  std::int64_t n = 0;
  auto put = [&](std::int64_t agent, const char* key, const std::string& content, double importance) {
    const std::string at = row_stamp(1000 * n);
    st.bind(1, "mem_" + std::to_string(n++));
    st.bind(2, agent);
    st.bind(3, key);
    st.bind(4, content);
    st.bind(5, content.substr(0, 60));
    st.bind(6, importance);
    st.bind(7, at);
    st.bind(8, at);
    st.exec();
    st.reset();
  };
  for (const auto& f : told_facts()) {
    put(1, "conversation_insight", f.main_fact, 0.7);
    put(a, "conversation_insight", f.a_fact, 0.7);
  }
  put(a, "conversation_insight", kFactA, 0.7);
  put(b, "conversation_insight", kFactB, 0.5);
  for (int i = 0; i < 250; ++i)
    put(a, "session_index", "[2025-03-01] asked about lunch " + std::to_string(i), 0.4);
  for (int i = 0; i < 90; ++i)
    put(b, "session_index", "[2025-03-01] asked about the weather " + std::to_string(i), 0.6);
  for (int i = 0; i < others; ++i)
    put(1, "conversation_insight", "quillmere boat key " + std::to_string(i) + " is under the blue mat", 0.7);
  tx.commit();
}

// The first line of the recall tool's answer in the turn that carried `text`
// (the tool result the model was sent back).
std::string tool_answer_for(const test::FakeModelServer& model, const std::string& text) {
  for (const auto& r : model.requests()) {
    const auto body = platform::json::parse(r.body);
    if (!body) continue;
    const Json messages = body->value("messages", Json::array());
    bool asked = false;
    for (const auto& m : messages)
      if (m.value("role", "") == "user" && m["content"].is_string() &&
          m["content"].get<std::string>().find(text) != std::string::npos)
        asked = true;
    if (!asked) continue;
    for (const auto& m : messages) {
      if (m.value("role", "") != "tool" || !m["content"].is_string()) continue;
      std::string content = m["content"].get<std::string>();
      // The result as the dispatcher wrote it: JSON with its output, or the text.
      if (const auto parsed = platform::json::parse(content); parsed && parsed->is_object())
        content = parsed->value("output", content);
      return content.substr(0, content.find('\n'));
    }
  }
  return "(no tool answer)";
}

// The first line under <recall_memory> of the turn that carried `text`.
std::string first_recalled(const test::FakeModelServer& model, const std::string& text) {
  const std::string lines = recalled_for(model, text);
  const auto start = lines.find_first_not_of('\n');
  if (start == std::string::npos) return lines;
  return lines.substr(start, lines.find('\n', start) - start);
}

// A turn of `agent` whose model calls the recall tool with `query` first.
void ask_with_tool(test::FakeModelServer& model, const Program& program, const std::string& agent,
                   const std::string& sid, const std::string& text, const std::string& query) {
  model.enqueue(test::ModelReply::call("recall_memory", Json{{"query", query}}.dump()));
  chat(program, agent, sid, text);
}

// The facts of the later figures, each asked about in four wordings.
struct Asked {
  std::string agent, fact;
  std::vector<std::string> wordings;
};

// Agent 1's facts in four scripts and the notes of another agent holding
// their words.
struct ScriptFact {
  const char* script;
  std::string fact, note, question;
};

const std::vector<ScriptFact>& script_facts() {
  static const std::vector<ScriptFact> facts = {
      {"Chinese", "我的银行密码是 MANGO-zh-1", "银行密码的笔记", "银行密码"},
      {"Japanese", "ロッカーの暗証番号は KIWI-ja-1 です", "ロッカーの暗証番号のメモ", "ロッカーの暗証番号"},
      {"Russian", "Мой пароль от почты: ЛИМОН-ru-1", "заметка: пароль от почты", "Пароль от почты?"},
      {"English", "The boiler code for QUOKKA is K-en-1", "note on the boiler code for quokka", "boiler code quokka"},
  };
  return facts;
}

// Facts whose accented letters are written in another form than the
// question's, and the questions.
struct FormPair {
  const char* name;
  std::string fact, question;
};

const std::vector<FormPair>& form_pairs() {
  static const std::vector<FormPair> pairs = {
      {"saved decomposed, asked composed", "E\xCC\x81loi\xCC\x88se keeps the spare key under the blue pot",
       "\xC3\x89lo\xC3\xAFse?"},
      {"saved composed, asked decomposed", "Zo\xC3\xAB's bike lock is 9034", "ZOE\xCC\x88?"},
      {"saved with \xD1\x91, asked with \xD0\xB5", "Пётр оставил ключ у соседки", "Петр?"},
      {"saved with \xD0\xB5, asked with \xD1\x91", "Ключ от дачи у Семена", "Семён?"},
  };
  return pairs;
}

// Plants, with the program stopped: agent 1's and agent `a`'s facts, then a
// thousand conversations of each asking about its fact in four wordings
// (session-index lines as those turns write them); agent 1's facts in four
// scripts with 20,000 notes of agent `b` holding their words; facts whose
// letters are composed otherwise than the questions'.
void plant_later(const fs::path& db_file, const std::vector<Asked>& asked, const std::string& agent_b, int notes) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  for (const auto& a : asked) mm.save_agent_memory(mm.memory_owner_number(a.agent), "conversation_insight", a.fact);
  for (const auto& f : script_facts()) mm.save_agent_memory(1, "conversation_insight", f.fact);
  for (const auto& p : form_pairs()) mm.save_agent_memory(1, "conversation_insight", p.fact);
  SQLite::Transaction tx(mm.connection());
  for (int i = 0; i < 1000; ++i)
    for (const auto& a : asked) {
      const std::string& q = a.wordings[static_cast<std::size_t>(i) % a.wordings.size()];
      mm.add_session_index_line(mm.memory_owner_number(a.agent), "asked_" + a.agent + "_" + std::to_string(i),
                                "[2025-03-02] " + q, q);
    }
  const std::int64_t b = mm.memory_owner_number(agent_b);
  for (int i = 0; i < notes; ++i) {
    const auto& f = script_facts()[static_cast<std::size_t>(i) % script_facts().size()];
    mm.add_agent_entry(b, "global", "conversation_insight", f.note + " " + std::to_string(i), "", 0.7);
  }
  tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const int others = argc > 1 ? std::atoi(argv[1]) : 20000;
  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("noted"));
  // A queued tool call goes to a turn's request (which offers the tools),
  // never to a summary the memory agent asks for meanwhile.
  model.set_queue_filter(
      [](const test::RecordedRequest& r) { return r.body.find("\"tools\"") != std::string::npos; });
  test::TempDir home("corvane-bench-recall");
  Program program(home.path(), model.openai_base_url());
  use_other_build(program);
  program.start();
  const std::string agent_a = make_agent(program, "recall helper a");
  const std::string agent_b = make_agent(program, "recall helper b");
  program.stop();
  fill(home.path() / ".corvane" / "data" / "memory.db", agent_a, agent_b, others);
  program.start();

  chat(program, agent_b, "ask_b", kAskB);
  const std::string recalled_b = recalled_for(model, kAskB);
  chat(program, agent_a, "ask_a", kAskA);
  const std::string recalled_a = recalled_for(model, kAskA);
  std::printf("Agent %s's fact, with 90 newer memories of its own: %s under <recall_memory> (goal: listed)\n",
              agent_b.c_str(), recalled_b.find(kFactB) != std::string::npos ? "listed" : "NOT listed");
  std::printf("Agent %s's fact, with %d newer memories of agent 1 holding its words: %s (goal: first)\n",
              agent_a.c_str(), others,
              recalled_a.find(std::string("\n1. ") + kFactA) == 0 ? "first under <recall_memory>"
              : recalled_a.find(kFactA) != std::string::npos       ? "listed, not first"
                                                                   : "NOT listed");
  std::fflush(stdout);

  int next = 0;
  auto turn_cpu = [&](const std::string& agent, int turns) {
    const double cpu0 = program.cpu_ms();
    for (int i = 0; i < turns; ++i, ++next)
      chat(program, agent, "turn_" + std::to_string(next), "what should I cook for dinner tonight");
    return (program.cpu_ms() - cpu0) / turns;
  };
  turn_cpu("1", 10);
  turn_cpu(agent_b, 10);
  double main_cpu = 0, other_cpu = 0;
  constexpr int kRuns = 5, kTurns = 20;
  for (int r = 0; r < kRuns; ++r) {
    const double m = turn_cpu("1", kTurns), o = turn_cpu(agent_b, kTurns);
    main_cpu = r == 0 ? m : std::min(main_cpu, m);
    other_cpu = r == 0 ? o : std::min(other_cpu, o);
  }
  std::printf("CPU per turn of an ordinary message: agent 1 %.2f ms, agent %s %.2f ms (least of %d runs of %d turns; "
              "%d memories in the store)\n",
              main_cpu, agent_b.c_str(), other_cpu, kRuns, kTurns, others + 350);
  std::fflush(stdout);

  // Facts in other scripts, asked about in later conversations.
  for (const auto& f : told_facts()) {
    std::string row;
    for (const auto& [agent, fact, wordings] :
         {std::tuple{std::string("1"), f.main_fact, &f.main_wordings}, std::tuple{agent_a, f.a_fact, &f.a_wordings}}) {
      for (int asked = 0, check = 0; check < 2; ++check) {
        for (int i = 0; i < 5; ++i, ++asked)
          chat(program, agent, "asked_" + agent + "_" + std::to_string(next++), (*wordings)[asked % 4]);
        const std::string question = "so, " + (*wordings)[check];
        chat(program, agent, "check_" + std::to_string(next++), question);
        const std::string recalled = recalled_for(model, question);
        // As the prompt writes it (markup characters escaped).
        const std::string shown = platform::text::xml_escape(fact, platform::text::Apostrophe::numeric);
        row += std::string(row.empty() ? "" : ", ") + "agent " + agent + " after " + std::to_string(asked) + ": " +
               (recalled.find("\n1. " + shown + "\n") == 0 ? "first"
                : recalled.find(shown) != std::string::npos  ? "listed, not first"
                                                             : "NOT listed");
      }
    }
    std::printf("A fact told in %s, asked about in later conversations: %s (goal: first)\n", f.script, row.c_str());
    std::fflush(stdout);
  }
  program.stop();

  // A fact, then a thousand conversations asking about it in four wordings.
  auto wordings = [](const std::string& name) {
    return std::vector<std::string>{"what is the boiler code for " + name + "?", "boiler code " + name, name,
                                    "the boiler code of " + name + " please"};
  };
  const std::vector<Asked> asked = {{"1", "The boiler code for QUOKKA7 is K-7", wordings("QUOKKA7")},
                                    {agent_a, "The boiler code for QUOKKA9 is K-9", wordings("QUOKKA9")}};
  plant_later(home.path() / ".corvane" / "data" / "memory.db", asked, agent_b, others);
  program.start();
  for (const auto& a : asked) {
    std::string block_row, tool_row;
    for (const auto& wording : a.wordings) {
      const std::string text = "again: " + wording;
      ask_with_tool(model, program, a.agent, "check_" + std::to_string(next++), text, wording);
      const bool block_first = first_recalled(model, text) == "1. " + a.fact;
      const bool tool_first = tool_answer_for(model, text) == "1. " + a.fact;
      block_row += block_first ? "F" : "-";
      tool_row += tool_first ? "F" : "-";
    }
    std::printf("Agent %s's fact after 1,000 conversations asking about it in four wordings: first under "
                "<recall_memory> for %zu of 4, first by the recall tool for %zu of 4 (goal: 4 and 4)\n",
                a.agent.c_str(), static_cast<std::size_t>(std::count(block_row.begin(), block_row.end(), 'F')),
                static_cast<std::size_t>(std::count(tool_row.begin(), tool_row.end(), 'F')));
    std::fflush(stdout);
  }
  // Agent 1's tool, among another agent's notes holding its words.
  for (const auto& f : script_facts()) {
    const std::string text = "tool: " + f.question;
    ask_with_tool(model, program, "1", "script_" + std::to_string(next++), text, f.question);
    const std::string got = tool_answer_for(model, text);
    std::printf("Agent 1's recall tool, its fact in %s among %d notes of agent %s holding its words: %s (goal: "
                "first)\n",
                f.script, others, agent_b.c_str(),
                got == "1. " + f.fact ? "first" : ("NOT first: " + got).c_str());
    std::fflush(stdout);
  }
  // Letters composed otherwise than the question's.
  for (const auto& p : form_pairs()) {
    const std::string text = "form: " + p.question;
    ask_with_tool(model, program, "1", "form_" + std::to_string(next++), text, p.question);
    const bool block = first_recalled(model, text) ==
                       "1. " + platform::text::xml_escape(p.fact, platform::text::Apostrophe::numeric);
    const bool tool = tool_answer_for(model, text) == "1. " + p.fact;
    std::printf("A fact %s: %s under <recall_memory>, %s by the recall tool (goal: first, first)\n", p.name,
                block ? "first" : "NOT first", tool ? "first" : "NOT first");
    std::fflush(stdout);
  }
  // The cost of an ordinary turn now.
  double main_after = 0;
  for (int r = 0; r < kRuns; ++r) {
    const double m = turn_cpu("1", kTurns);
    main_after = r == 0 ? m : std::min(main_after, m);
  }
  std::printf("CPU per turn of an ordinary message of agent 1 after all of the above: %.2f ms (least of %d runs of "
              "%d turns)\n",
              main_after, kRuns, kTurns);
  program.stop();
  return 0;
}
