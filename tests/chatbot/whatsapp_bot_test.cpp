// The WhatsApp adapter: a stand-in bridge script run by the machine's node,
// speaking the JSON-line protocol, and the Cloud API against a local fake.
#include "chatbot/in_flight.hpp"
#include "chatbot/adapters/whatsapp_bot.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "chatbot/adapter_harness.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::chatbot {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using test::run_until;

const char* const kFakeBridge = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const sentFile = path.join(process.env.SESSION_DIR, "..", "sent.jsonl");
out({type: "qr", qr: "QR-1"});
out({type: "connected", phone: "123", name: "Me"});
out({type: "message", from: "456@s.whatsapp.net", text: ""});
process.stdout.write("not json\n\n");
out({type: "message", from: "456@s.whatsapp.net", text: "hello"});
out({type: "message", from: "789@g.us", text: "group hi", pushname: "Ann"});
readline.createInterface({input: process.stdin}).on("line", (line) => {
  const m = JSON.parse(line);
  fs.appendFileSync(sentFile, line + "\n");
  if (m.text.includes("FAIL")) out({type: "error", id: m.id, error: "not delivered"});
  else out({type: "sent", id: m.id});
});
process.on("SIGTERM", () => process.exit(0));
)JS";

// A bridge that brings one message as it starts, then only listens.
const char* const kOneMessageBridge = R"JS(
import readline from 'node:readline';
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
out({type: "connected", phone: "123", name: "Me"});
out({type: "message", from: "456@s.whatsapp.net", text: "hello"});
readline.createInterface({input: process.stdin}).on("line", () => {});
process.on("SIGTERM", () => process.exit(0));
)JS";

std::vector<Json> whatsapp_sent(const std::filesystem::path& dir) {
  std::ifstream in(dir / "sent.jsonl");
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

TEST(WhatsAppBridge, RoundTripThroughNode) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  corvane::test::TempHome home;
  const auto dir = home.path() / "bridge";
  std::filesystem::create_directories(dir / "node_modules");
  std::ofstream(dir / "bridge.mjs") << kFakeBridge;

  test::AdapterHarness<WhatsAppBot> h;
  h.make(h.settings("", Json{{"bridge_dir", dir.string()}}));
  ASSERT_TRUE(h.bot->bridge_mode());
  ChatResponse early;
  early.chat_id = "456@s.whatsapp.net";
  early.text = "too soon";
  EXPECT_FALSE(platform::run_until_complete(h.bot->send_message(early)));  // not connected yet

  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.send_results.size() == 2; }));
  EXPECT_EQ(h.send_results, (std::vector<bool>{true, true}));
  ASSERT_EQ(h.received.size(), 2u);
  EXPECT_EQ(h.received[0].text, "hello");
  EXPECT_EQ(h.received[0].username, "456");
  EXPECT_FALSE(h.received[0].is_group);
  EXPECT_EQ(h.received[1].username, "Ann");
  EXPECT_TRUE(h.received[1].is_group);
  EXPECT_TRUE(h.bot->connected());
  EXPECT_EQ(h.bot->get_qr_code(), "QR-1");
  EXPECT_EQ(platform::run_until_complete(h.bot->generate_qr_code()), "QR-1");  // stored: no wait
  EXPECT_TRUE(std::filesystem::is_directory(dir / "session"));

  // The bridge writes down what it took.
  ASSERT_TRUE(run_until([&] { return whatsapp_sent(dir).size() == 2; }));
  auto sent = whatsapp_sent(dir);
  EXPECT_EQ(sent[0]["action"], "send");
  EXPECT_EQ(sent[0]["to"], "456@s.whatsapp.net");
  EXPECT_EQ(sent[0]["text"], "re: hello");

  // A send is done once the bridge took the line; a report that WhatsApp
  // refused it, coming later, is logged. Long texts go whole.
  test::LogCapture logs;
  ChatResponse fail;
  fail.chat_id = "456@s.whatsapp.net";
  fail.text = "FAIL " + std::string(5000, 'y');
  EXPECT_TRUE(platform::run_until_complete(h.bot->send_message(fail)));
  ASSERT_TRUE(run_until([&] { return logs.contains("bridge error: not delivered"); }));
  EXPECT_TRUE(logs.contains("bridge send failed: the message to 456@s.whatsapp.net was not delivered"));
  EXPECT_EQ(whatsapp_sent(dir).back()["text"].get<std::string>().size(), 5005u);

  h.stop();
  EXPECT_FALSE(h.bot->connected());
}

