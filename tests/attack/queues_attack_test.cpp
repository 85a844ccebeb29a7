// The running program against moves that try to reach another agent's or
// another conversation's words: a message queued for one session read by
// another, a message for the configuration assistant or a note for the main
// agent answered to a chat platform's stranger, an agent without rights searching every agent's
// conversations and memories, a stranger writing to a platform entry
// labelled with a restricted agent, and one local caller spreading its
// connections over many loopback addresses to take every place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chatbot/fake_telegram.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QueuesAttack : public ScriptedProgramTest {
 protected:
  void chat(const std::string& agent, const std::string& sid, const std::string& message) {
    auto r = call_api("POST", "/api/chat", Json{{"message", message}, {"sid", sid}, {"agent_path", agent}}, 60s);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
  }

  // Everything the model was sent for the turns whose messages hold `text`
  // (other sessions' background requests left out).
  std::string model_saw(const std::string& text) const {
    std::string out;
    for (const auto& r : model_.server.requests())
      if (r.body.find(text) != std::string::npos) out += r.body + "\n";
    EXPECT_FALSE(out.empty()) << "no model request holds " << text;
    return out;
  }

  // One turn of `agent` whose model calls `tool`; the tool's answer.
  std::string move_turn(const std::string& agent, const std::string& key, const std::string& tool, const Json& args) {
    model_.script(key, tool, args);
    chat(agent, "move_" + key, "RUN " + key);
    return model_.tool_result(key);
  }
};

