// The running program's tray on a desktop session of the test's own (a
// private session bus on which the test plays the tray host): what the tray
// opens (a file manager, through xdg-open) holds none of the service's
// sockets or files, and the tray's "Restart Service" brings the service
// back on its port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/program_support.hpp"
#include "support/fake_model_server.hpp"
#include "support/tray_desktop.hpp"

namespace corvane::test {
namespace {

class TrayProgram : public WebProgramTest, public TrayMenuClient {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(connect(bus_.address()));
  }

  PrivateSessionBus bus_;
  Leftovers leftovers_;
};

TEST_F(TrayProgram, WhatTheTrayOpensHoldsNothingOfTheServiceAndItsRestartStartsAgain) {
  DesktopSide desktop(bus_.address());
  idle_program("xdg-open");
  program_path_ = bin_dir().string();
  tray_mode_ = true;
  // A display by name only: the tray needs a desktop session to show in.
  extra_env_ = {"DISPLAY=:99", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
  FakeModelServer model;
  start(model);
  ASSERT_TRUE(eventually([&] { return desktop.items().size() == 1; }, std::chrono::seconds(120))) << output();
  const std::string item = desktop.items()[0];
  const auto shown = menu(item);

  click(item, entry(shown, "Open Config").id);
  const pid_t opened = pid_in("xdg-open");
  ASSERT_TRUE(leftovers_.note(opened)) << output();
  EXPECT_EQ(held_of(opened, service_holdings(pid_, port_, tmp_.path())), std::vector<std::string>{});

  const int port = port_;
  click(item, entry(shown, "Restart Service").id);
  ASSERT_TRUE(eventually([&] { return log_text().find("Web service restarted") != std::string::npos; }))
      << output();
  EXPECT_EQ(port_, port);
  EXPECT_EQ(get("/api/status").status, 200) << output();
}

}  // namespace
}  // namespace corvane::test
