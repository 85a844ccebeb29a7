// The system tray of background mode, over the application object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::app {

class CorvaneApp;
class OpenerPlatform;
class SystemTray;
class TrayFacility;

// Creates the tray icon and runs it on its own thread; null (logged) when this
// machine has no tray. Null facility / opener: the real ones.
std::shared_ptr<SystemTray> run_app_tray(CorvaneApp& app, std::int64_t web_port, TrayFacility* facility = nullptr,
                                         OpenerPlatform* opener = nullptr);

// A balloon through the application's tray, when it has one and notifications
// are on; never fails.
void tray_notify(CorvaneApp& app, const std::string& title, const std::string& message);

}  // namespace corvane::app
