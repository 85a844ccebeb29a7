// A one-off alarm whose time passes while the service is stopped, through the
// built program: the next start rings it once, and the reminder says how late
// it is; a later start does not ring it again. A daily alarm whose time of
// the day passed while the service was stopped rings once late, saying so.
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/time.hpp"
#include "scripted_model.hpp"

namespace corvane::test {
namespace {

class LateAlarm : public ScriptedProgramTest {
 protected:
  // Requests whose messages hold `text`.
  std::size_t requests_holding(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : model_.server.requests())
      if (r.body.find(text) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(LateAlarm, AOneOffAlarmDueWhileTheServiceWasStoppedRingsAtTheStartSayingHowLate) {
  start(model_.server);
  const std::string set = turn("1", "alarm",
                               Json{{"action", "set"}, {"mode", "once"}, {"time", "23:59"},
                                    {"label", "call the bank"}, {"message", "Call the bank about the card"}});
  ASSERT_NE(set.find("\"alarm_id\""), std::string::npos) << set;
  stop();

  // The stop lasted past the alarm's minute: its time is now 25 minutes ago.
  {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    const auto past = std::chrono::system_clock::now() - std::chrono::minutes(25);
    SQLite::Statement update(db, "UPDATE alarms SET next_trigger = ? WHERE label = 'call the bank'");
    update.bind(1, platform::time::iso_in_zone(past, "UTC"));
    ASSERT_EQ(update.exec(), 1);
  }
  start(model_.server);
  ASSERT_TRUE(eventually([&] { return requests_holding("[Alarm Reminder] call the bank") > 0; })) << log_text();
  EXPECT_EQ(requests_holding("Late: this alarm was due at"), 1u) << log_text();
  EXPECT_EQ(requests_holding("minute(s) late"), 1u) << log_text();
  ASSERT_TRUE(eventually([&] {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT enabled FROM alarms WHERE label = 'call the bank'").getInt() == 0;
  }));
  stop();

  start(model_.server);
  const std::size_t rung = requests_holding("[Alarm Reminder] call the bank");
  EXPECT_EQ(api_json("GET", "/api/alarms/1")["alarms"][0].value("enabled", true), false);
  stop();
  EXPECT_EQ(requests_holding("[Alarm Reminder] call the bank"), rung);
}

// The alarm of an agent switched off while the service was stopped rings
// nothing at the next start: the log says it was skipped.
TEST_F(LateAlarm, AnAlarmOfASwitchedOffAgentIsSkippedAndLogged) {
  start(model_.server);
  const std::string agent = make_agent("Gardener");
  ASSERT_FALSE(agent.empty());
  const std::string set = turn(agent, "alarm",
                               Json{{"action", "set"}, {"mode", "once"}, {"time", "23:59"},
                                    {"label", "water the plants"}, {"message", "Water the plants"}});
  ASSERT_NE(set.find("\"alarm_id\""), std::string::npos) << set;
  ASSERT_EQ(call_api("PUT", "/api/agents/" + agent, Json{{"enabled", false}}).status, 200);
  stop();
  {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    const auto past = std::chrono::system_clock::now() - std::chrono::minutes(25);
    SQLite::Statement update(db, "UPDATE alarms SET next_trigger = ? WHERE label = 'water the plants'");
    update.bind(1, platform::time::iso_in_zone(past, "UTC"));
    ASSERT_EQ(update.exec(), 1);
  }
  start(model_.server);
  ASSERT_TRUE(eventually([&] {
    return log_text().find("skipped: agent " + agent + " is disabled") != std::string::npos;
  })) << log_text();
  EXPECT_EQ(requests_holding("[Alarm Reminder] water the plants"), 0u);
}

// A wall-clock text "YYYY-MM-DDTHH:MM:SS" moved by `by`.
std::string moved_wall_clock(const std::string& text, std::chrono::seconds by) {
  std::tm tm{};
  std::istringstream in(text.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  std::time_t t = ::timegm(&tm) + by.count();
  std::tm out{};
  ::gmtime_r(&t, &out);
  std::ostringstream s;
  s << std::put_time(&out, "%Y-%m-%dT%H:%M:%S");
  return s.str();
}

TEST_F(LateAlarm, ADailyAlarmMissedWhileTheServiceWasStoppedRingsLateSayingSo) {
  start(model_.server);
  const std::string set = turn("1", "alarm",
                               Json{{"action", "set"}, {"mode", "daily"}, {"time", "23:59"},
                                    {"label", "water the plants"}, {"message", "Water the plants"}});
  ASSERT_NE(set.find("\"alarm_id\""), std::string::npos) << set;
  // The service's own wall clock, as it wrote the alarm's creation.
  std::string created;
  for (const auto& a : api_json("GET", "/api/alarms/1").value("alarms", Json::array()))
    if (a.value("label", "") == "water the plants") created = a.value("created_at", "");
  ASSERT_GE(created.size(), 19u);
  stop();

  // Its time of the day was three minutes before the stop, and it was due then.
  const std::string due = moved_wall_clock(created, -std::chrono::minutes(3));
  if (due.substr(0, 10) != created.substr(0, 10)) GTEST_SKIP() << "too close to midnight for a time earlier today";
  {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE alarms SET time = ?, next_trigger = ? WHERE label = 'water the plants'");
    update.bind(1, due.substr(11, 5));
    update.bind(2, due.substr(0, 16) + ":00");
    ASSERT_EQ(update.exec(), 1);
  }
  start(model_.server);
  ASSERT_TRUE(eventually([&] { return requests_holding("[Alarm Reminder] water the plants") > 0; })) << log_text();
  std::string due_shown = due.substr(0, 16);
  due_shown[10] = ' ';
  EXPECT_EQ(requests_holding("Late: this alarm was due at " + due_shown), 1u) << log_text();
  EXPECT_EQ(requests_holding("0 minute(s) late"), 0u);
  EXPECT_EQ(requests_holding("minute(s) late"), 1u) << log_text();
  // It keeps its schedule: next due tomorrow at that time.
  const Json alarm = api_json("GET", "/api/alarms/1")["alarms"][0];
  EXPECT_EQ(alarm.value("enabled", false), true) << alarm.dump();
  EXPECT_EQ(alarm.value("next_trigger", "").substr(11, 5), due.substr(11, 5)) << alarm.dump();
  stop();
}

}  // namespace
}  // namespace corvane::test