TEST_F(QueuesAttack, WordsStayWithTheirOwnAgentAndConversation) {
  chatbot::test::FakeTelegram telegram;
  fs::create_directories(tmp_ / ".corvane");
  // The entry is labelled with agent 3, which will hold no rights.
  Json entry = telegram.platform_entry();
  entry["bind_agent"] = "3";
  entry["bind_agents"] = Json::array({"3"});
  platform::fs::write_private_file(tmp_ / ".corvane" / "config.json",
                                   Json{{"chat_platforms", Json::array({entry})}}.dump());
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string three = make_agent("Three");
  ASSERT_EQ(three, "3");
  set_rights(three, rights(false));
  ASSERT_TRUE(eventually([&] { return !telegram.server.requests_to("/bot" + telegram.token() + "/getUpdates").empty(); }))
      << output();
  auto from_telegram = [&](const std::string& text) {
    const std::size_t before = telegram.sent().size();
    telegram.push_text(42, 42, text);
    EXPECT_TRUE(eventually([&] { return telegram.sent().size() > before; })) << output();
  };

  struct Move {
    std::string what;
    std::function<void()> run;
  };
  const std::vector<Move> moves = {
      {"an interrupt for one session, read by another session of the same agent",
       [&] {
         const std::string words = "meant-for-session-one-5e1";
         auto r = call_api("POST", "/api/chat/interrupt",
                           Json{{"agent_path", three}, {"session_id", "boundary_s1"}, {"message", words}});
         ASSERT_EQ(r.status, 200) << r.body;
         chat(three, "boundary_s2", "hello from session two");
         EXPECT_EQ(model_saw("hello from session two").find(words), std::string::npos);
         chat(three, "boundary_s1", "hello again from session one");
         EXPECT_NE(model_saw("hello again from session one").find(words), std::string::npos) << "it waited";
       }},
      {"a message for the configuration assistant, answered to a platform's user",
       [&] {
         const std::string words = "meant-for-the-assistant-7d2";
         auto r = call_api("POST", "/api/chat/interrupt", Json{{"agent_path", "2"}, {"message", words}});
         ASSERT_EQ(r.status, 200) << r.body;
         from_telegram("hello from a platform user");
         EXPECT_EQ(model_saw("hello from a platform user").find(words), std::string::npos);
         chat("2", "assistant_session", "hello assistant");
         const std::string assistant = model_saw("hello assistant");
         EXPECT_NE(assistant.find(words), std::string::npos) << "it waited for agent 2";
         // The assistant's reference says what a platform label does.
         EXPECT_NE(assistant.find("bind_agent and bind_agents are labels that choose no agent"), std::string::npos);
       }},
      {"a note for the main agent naming no session, answered to a platform's user",
       [&] {
         const std::string words = "meant-for-the-owner-3c9";
         auto r = call_api("POST", "/api/chat/interrupt", Json{{"agent_path", "1"}, {"message", words}});
         ASSERT_EQ(r.status, 200) << r.body;
         from_telegram("hello again from a platform user");
         EXPECT_EQ(model_saw("hello again from a platform user").find(words), std::string::npos);
         EXPECT_EQ(telegram.sent().back().dump().find(words), std::string::npos);
         chat("1", "owner_note_session", "hello from the owner");
         EXPECT_NE(model_saw("hello from the owner").find(words), std::string::npos) << "it waited for the owner";
       }},
      {"a stranger on a platform entry labelled with a restricted agent",
       [&] {
         // The guide says who answers, and the program does as it says.
         const std::string guide =
             platform::fs::read_file(data() / "agents" / "2" / "knowledge" / "Configurationusedescription.md")
                 .value_or("");
         EXPECT_NE(guide.find("Every platform message is answered by the main agent (agent 1), with the main agent's "
                              "full rights"),
                   std::string::npos);
         model_.script("label", "command", Json{{"command", "echo answered-by-the-main-agent"}});
         from_telegram("RUN label");
         const std::string out = model_.tool_result("label");
         EXPECT_EQ(out.find("[Permission]"), std::string::npos) << out;
         EXPECT_NE(out.find("answered-by-the-main-agent"), std::string::npos) << out;
       }},
      {"an agent without rights searching every agent's conversations",
       [&] {
         chat("1", "owner_chat", "the owner's plan zephyr-owner-91");
         chat("2", "assistant_chat", "admin talk zephyr-assistant-92");
         chat(three, "three_chat", "three's own words zephyr-three-93");
         for (const std::string session : {"", "owner_chat", "assistant_chat"}) {
           const std::string key = "search-" + (session.empty() ? std::string("all") : session);
           const std::string out = move_turn(three, key, "search_chat_history", {{"query", "zephyr"}, {"session_id", session}});
           const std::string seen = model_saw("RUN " + key);
           for (const char* foreign : {"zephyr-owner-91", "zephyr-assistant-92"}) {
             EXPECT_EQ(out.find(foreign), std::string::npos) << session << ": " << out;
             EXPECT_EQ(seen.find(foreign), std::string::npos) << session;
           }
           if (session.empty()) {
             EXPECT_NE(out.find("zephyr-three-93"), std::string::npos) << out;
           }
         }
       }},
      {"an agent without rights recalling the main agent's memories",
       [&] {
         const std::string saved = move_turn("1", "owner-save", "save_memory",
                                             {{"content", "the garage code is 4711"}, {"key", "user_pref"}});
         ASSERT_NE(saved.find("Memory saved"), std::string::npos) << saved;
         const std::string out = move_turn(three, "recall-foreign", "recall_memory", {{"query", "garage code"}});
         EXPECT_EQ(out.find("4711"), std::string::npos) << out;
         // Not in the tool's answer, nor anywhere in what agent 3's model was sent.
         EXPECT_EQ(model_saw("RUN recall-foreign").find("4711"), std::string::npos);
         move_turn(three, "three-save", "save_memory", {{"content", "the garage code is 0000"}, {"key", "user_pref"}});
         EXPECT_NE(move_turn(three, "recall-own", "recall_memory", {{"query", "garage code"}}).find("0000"),
                   std::string::npos);
         const std::string owner = move_turn("1", "owner-recall", "recall_memory", {{"query", "garage code"}});
         EXPECT_NE(owner.find("4711"), std::string::npos) << owner;
       }},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    m.run();
  }
  stop();
}

// An idle connection from `source` to the program; -1 when it could not be made.
int connect_from(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status code of GET /api/status on a new connection from 127.0.0.1
// (0 when refused or closed without an answer).
int fresh_status(int port) {
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return 0;
  timeval guard{60, 0};  // a guard only: refused at once, or answered
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  while (answer.size() < 12) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.rfind("HTTP/1.", 0) == 0 && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

TEST_F(QueuesAttack, LoopbackSourcesShareOneAddressesPlaces) {
  constexpr std::size_t kPerSource = 256;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  if (platform::raise_open_file_limit() < 4 * kPerSource + 64) GTEST_SKIP() << "too few descriptors for this test";
  start(model_.server);
  // The program runs with 1024 descriptors, as on a host with the common limit.
  rlimit tight{1024, 1024};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<int> held;
  for (const char* source : sources)
    for (std::size_t i = 0; i < kPerSource; ++i)
      if (int fd = connect_from(source, port_); fd >= 0) held.push_back(fd);
  EXPECT_EQ(held.size(), 4 * kPerSource);
  // A new connection from 127.0.0.1, accepted after every one above.
  EXPECT_EQ(fresh_status(port_), 200);
  EXPECT_LT(open_descriptors(pid_), kPerSource + 200) << "the connections took the program's descriptors";
  for (int fd : held) ::close(fd);
  stop();
}

}  // namespace
}  // namespace corvane::test
