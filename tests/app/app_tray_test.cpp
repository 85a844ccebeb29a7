// The tray and the update manager as the application object runs them.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "app/platform_open.hpp"
#include "app/app_tray.hpp"
#include "app/update_service.hpp"
#include "ops/update_manager.hpp"
#include "app_fakes.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "tray_fakes.hpp"
#include "app_rig.hpp"

namespace corvane::app {
namespace {

using namespace testing_fakes;

// Runs a real application object, with recording fakes for many of its services, through its tray
// commands and a configuration update. The fixture saves a configuration with a key, initialises
// the application before each test and shuts it down afterwards. Its factory puts in the
// application's own update service and a model client that counts the settings applied to it. The
// opener reports Linux with no tools found and records commands instead of launching them, so the
// tray can open a folder without any effect on the machine.
class SilentOpener : public OpenerPlatform {
 public:
  std::string os() const override { return "linux"; }
  std::optional<std::string> getenv(const std::string&) const override { return std::nullopt; }
  std::optional<std::filesystem::path> which(const std::string&) const override { return std::nullopt; }
  bool is_file(const std::filesystem::path&) const override { return false; }
  std::optional<std::string> read_head(const std::filesystem::path&, std::size_t) const override { return std::nullopt; }
  bool spawn(const std::vector<std::string>& argv, bool) override {
    spawned.push_back(argv);
    // Reports success although nothing was launched, so the caller takes the command as started.
    return true;
  }
  void open_default(const std::string&) override {}
  std::vector<std::vector<std::string>> spawned;
};

// A model client that records the settings a reload hands it.
class SettingsModel : public ModelClient {
 public:
  explicit SettingsModel(core::LLMConfig c) : c_(std::move(c)) {}
  std::string provider() const override { return c_.provider; }
  std::string model() const override { return c_.model; }
  std::string api_key() const override { return c_.api_key; }
  void apply_settings(const core::LLMConfig& llm) override {
    // Replaces the settings as a whole, so the getters show the newest ones. The constructor does
    // not count, which keeps `applied` at 0 until a reload.
    c_ = llm;
    ++applied;
  }
  int applied = 0;

 private:
  core::LLMConfig c_;
};

class GlueFactory : public RecordingFactory {
 public:
  // Keeps the newest client for the test to inspect. Unlike the base version, it does not put an
  // `llm_client` into the application's objects.
  std::shared_ptr<ModelClient> make_llm(const core::LLMConfig& c, AppObjects&) override {
    last_llm = std::make_shared<SettingsModel>(c);
    return last_llm;
  }
  // The base class would return a recorder here; the update test needs the service that carries
  // out `apply_update`.
  std::shared_ptr<UpdateService> make_update_manager(CorvaneApp& app) override { return make_update_service(app); }
  std::shared_ptr<SettingsModel> last_llm;
};

class RuntimeGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = private_config(tmp_.path());
    config_->config().llm.api_key = "sk-start";
    // Saved and read back so that the file and the loaded configuration both hold the key before
    // the application starts; the update test later edits that same file.
    config_->save();
    config_->load();
    std::filesystem::create_directories(tmp_.path() / "program");
    app_ = make_test_app(config_, factory_, tmp_.path() / "program");
    platform::run_until_complete(app_->initialize());
  }
  void TearDown() override { platform::run_until_complete(app_->shutdown()); }

  // Members are destroyed in reverse order, so the application goes first, then the factory it
  // points to, and the temporary folder last.
  corvane::test::TempDir tmp_;
  std::shared_ptr<core::ConfigManager> config_;
  GlueFactory factory_;
  std::unique_ptr<CorvaneApp> app_;
};

TEST_F(RuntimeGlue, TrayMenuRaisesTheApplicationsRequests) {
  FakeFacility facility;
  SilentOpener opener;
  app_->tray_icon_ = run_app_tray(*app_, 9100, &facility, &opener);
  ASSERT_TRUE(app_->tray_icon_);
  // The tray has to be running before the commands below are sent to it.
  ASSERT_TRUE(facility.last->wait_running());
  SystemTray& tray = *app_->tray_icon_;

  // These calls only raise flags here: no main loop runs in this test to act on them, so all three
  // stay set together.
  tray.stop_service();
  tray.start_service();
  tray.restart_service();
  EXPECT_TRUE(app_->stop_requested_);
  EXPECT_TRUE(app_->start_requested_);
  EXPECT_TRUE(app_->restart_requested_);

  tray.show_status();
  tray_notify(*app_, "Service Stopped", "Admin panel and chat platforms closed");
  auto notes = facility.last->notes();
  ASSERT_EQ(notes.size(), 4u);
  // The status note is third, so two notes came before it, and the one sent through `tray_notify`
  // is last. The 7 is the fixed count from the recording memory store.
  EXPECT_EQ(notes[2], (std::pair<std::string, std::string>{"Corvane Status", "Memory: 7\nQueue: 0 running, 0 pending"}));
  EXPECT_EQ(notes[3].first, "Service Stopped");

  tray.open_logs();
  ASSERT_FALSE(opener.spawned.empty());
  EXPECT_EQ(opener.spawned.back(), (std::vector<std::string>{"xdg-open", config_->logs_dir().string()}));

  // Ends the tray and clears the running flag, but the application's shutdown is still left to
  // `TearDown`.
  tray.exit();
  EXPECT_FALSE(app_->running_);
  EXPECT_TRUE(facility.last->stopped());
}

TEST_F(RuntimeGlue, ConfigUpdateReachesTheRunningModelClient) {
  auto* updates = app_->objects.update_manager.get();
  ASSERT_NE(updates, nullptr);
  EXPECT_EQ(updates->history_file(), config_->data_dir() / "update_history.json");

  // The file changes behind the running program; a configuration update applies it.
  auto doc = platform::json::parse(platform::fs::read_file(config_->config_file()).value_or("{}")).value_or(Json());
  // Only the model entries are changed in the document read from disk, so the other settings are
  // written back as they were.
  doc["llm"]["provider"] = "anthropic";
  doc["llm"]["model"] = "claude-x";
  doc["llm"]["api_key"] = "sk-new";
  doc["llm"]["base_url"] = "https://models.example/v1";
  platform::fs::atomic_write(config_->config_file(), doc.dump(2));

  ops::UpdateRecord r = platform::run_until_complete(updates->apply_update(ops::UpdateType::Config));
  EXPECT_EQ(r.status, "success") << r.error;
  EXPECT_EQ(app_->config->llm.model, "claude-x");
  ASSERT_TRUE(factory_.last_llm);
  // The client was constructed during initialisation, which does not count, so 1 means that the
  // update reached it exactly once. Had the update built a new client instead, `last_llm` would
  // point to that one and show 0.
  EXPECT_EQ(factory_.last_llm->applied, 1);
  EXPECT_EQ(factory_.last_llm->provider(), "anthropic");
  EXPECT_EQ(factory_.last_llm->model(), "claude-x");
  EXPECT_EQ(factory_.last_llm->api_key(), "sk-new");
  EXPECT_EQ(updates->get_history().size(), 1u);
  // The reloading state must be over once the update has finished, not left set.
  EXPECT_FALSE(app_->config_broadcaster->is_reloading());
}

}  // namespace
}  // namespace corvane::app