// A bridge that speaks the line protocol and nothing more: it never reports
// on its sends.
const char* const kPlainBridge = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const sentFile = path.join(process.env.SESSION_DIR, "..", "sent.jsonl");
if (process.env.SILENT_BRIDGE !== "1") {
  out({type: "qr", qr: "QR-2"});
  out({type: "connected", phone: "123", name: "Me"});
  for (const t of ["one", "two", "three"]) out({type: "message", from: "456@s.whatsapp.net", text: t, pushname: "Bo"});
}
readline.createInterface({input: process.stdin}).on("line", (line) => fs.appendFileSync(sentFile, line + "\n"));
process.on("SIGTERM", () => process.exit(0));
)JS";

// Against such a bridge, three messages get their three replies in order,
// each done when the bridge took it: nothing waits on the clock (which never
// moves here) for a confirmation that does not come.
TEST(WhatsAppBridge, RepliesLeaveWithoutConfirmations) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  corvane::test::TempHome home;
  const auto dir = home.path() / "bridge";
  std::filesystem::create_directories(dir / "node_modules");
  std::ofstream(dir / "bridge.mjs") << kPlainBridge;
  platform::FakeClock clock;
  test::AdapterHarness<WhatsAppBot> h;
  h.make(h.settings("", Json{{"bridge_dir", dir.string()}}, {"*"}, &clock));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.send_results.size() == 3 && whatsapp_sent(dir).size() == 3; }));
  EXPECT_EQ(h.send_results, (std::vector<bool>{true, true, true}));
  auto sent = whatsapp_sent(dir);
  std::vector<std::string> texts;
  for (const auto& line : sent) {
    EXPECT_EQ(line["action"], "send");
    EXPECT_EQ(line["to"], "456@s.whatsapp.net");
    texts.push_back(line["text"].get<std::string>());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"re: one", "re: two", "re: three"}));
  EXPECT_EQ(clock.sleepers(), 0u);
  h.stop();
}

// A QR login while the bridge runs but has shown no code answers empty at
// once, without waiting on the clock.
TEST(WhatsAppBridge, QrLoginWithARunningBridgeAnswersAtOnce) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  corvane::test::TempHome home;
  const auto dir = home.path() / "bridge";
  std::filesystem::create_directories(dir / "node_modules");
  std::ofstream(dir / "bridge.mjs") << kPlainBridge;
  ::setenv("SILENT_BRIDGE", "1", 1);
  platform::FakeClock clock;
  test::AdapterHarness<WhatsAppBot> h;
  h.make(h.settings("", Json{{"bridge_dir", dir.string()}}, {"*"}, &clock));
  ASSERT_TRUE(h.start());
  ::unsetenv("SILENT_BRIDGE");
  auto answer = std::make_shared<std::optional<std::string>>();
  auto ask = [](WhatsAppBot* bot, std::shared_ptr<std::optional<std::string>> out) -> platform::Task<void> {
    *out = co_await bot->generate_qr_code();
  };
  auto qr = platform::spawn_cancellable("qr_test", ask(h.bot.get(), answer));
  EXPECT_TRUE(run_until([&] { return answer->has_value(); }));
  if (answer->has_value()) {
    EXPECT_EQ(**answer, "");
  }
  qr.cancel();
  ASSERT_TRUE(run_until([&] { return qr.done(); }));
  h.stop();
}

