/*
 * Checks the records kept for each chat run: the frames sent so far, the first message, the result
 * and the times, from which status, reconnect and the list of running agents are answered. A run
 * is opened, collects frames, is marked done with its reply and then finished, and its record can
 * expire some time after completion. The last tests cover the event stream's framing and a wait
 * that ends on a signal or a timeout. A fake clock drives all times, and some tests hand the store
 * their own map to look at or plant records directly.
 */
#include "chat/run_records.hpp"
#include "chat/http/chat_routes.hpp"

#include <gtest/gtest.h>

#include "core/utils.hpp"
#include "platform/clock.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

TEST(RunRecordStoreTest, KeepsTheLastFiveHundredFrames) {
  platform::FakeClock clock;
  RunRecordStore::Map map;
  RunRecordStore store(clock, &map);
  store.open("s", "1", "hi", "");
  // With 520 frames and room for 500, the oldest 20 go, so f20 becomes the first.
  for (int i = 0; i < 520; ++i) store.append_frame("s", "f" + std::to_string(i));
  const auto& frames = store.find("s")->frames;
  ASSERT_EQ(frames.size(), 500u);
  EXPECT_EQ(frames.front(), "f20");
  EXPECT_EQ(frames.back(), "f519");
  store.append_frame("unknown", "x");  // no record: nothing happens
  EXPECT_EQ(map.size(), 1u);
}

// A finished record answers status and reconnect with its result alone: the
// frames and the first message are let go when it ends, however it ends.
TEST(RunRecordStoreTest, FinishedRecordsKeepOnlyWhatStatusAndReconnectReport) {
  platform::FakeClock clock;
  RunRecordStore store(clock);
  for (const bool first_turn_done : {true, false}) {
    SCOPED_TRACE(first_turn_done ? "first turn done" : "run ended without one");
    store.open("s", "2", "a long first message", "");
    for (int i = 0; i < 50; ++i) store.append_frame("s", "frame" + std::to_string(i));
    // A run can end without its first turn ever being marked done, so both paths must release the
    // frames and the message while keeping the result.
    if (first_turn_done)
      store.mark_done("s", "the reply");
    else
      store.find("s")->result = "the reply";
    store.mark_finished("s");
    auto* rec = store.find("s");
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->frames.empty());
    EXPECT_TRUE(rec->message.empty());
    store.append_frame("s", "late");  // a follow-up's frames have no reader any more
    EXPECT_TRUE(rec->frames.empty());
    Json status = store.status("s");
    EXPECT_EQ(status["result"], "the reply");
    EXPECT_EQ(status["agent_path"], "2");
    EXPECT_EQ(status["done"], true);
  }
}

// A run's first message as long as a pasted log: the record (and every
// status answer) shows it as its chat row does, and still knows it again.
TEST(RunRecordStoreTest, ALongFirstMessageIsShownCutAndKnownAgain) {
  platform::FakeClock clock;
  RunRecordStore store(clock);
  // Contains characters of several bytes, so a cut by characters and a size in bytes are different
  // things here.
  std::string log;
  while (log.size() < 300000) log += "2026-01-01 10:00:00 INFO served 日志 in 12 ms\n";
  store.open("s", "1", log, "");
  const auto* rec = store.find("s");
  ASSERT_NE(rec, nullptr);
  const std::string shown = core::truncate_str(log, RunRecordStore::kShownMessageChars);
  EXPECT_EQ(rec->message, shown);
  // The bound is in bytes: a record must stay small although the message has at least 300000.
  EXPECT_LT(rec->message.size(), 40000u);
  EXPECT_EQ(store.running_agents()[0]["message"], shown);
  EXPECT_EQ(store.running_list()["running_sessions"][0]["message"], shown);

  std::string other = log;
  // A change in the middle cannot be seen from the length or from the shown beginning, so
  // recognising the message must depend on all of its text.
  other[other.size() / 2] = 'X';  // the same size and beginning, another text
  struct Case {
    std::string text;
    bool same;
  };
  // The shown text itself is not the first message, so comparing with the stored, shortened
  // message would give the wrong answer here.
  for (const Case& c : {Case{log, true}, Case{other, false}, Case{shown, false}, Case{log + "x", false}, Case{"", false}})
    EXPECT_EQ(rec->first_message_is(c.text), c.same) << c.text.size();
  // A short one is kept and compared as it is.
  store.open("t", "1", "hi there", "");
  EXPECT_EQ(store.find("t")->message, "hi there");
  EXPECT_TRUE(store.find("t")->first_message_is("hi there"));
  // A difference in the last letter's case is enough to make it another message.
  EXPECT_FALSE(store.find("t")->first_message_is("hi therE"));
}

TEST(RunRecordStoreTest, RecordsExpireThreeHundredSecondsAfterCompletion) {
  platform::FakeClock clock;
  RunRecordStore::Map map;
  RunRecordStore store(clock, &map);
  store.open("done", "1", "a", "");
  store.open("running", "1", "b", "");
  store.mark_done("done", "reply");
  clock.advance(299s);
  // At 299 seconds the record is still kept. Two seconds later, at 301, it is past the limit,
  // while the run still in progress is not listed.
  EXPECT_TRUE(store.expired().empty());
  clock.advance(2s);
  EXPECT_EQ(store.expired(), std::vector<std::string>{"done"});
  // A done record without a completion time counts from now.
  map["odd"].done = true;
  EXPECT_EQ(store.expired(), std::vector<std::string>{"done"});
}

