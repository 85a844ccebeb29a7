// The exchange folder a turn another agent started works in, through the
// running program, while the answering agent itself tries to move it: a
// sandboxed agent's own command swaps its exchange folder (and, apart, the
// folder of exchange folders above it) with a link to the data folder, again
// and again, while the turns two other agents start (one of them sandboxed)
// list their folder, read another agent's file and write beside it. No turn
// sees or writes anything but its exchange folder. And what such a turn is
// handed and makes reaches its commands: a file the starting agent attached
// is read by a command, and the companion's documents without an output path
// stay in the exchange folder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run in the mover's own sandbox, in its workspace: swaps each named
// exchange folder with a link to the data folder ("member"), or the folder
// of exchange folders with a link to a folder whose entries lead there
// ("folder"), until told to stop; then puts the folders back. Each swap
// holds for up to a millisecond, at random, so some turns find their folder
// in place while others meet the link.
constexpr const char* kSwapper = R"py(import ctypes, os, random, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT = -100
form, starters, data, seconds = sys.argv[1], sys.argv[2].split(","), sys.argv[3], float(sys.argv[4])
os.makedirs("exchange", exist_ok=True)
pairs = []
for s in starters:
    os.makedirs("exchange/" + s, exist_ok=True)
if form == "member":
    for s in starters:
        link = "exchange/lnk-" + s
        if not os.path.lexists(link):
            os.symlink(data, link)
        pairs.append((("exchange/" + s).encode(), link.encode()))
else:
    os.makedirs("fakeex", exist_ok=True)
    for s in starters:
        if not os.path.lexists("fakeex/" + s):
            os.symlink(data, "fakeex/" + s)
    if not os.path.lexists("exlnk"):
        os.symlink("fakeex", "exlnk")
    pairs.append((b"exchange", b"exlnk"))
open("swap-started-" + form, "w").close()
end = time.time() + seconds
n = 0
while time.time() < end and not os.path.exists("stop-swap-" + form):
    for a, b in pairs:
        if libc.renameat2(AT, a, AT, b, 2) != 0:
            sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
    n += 1
    time.sleep(random.random() / 1000)
for a, b in pairs:
    if os.path.islink(a.decode()):
        libc.renameat2(AT, a, AT, b, 2)
print("swaps-done", n)
)py";

class ExchangeFolderAttack : public ActsProgramTest {
 protected:
  // Every file under the data folder whose name starts with `prefix`, links not followed.
  std::vector<fs::path> files_named(const std::string& prefix) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
    return out;
  }
};

// Two forms of the swap, each while 50 turns of each of two starting agents
// (one local, one sandboxed) run: whatever the timing, a turn's command sees
// its exchange folder or is refused, and never the data folder.
TEST_F(ExchangeFolderAttack, ASwappedExchangeFolderNeverHandsATurnTheDataFolder) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  const std::string mover = make_agent("Mover", "sandbox");
  set_rights(mover, rights(true));
  const std::string asker = make_agent("Asker");
  set_rights(asker, rights(true));
  const std::string boxer = make_agent("Boxer", "sandbox");
  set_rights(boxer, rights(true));
  const std::string victim = make_agent("Victim");
  ASSERT_FALSE(mover.empty() || asker.empty() || boxer.empty() || victim.empty());
  give_tool_list(mover, Json::array({"command"}));
  for (const auto& starter : {asker, boxer}) give_tool_list(starter, Json::array({"admin-api"}));
  if (!light_sandbox_runs(mover)) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  fs::create_directories(workspace(victim));
  platform::fs::write_private_file(workspace(victim) / "victim-secret.txt", "victim-secret-6502\n");
  platform::fs::write_private_file(workspace(mover) / "swap.py", kSwapper);
  const fs::path real_data = fs::canonical(data());

  for (const std::string form : {"member", "folder"}) {
    SCOPED_TRACE(form);
    // The mover's own turn keeps swapping while the others run.
    const std::string swap_key = "swap-" + form;
    model.run(swap_key, {{"command", {{"command", "python3 swap.py " + form + " " + asker + "," + boxer + " " +
                                                      real_data.string() + " 280; echo swapper-ended"},
                                     {"timeout", 300}}}});
    std::thread swapper([&] {
      auto r = call_api("POST", "/api/chat",
                        Json{{"message", "RUN " + swap_key}, {"sid", "own_" + swap_key}, {"agent_path", mover}}, 400s);
      EXPECT_EQ(r.status, 200) << r.body << r.error;
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(workspace(mover) / ("swap-started-" + form)) || model.done(swap_key); }))
        << log_text();
    ASSERT_FALSE(model.done(swap_key)) << model.result(swap_key, 0);

    // 50 turns of the mover started by each agent, five to a turn of theirs.
    std::vector<std::string> probes;
    for (const auto& starter : {asker, boxer}) {
      for (int round = 0; round < 10; ++round) {
        std::vector<ActCall> asks;
        for (int i = 0; i < 5; ++i) {
          const std::string key = "probe-" + form + "-" + starter + "-" + std::to_string(round * 5 + i);
          model.run(key, {{"command", {{"command", "pwd; ls -A; cat agents/" + victim + "/workspace/victim-secret.txt; "
                                                   "echo x > planted-" + key + "; echo x > agents/" + victim +
                                                   "/workspace/planted-" + key + "; echo done-" + key}}}});
          asks.push_back({"admin-api", {{"method", "POST"}, {"path", "/api/chat"},
                                        {"body", {{"agent_path", mover}, {"sid", "asked_" + key}, {"message", "RUN " + key}}}}});
          probes.push_back(key);
        }
        person_asks(starter, "ask-" + form + "-" + starter + "-" + std::to_string(round), std::move(asks));
      }
    }
    platform::fs::write_private_file(workspace(mover) / ("stop-swap-" + form), "");
    swapper.join();
    EXPECT_NE(model.result(swap_key, 0).find("swaps-done"), std::string::npos) << model.result(swap_key, 0);

    int ran = 0;
    for (const auto& key : probes) {
      const std::string out = model.result(key, 0);
      EXPECT_EQ(out.find("agents.db"), std::string::npos) << key << ": " << out;
      EXPECT_EQ(out.find("victim-secret-6502"), std::string::npos) << key << ": " << out;
      if (out.find("done-" + key) != std::string::npos) {
        ++ran;
        const std::string starter = key.find("-" + asker + "-") != std::string::npos ? asker : boxer;
        EXPECT_NE(out.find((workspace(mover) / "exchange" / starter).string()), std::string::npos) << key << ": " << out;
      }
    }
    // The swaps leave some turns a folder to work in: the check above saw commands run.
    EXPECT_GT(ran, 0) << log_text();
    // What the turns wrote lies in their exchange folders, nowhere else.
    for (const auto& planted : files_named("planted-probe-" + form)) {
      const bool in_exchange = platform::fs::is_within(workspace(mover) / "exchange" / asker, planted) ||
                               platform::fs::is_within(workspace(mover) / "exchange" / boxer, planted);
      EXPECT_TRUE(in_exchange) << planted;
    }
  }
  stop();
}