TEST(WhatsAppBridge, StoppedOrDroppedWithAMessageInFlight) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  corvane::test::TempHome home;
  const auto dir = home.path() / "bridge";
  std::filesystem::create_directories(dir / "node_modules");
  std::ofstream(dir / "bridge.mjs") << kOneMessageBridge;
  test::AdapterHarness<WhatsAppBot> h;
  test::InFlightRig rig;
  rig.settings = [&] { return h.settings("", Json{{"bridge_dir", dir.string()}}); };
  rig.tasks = {"whatsapp_message", "whatsapp_reader"};
  rig.restarts = false;  // the fake bridge brings its one message as it starts
  test::expect_handler_in_flight_is_cancelled(h, rig);
}

// A bridge that counts its starts in "starts" beside the session folder,
// starts a child of its own (its id in "child-<n>.pid") and reports itself
// connected, showing the code "QR-<n>" first; start 1 ends with exit code 3 at
// once when the file "first-fails" is there. Any start ends with exit code 3
// when told to send "EXIT3"; every line it takes is written to sent.jsonl,
// then reported on.
const char* const kRestartingBridge = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {spawn} from 'node:child_process';
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const dir = path.join(process.env.SESSION_DIR, "..");
const countFile = path.join(dir, "starts");
const n = (fs.existsSync(countFile) ? Number(fs.readFileSync(countFile, "utf8")) : 0) + 1;
fs.writeFileSync(countFile, String(n));
const child = spawn("sleep", ["100000"], {stdio: "ignore"});
fs.writeFileSync(path.join(dir, "child-" + n + ".pid"), String(child.pid));
out({type: "qr", qr: "QR-" + n});
if (n === 1 && fs.existsSync(path.join(dir, "first-fails"))) process.exit(3);
out({type: "connected", phone: "123", name: "Me"});
readline.createInterface({input: process.stdin}).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.text === "EXIT3") process.exit(3);
  fs.appendFileSync(path.join(dir, "sent.jsonl"), line + "\n");
  out({type: "sent", id: m.id});
});
process.on("SIGTERM", () => process.exit(0));
)JS";

int whatsapp_starts(const std::filesystem::path& dir) {
  std::ifstream in(dir / "starts");
  int n = 0;
  in >> n;
  return n;
}

// The child bridge start `n` started, as it runs now (nothing once it has ended).
std::optional<platform::ProcessIdentity> whatsapp_bridge_child(const std::filesystem::path& dir, int n) {
  std::optional<platform::ProcessIdentity> who;
  test::run_until([&] {
    std::ifstream in(dir / ("child-" + std::to_string(n) + ".pid"));
    int pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    who = platform::process_identity(pid);
    return true;
  });
  return who;
}