TEST(RunRecordStoreTest, OpeningAgainReplacesTheRecord) {
  platform::FakeClock clock;
  RunRecordStore::Map map;
  RunRecordStore store(clock, &map);
  store.open("s", "1", "first", "");
  store.append_frame("s", "old");
  store.mark_done("s", "r1");
  // Opening the same session again must leave no frame, result or done flag of the earlier run, or
  // a client would be given the old reply as the new one.
  store.open("s", "2", "second", "m");
  auto* rec = store.find("s");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->running);
  EXPECT_FALSE(rec->done);
  EXPECT_TRUE(rec->frames.empty());
  EXPECT_EQ(rec->result, "");
  EXPECT_EQ(rec->agent_path, "2");
}

TEST(RunRecordStoreTest, StatusShapes) {
  platform::FakeClock clock;
  RunRecordStore::Map map;
  RunRecordStore store(clock, &map);
  store.open("s", "1", "hi", "");
  // Set directly on the record, to show that status reports an error and a result side by side.
  store.find("s")->error = "boom";
  store.mark_done("s", "out");
  store.mark_finished("s");
  auto st = store.status("s");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["done"], true);
  EXPECT_EQ(st["result"], "out");
  EXPECT_EQ(st["error"], "boom");
  // The clock has not moved between opening and finishing.
  EXPECT_EQ(st["elapsed"], 0.0);
  EXPECT_TRUE(st["completed_at"].is_number());
  EXPECT_TRUE(store.remove("s"));
  // The return value says whether there was a record to remove, so a second call reports false.
  EXPECT_FALSE(store.remove("s"));
}

TEST(EventStreamTest, FramesAndRefusals) {
  // The ordinary frame keeps é as UTF-8, while the ASCII variant escapes it. In both, the blank
  // line at the end is what closes an event.
  EXPECT_EQ(encode_frame(Json{{"type", "text"}, {"content", "é"}}), "data: {\"type\": \"text\", \"content\": \"é\"}\n\n");
  EXPECT_EQ(encode_frame_ascii(Json{{"error", "é"}}), "data: {\"error\": \"\\u00e9\"}\n\n");
  auto r = event_stream_refusal(Json{{"error", "invalid JSON"}});
  // A refusal is sent as an event stream with status 200, so the client reads the error as it
  // reads any other frame.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/event-stream");
  auto s = event_stream_response();
  // Tells a proxy such as nginx not to hold frames back.
  EXPECT_EQ(s.header("X-Accel-Buffering").value_or(""), "no");
  EXPECT_EQ(s.header("Connection").value_or(""), "keep-alive");
}

// Stores the outcome where the test can see it; an empty value means the wait is still going on.
// The references must outlive the spawned task.
platform::Task<void> wait_into(platform::AsyncEvent& e, platform::Clock& clock, std::optional<bool>& out) {
  out = co_await wait_event_within(e, clock, 5s);
}

TEST(WaitEventWithinTest, ReportsSignalOrTimeoutOnTheClock) {
  platform::FakeClock clock;
  platform::AsyncEvent event;
  std::optional<bool> out;
  platform::spawn("w", wait_into(event, clock, out));
  platform::run_ready();
  clock.advance(4s);
  platform::run_ready();
  // Four of the five seconds have passed and no signal was given, so there is no outcome yet.
  EXPECT_FALSE(out);
  event.set();
  // Several passes, because the wake-up may need more than one round to reach the waiting task.
  for (int i = 0; i < 5; ++i) platform::run_ready();
  EXPECT_EQ(out, true);

  // Without clearing, the second wait would find the event already set and could not run into its
  // timeout.
  event.clear();
  out.reset();
  platform::spawn("w2", wait_into(event, clock, out));
  platform::run_ready();
  // The second wait starts at second 4 and ends at 9: the limit counts from the start of the wait.
  // A timeout reports false and leaves the event unset.
  clock.advance(5s);
  for (int i = 0; i < 5; ++i) platform::run_ready();
  EXPECT_EQ(out, false);
  EXPECT_FALSE(event.is_set());
}

// Each runtime owns its records; only runs still in progress count as running agents.
TEST(RunRecordStoreTest, OwnsItsRecordsAndListsOnlyRunsInProgress) {
  platform::FakeClock clock;
  RunRecordStore store(clock);
  // Neither store is given a map, so each keeps its own records, and runs opened in one must not
  // show up in the other.
  RunRecordStore other(clock);
  store.open("sess_live", "3", "hi", "");
  store.open("sess_done", "3", "bye", "");
  store.mark_finished("sess_done");
  // A fixed start time lets the whole JSON answer be compared exactly.
  store.find("sess_live")->started_at = 1700000000.5;
  EXPECT_EQ(other.size(), 0u);
  EXPECT_EQ(store.running_agents(), (Json::array({Json{{"sid", "sess_live"}, {"agent_path", "3"}, {"message", "hi"},
                                                       {"started_at", 1700000000.5}}})));
  EXPECT_EQ(other.running_agents(), Json::array());
}

}  // namespace
}  // namespace corvane::chat