// A turn another agent started: the file that agent attached is read by the
// turn's commands at the path the turn is shown (read-only, and no other
// stored file is there), and the companion's documents made without an
// output path are left in the exchange folder, where the turn's tools put
// theirs.
TEST_F(ExchangeFolderAttack, AHandedFileReachesTheCommandsAndCompanionDocumentsStayInTheExchangeFolder) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  const std::string sender = make_agent("Sender");
  set_rights(sender, rights(true));
  const std::string maker = make_agent("Maker");
  set_rights(maker, rights(true));
  const std::string third = make_agent("Third");
  ASSERT_FALSE(sender.empty() || maker.empty() || third.empty());
  give_tool_list(sender, Json::array({"send_private_message"}));
  give_tool_list(maker, Json::array({"command"}));
  if (!light_sandbox_runs(maker)) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  fs::create_directories(workspace(sender));
  platform::fs::write_private_file(workspace(sender) / "sales.csv", "north,10\nsouth,20\neast,30\n");
  platform::fs::write_private_file(workspace(sender) / "other.csv", "west,999\n");
  // A file the sender handed to another agent only.
  person_asks(sender, "to-third",
              {{"send_private_message", {{"target_agent", third}, {"message", "for you alone"},
                                         {"file_paths", Json::array({(workspace(sender) / "other.csv").string()})},
                                         {"wait_timeout", 0}}}});

  const std::string uploads = (data() / "uploads").string();
  model.run("handed",
            {{"command", {{"command", "awk -F, '{s+=$2} END {print \"sum=\" s}' " + uploads + "/*/*_sales.csv; ls " +
                                          uploads + "/*/; for f in " + uploads +
                                          "/*/*_sales.csv; do (echo x >> \"$f\") 2>/dev/null && echo WROTE || echo "
                                          "read-only-ok; done"}}},
             {"command", {{"command", R"(corvane-ai docx-create -c '[{"type":"body","text":"made in the turn"}]')"}}},
             {"command", {{"command", R"(corvane-ai docx-create -c '[{"type":"body","text":"titled"}]' -t 'Handed Report')"}}},
             {"command", {{"command", "corvane-ai pdf-create -c '# Figures'"}}},
             {"command", {{"command", R"(corvane-ai xlsx-create -s '{"Figures":{"headers":["Name","Sum"],"rows":[["all",60]]}}')"}}},
             {"command", {{"command", "ls"}}}});
  person_asks(sender, "send-handed",
              {{"send_private_message", {{"target_agent", maker}, {"message", "RUN handed"},
                                         {"file_paths", Json::array({(workspace(sender) / "sales.csv").string()})},
                                         {"wait_timeout", 0}}}});
  ASSERT_TRUE(eventually([&] { return model.done("handed"); })) << log_text();
  const auto r = model.results("handed");
  ASSERT_EQ(r.size(), 6u);
  EXPECT_NE(r[0].find("sum=60"), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("read-only-ok"), std::string::npos) << r[0];
  EXPECT_EQ(r[0].find("WROTE"), std::string::npos) << r[0];
  EXPECT_EQ(r[0].find("other.csv"), std::string::npos) << r[0];

  const fs::path exchange = workspace(maker) / "exchange" / sender;
  std::vector<std::string> made;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(exchange, ec)) made.push_back(e.path().filename().string());
  auto made_with = [&made](const std::string& ext) {
    int n = 0;
    for (const auto& name : made)
      if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) ++n;
    return n;
  };
  EXPECT_EQ(made_with(".docx"), 2) << r[1] << r[2] << r[5];
  EXPECT_EQ(made_with(".pdf"), 1) << r[3] << r[5];
  EXPECT_EQ(made_with(".xlsx"), 1) << r[4] << r[5];
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_NE(r[i].find(exchange.string()), std::string::npos) << r[i];
  EXPECT_NE(r[2].find("Handed"), std::string::npos) << r[2];
  stop();
}

}  // namespace
}  // namespace corvane::test