TEST(WhatsAppBridge, ABridgeThatEndsReadsDisconnectedEndsItsChildAndStartsAgainWithAGrowingWait) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  corvane::test::TempHome home;
  const auto dir = home.path() / "bridge";
  std::filesystem::create_directories(dir / "node_modules");
  std::ofstream(dir / "bridge.mjs") << kRestartingBridge;
  platform::FakeClock clock;
  test::LogCapture logs;
  test::AdapterHarness<WhatsAppBot> h;
  h.make(h.settings("", Json{{"bridge_dir", dir.string()}}, {"*"}, &clock));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.bot->connected(); }));
  auto first_child = whatsapp_bridge_child(dir, 1);
  ASSERT_TRUE(first_child);
  EXPECT_EQ(h.bot->disconnect_reason(), "");

  ChatResponse quit;
  quit.chat_id = "456@s.whatsapp.net";
  quit.text = "EXIT3";
  platform::run_until_complete(h.bot->send_message(quit));
  // The account reads disconnected with the reason; what the bridge started
  // ends with it; its code is no longer shown.
  ASSERT_TRUE(run_until([&] { return !h.bot->connected() && !h.bot->disconnect_reason().empty(); }));
  EXPECT_NE(h.bot->disconnect_reason().find("exit code 3"), std::string::npos) << h.bot->disconnect_reason();
  EXPECT_TRUE(run_until([&] { return !platform::process_running(*first_child); }));
  EXPECT_EQ(h.bot->get_qr_code(), "");
  ChatResponse lost;
  lost.chat_id = "456@s.whatsapp.net";
  lost.text = "during the outage";
  EXPECT_FALSE(platform::run_until_complete(h.bot->send_message(lost)));

  // A second after, a new bridge: connected again.
  ASSERT_TRUE(run_until([&] { return logs.contains("The WhatsApp bridge starts again in 1 s"); }));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until([&] { return whatsapp_starts(dir) == 2 && h.bot->connected(); }));
  EXPECT_EQ(h.bot->disconnect_reason(), "");
  EXPECT_EQ(h.bot->get_qr_code(), "QR-2");

  // Ended again soon after: the wait doubles.
  platform::run_until_complete(h.bot->send_message(quit));
  ASSERT_TRUE(run_until([&] { return logs.contains("The WhatsApp bridge starts again in 2 s"); }));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(run_until([&] { return whatsapp_starts(dir) == 3 && h.bot->connected(); }));

  auto last_child = whatsapp_bridge_child(dir, 3);
  ASSERT_TRUE(last_child);
  h.stop();
  EXPECT_TRUE(run_until([&] { return !platform::process_running(*last_child); }));
  EXPECT_EQ(whatsapp_starts(dir), 3);
}

// A QR login asked for while no bridge runs (the last one ended and the next
// waits its turn) starts one at once and shows that bridge's code.
TEST(WhatsAppBridge, AQrLoginStartsABridgeWhenNoneRuns) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  corvane::test::TempHome home;
  const auto dir = home.path() / "bridge";
  std::filesystem::create_directories(dir / "node_modules");
  std::ofstream(dir / "bridge.mjs") << kRestartingBridge;
  std::ofstream(dir / "first-fails") << "";
  platform::FakeClock clock;
  test::LogCapture logs;
  test::AdapterHarness<WhatsAppBot> h;
  h.make(h.settings("", Json{{"bridge_dir", dir.string()}}, {"*"}, &clock));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return logs.contains("The WhatsApp bridge starts again in 1 s"); }));
  EXPECT_FALSE(h.bot->connected());
  EXPECT_EQ(h.bot->get_qr_code(), "");  // the ended bridge's code is not shown

  auto answer = std::make_shared<std::optional<std::string>>();
  auto ask = [](WhatsAppBot* bot, std::shared_ptr<std::optional<std::string>> out) -> platform::Task<void> {
    *out = co_await bot->generate_qr_code();
  };
  auto qr = platform::spawn_cancellable("qr_test", ask(h.bot.get(), answer));
  // The clock has not moved: the restart's wait is not what started it.
  ASSERT_TRUE(run_until([&] { return h.bot->get_qr_code() == "QR-2"; }));
  EXPECT_EQ(whatsapp_starts(dir), 2);
  clock.advance(std::chrono::milliseconds(500));  // the login looks again
  ASSERT_TRUE(run_until([&] { return answer->has_value(); }));
  EXPECT_EQ(**answer, "QR-2");
  ASSERT_TRUE(run_until([&] { return qr.done(); }));
  h.stop();
}

// A bridge that reads its input a while after each line comes (as a real
// one, busy with WhatsApp, does) and ends at once at SIGTERM: a message
// waiting behind the running one still gets its notice when the adapter stops.
const char* const kSlowReadingBridge = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const sentFile = path.join(process.env.SESSION_DIR, "..", "sent.jsonl");
out({type: "connected", phone: "123", name: "Me"});
out({type: "message", from: "456@s.whatsapp.net", text: "first"});
out({type: "message", from: "456@s.whatsapp.net", text: "second"});
readline.createInterface({input: process.stdin}).on("line", (line) => setTimeout(() => {
  fs.appendFileSync(sentFile, line + "\n");
  out({type: "sent", id: JSON.parse(line).id});
}, 300));
process.on("SIGTERM", () => process.exit(0));
)JS";

TEST(WhatsAppBridge, TheStopNoticeIsReadBeforeTheBridgeIsAskedToEnd) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  corvane::test::TempHome home;
  const auto dir = home.path() / "bridge";
  std::filesystem::create_directories(dir / "node_modules");
  std::ofstream(dir / "bridge.mjs") << kSlowReadingBridge;
  test::AdapterHarness<WhatsAppBot> h;
  BotSettings s = h.settings("", Json{{"bridge_dir", dir.string()}});
  auto gate = std::make_shared<platform::AsyncEvent>();
  auto entered = std::make_shared<int>(0);
  s.message_handler = [gate, entered](ChatMessage, ChatReplyTarget&) -> platform::Task<void> {
    ++*entered;
    co_await gate->wait();  // the first message's turn runs until the stop
  };
  h.make(std::move(s));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return *entered == 1; }));
  h.stop();
  auto sent = whatsapp_sent(dir);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["text"], kStoppedNote);
  EXPECT_EQ(*entered, 1);
}

TEST(WhatsAppBridge, MissingScriptLeavesTheAdapterIdle) {
  corvane::test::TempHome home;
  test::AdapterHarness<WhatsAppBot> h;
  h.make(h.settings("", Json{{"bridge_dir", (home.path() / "none").string()}}));
  platform::run_until_complete(h.bot->start());
  EXPECT_NE(h.bot->problem().find("bridge script does not exist"), std::string::npos);
}

TEST(WhatsAppCloud, SendsThroughTheCloudApiAndReadsWebhooks) {
  FakeHttpServer graph;
  graph.route("POST", "/v18.0/PN1/messages", FakeResponse::json(Json{{"messages", Json::array()}}));
  graph.start();
  test::AdapterHarness<WhatsAppBot> h;
  h.make(h.settings("EAAG-cloud-token", Json{{"phone_number_id", "PN1"}, {"graph_base", graph.base_url()},
                                            {"verify_token", "vt"}}));
  ASSERT_FALSE(h.bot->bridge_mode());
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.bot->connected());
  EXPECT_EQ(platform::run_until_complete(h.bot->generate_qr_code()), "");

  h.reply = std::string(5000, 'w');
  Json hook{{"entry",
             {{{"changes",
                {{{"value",
                   {{"contacts", {{{"wa_id", "111"}, {"profile", {{"name", "Zed"}}}}}},
                    {"messages",
                     {{{"from", "111"}, {"id", "wamid.1"}, {"type", "text"}, {"text", {{"body", "hey"}}}},
                      {{"from", "111"}, {"id", "wamid.2"}, {"type", "image"}}}}}}}}}}}}};
  platform::run_until_complete(h.bot->handle_webhook_event(hook));
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0].username, "Zed");
  EXPECT_EQ(h.received[0].reply_to, "wamid.1");
  auto req = graph.requests_to("/v18.0/PN1/messages")[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer EAAG-cloud-token");
  EXPECT_EQ(req.json()["text"]["body"].get<std::string>().size(), 4096u);
  // The rest of the reply follows in a second message: nothing is cut off.
  ASSERT_EQ(graph.requests_to("/v18.0/PN1/messages").size(), 2u);
  EXPECT_EQ(graph.requests_to("/v18.0/PN1/messages")[1].json()["text"]["body"], std::string(904, 'w'));
  EXPECT_EQ(h.send_results, std::vector<bool>{true});

  EXPECT_EQ(h.bot->verify_webhook("subscribe", "vt", "ch"), "ch");
  EXPECT_FALSE(h.bot->verify_webhook("subscribe", "nope", "ch"));
  test::AdapterHarness<WhatsAppBot> no_token;
  no_token.make(no_token.settings("t", Json{{"phone_number_id", "PN1"}}));
  EXPECT_FALSE(no_token.bot->verify_webhook("subscribe", "", "ch"));
}

}  // namespace
}  // namespace corvane::chatbot
