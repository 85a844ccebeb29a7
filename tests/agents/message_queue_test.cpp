// Per-agent message queues, their manager and the group bus.
#include <gtest/gtest.h>

#include <chrono>

#include "agents/message_queue.hpp"
#include "agents_test_util.hpp"
#include "platform/clock.hpp"

namespace corvane::agents {
namespace {

using testing::run;

// Drives message queues that order by priority, the manager that hands them out by agent path and
// drops idle ones, and a bus that fans one user message out to group members. Most queue calls are
// coroutines, so run carries them to completion and the checks after it see settled state. The bus
// works through the manager it is given: a broadcast lands in the manager's queues, and the tests
// drain those to see what arrived. Cleanup depends on elapsed time, so that test moves a fake
// clock by hand.
IncomingMessage incoming(const std::string& priority, const std::string& content, const std::string& id = "") {
  IncomingMessage m = IncomingMessage::make(MessageType::USER_MESSAGE, priority, content, 1.0);
  // Without an id the message keeps what make gave it. Those ids must not count as duplicates of
  // one another: the ordering test pushes five such messages and expects all five back.
  if (!id.empty()) m.msg_id = id;
  return m;
}

std::vector<std::string> contents(const std::vector<IncomingMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.content);
  return out;
}

TEST(MessageQueue, OrdersByPriorityKeepingArrivalWithinOne) {
  AgentMessageQueue q("1");
  auto got = run([&]() -> platform::Task<std::vector<IncomingMessage>> {
    co_await q.push(incoming(MessagePriority::LOW, "low"));
    co_await q.push(incoming(MessagePriority::NORMAL, "normal-1"));
    co_await q.push(incoming(MessagePriority::URGENT, "urgent"));
    co_await q.push(incoming(MessagePriority::NORMAL, "normal-2"));
    // An unknown priority is accepted, not refused. It comes out after "low", which arrived
    // earlier, so the expected order holds whether it ranks with low or below it.
    co_await q.push(incoming("whenever", "odd"));
    co_return co_await q.pop_all();
  }());
  EXPECT_EQ(contents(got), (std::vector<std::string>{"urgent", "normal-1", "normal-2", "low", "odd"}));
  EXPECT_FALSE(q.has_pending());
}

TEST(MessageQueue, DropsDuplicatesAndForgetsTheOldestHalfAtTheLimit) {
  AgentMessageQueue q("1");
  run([&]() -> platform::Task<void> {
    co_await q.push(incoming(MessagePriority::NORMAL, "first", "dup"));
    // Same id, different text: the id alone decides, so this push is dropped without an error.
    co_await q.push(incoming(MessagePriority::NORMAL, "again", "dup"));
  }());
  EXPECT_EQ(q.size(), 1u);

  AgentMessageQueue big("2");
  run([&]() -> platform::Task<void> {
    for (int i = 0; i < 1000; ++i) co_await big.push(incoming(MessagePriority::LOW, "m", "id" + std::to_string(i)));
    // With exactly 1000 ids remembered nothing has been forgotten yet; the limit bites on the next
    // one.
    EXPECT_TRUE(big.is_duplicate("id0"));
    // The 1001st id pushes out the oldest 500.
    co_await big.push(incoming(MessagePriority::LOW, "m", "id1000"));
    // Forgetting 500 of id0 to id999 removes id0 to id499, so id500 is the oldest still known.
    // Asking must not record the id, or the push of id0 below would be dropped.
    EXPECT_FALSE(big.is_duplicate("id0"));
    EXPECT_FALSE(big.is_duplicate("id499"));
    EXPECT_TRUE(big.is_duplicate("id500"));
    co_await big.push(incoming(MessagePriority::LOW, "back", "id0"));
  }());
  // 1000 + id1000 + the readmitted id0 = 1002. Forgetting ids takes no queued message away.
  EXPECT_EQ(big.size(), 1002u);
}

TEST(MessageQueue, PopAllOnEmptyLeavesTheEventClearAndPopClearsAtTheEnd) {
  AgentMessageQueue q("1");
  run([&]() -> platform::Task<void> {
    // Draining an empty queue must not set the event, or the wait on the next line would return
    // true with nothing to read.
    EXPECT_TRUE((co_await q.pop_all()).empty());
    EXPECT_FALSE(co_await q.wait_for_message(std::chrono::milliseconds(1)));
    co_await q.push(incoming(MessagePriority::NORMAL, "a"));
    co_await q.push(incoming(MessagePriority::NORMAL, "b"));
    // A zero timeout asks for the event's present state without waiting.
    EXPECT_TRUE(co_await q.wait_for_message(std::chrono::milliseconds(0)));
    // peek leaves the message in place; the pop that follows returns the same one.
    EXPECT_EQ(q.peek()->content, "a");
    EXPECT_EQ((co_await q.pop())->content, "a");
    // One of two messages is gone, so the event has to stay set; clearing it on each pop would
    // leave "b" unannounced.
    EXPECT_TRUE(co_await q.wait_for_message(std::chrono::milliseconds(0)));
    EXPECT_EQ((co_await q.pop())->content, "b");
    // pop on an empty queue returns an empty optional at once instead of waiting for a message.
    EXPECT_FALSE(co_await q.pop());
    EXPECT_FALSE(co_await q.wait_for_message(std::chrono::milliseconds(1)));
  }());
}

TEST(MessageQueue, ATurnTakesItsSessionsMessagesAndThoseNamingNone) {
  AgentMessageQueue q("3");
  auto message = [](const std::string& priority, const std::string& content, const std::string& session) {
    IncomingMessage m = incoming(priority, content);
    m.session_id = session;
    return m;
  };
  run([&]() -> platform::Task<void> {
    co_await q.push(message(MessagePriority::NORMAL, "for s1", "s1"));
    co_await q.push(message(MessagePriority::LOW, "for the agent", ""));
    co_await q.push(message(MessagePriority::URGENT, "urgent for s2", "s2"));
    co_await q.push(message(MessagePriority::NORMAL, "for s2", "s2"));
  }());
  EXPECT_TRUE(q.has_pending_for("s3"));  // the one naming no session
  auto s2 = run(q.take_for_session("s2"));
  // Messages for the session and those without one are merged by priority, not by arrival: "for
  // the agent" was pushed second but is low, so it comes last.
  EXPECT_EQ(contents(s2), (std::vector<std::string>{"urgent for s2", "for s2", "for the agent"}));
  // s1's message waits for s1, and keeps the queue's event set.
  EXPECT_FALSE(q.has_pending_for("s2"));
  EXPECT_TRUE(q.has_pending_for("s1"));
  EXPECT_TRUE(run(q.wait_for_message(std::chrono::milliseconds(0))));
  // The message without a session went to s2's turn, so s3, which had something pending before,
  // now gets nothing. Such a message is taken once, by whichever turn comes first.
  EXPECT_TRUE(run(q.take_for_session("s3")).empty());
  EXPECT_EQ(contents(run(q.take_for_session("s1"))), (std::vector<std::string>{"for s1"}));
  EXPECT_FALSE(q.has_pending());
  // Taking the last message has to clear the event just as the last pop does.
  EXPECT_FALSE(run(q.wait_for_message(std::chrono::milliseconds(1))));
}

TEST(MessageQueue, TheOwnersNoteNamingNoSessionIsTakenOnlyByAnOwnersTurn) {
  AgentMessageQueue q("1");
  IncomingMessage note = incoming(MessagePriority::NORMAL, "owner's note");
  // The session id stays unset, so owner_only is what keeps the note from turns that would
  // otherwise take it.
  note.owner_only = true;
  IncomingMessage shared = incoming(MessagePriority::NORMAL, "for any turn");
  run([&]() -> platform::Task<void> {
    co_await q.push(note);
    co_await q.push(shared);
  }());
  // A chat-platform or group turn: only the message for any turn.
  EXPECT_TRUE(q.has_pending_for("telegram_dm_42"));
  EXPECT_EQ(contents(run(q.take_for_session("telegram_dm_42"))), (std::vector<std::string>{"for any turn"}));
  // The note is still queued, yet it must not count as pending here, or this session would be told
  // of a message it cannot take.
  EXPECT_FALSE(q.has_pending_for("telegram_dm_42"));
  // The second argument marks an owner's turn; left out, the turn counts as somebody else's.
  EXPECT_TRUE(q.has_pending_for("sess_web", true));
  EXPECT_EQ(contents(run(q.take_for_session("sess_web", true))), (std::vector<std::string>{"owner's note"}));
  EXPECT_FALSE(q.has_pending());
}

TEST(MessageQueue, InterruptFlagAndResumePoint) {
  AgentMessageQueue q("1");
  EXPECT_FALSE(q.has_interrupt());
  q.set_interrupt(InterruptDecision::PAUSE_AND_RESPOND);
  EXPECT_TRUE(q.has_interrupt());
  q.clear_interrupt();
  EXPECT_FALSE(q.has_interrupt());
  // Clearing removes the stored decision along with the flag.
  EXPECT_FALSE(q.interrupt_decision());

  EXPECT_TRUE(q.can_interrupt());
  ResumePoint p("s", "1", 100.0);
  // The limit sits in the saved point: a count of 2 still allows an interrupt, 3 refuses it. With
  // no point saved, as before this and after the clear, interrupts are allowed.
  p.interrupt_count = 2;
  q.save_resume_point(p);
  EXPECT_TRUE(q.can_interrupt());
  p.interrupt_count = 3;
  q.save_resume_point(p);
  EXPECT_FALSE(q.can_interrupt());
  q.clear_resume_point();
  EXPECT_TRUE(q.can_interrupt());
}

TEST(ResumePoint, LifetimeAndRoundTrip) {
  ResumePoint p("s", "1", 1000.0);
  // A point lives 86400 s from its creation time, so this one ends at 87400. The checks sit one
  // second either side and leave the exact moment open.
  EXPECT_EQ(p.expires_at, 1000.0 + 86400.0);
  EXPECT_FALSE(p.is_expired(87399.0));
  EXPECT_TRUE(p.is_expired(87401.0));
  p.task_summary = "sum";
  p.iteration = 4;
  Json d = p.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The keys are compared in sequence and are not alphabetical, so Json has to keep insertion
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "agent_path", "messages_snapshot", "task_summary",
                                            "last_action", "iteration", "interrupt_count", "created_at",
                                            "expires_at"}));
  ResumePoint back = ResumePoint::from_dict(d);
  EXPECT_EQ(back.to_dict(), d);

  ResumePoint empty = ResumePoint::from_dict(Json::object());
  // With no times in the object, expiry is 86400 s after zero, long past when is_expired compares
  // it with the present.
  EXPECT_EQ(empty.expires_at, 86400.0);
  EXPECT_TRUE(empty.is_expired());
}

TEST(MessageQueue, DecideInterruptAlwaysQueues) {
  ResumePoint rp("s", "1");
  for (const char* type : {MessageType::USER_MESSAGE, MessageType::PRIVATE_MESSAGE, MessageType::REMINDER}) {
    // Urgent is the strongest case for interrupting; even so the answer is to queue, with or
    // without a resume point.
    IncomingMessage m = IncomingMessage::make(type, MessagePriority::URGENT, "x");
    EXPECT_EQ(decide_interrupt(m), "queue_and_continue");
    EXPECT_EQ(decide_interrupt(m, &rp), "queue_and_continue");
  }
}

TEST(MessageQueueManager, CleanupDropsOnlyIdleEmptyQueues) {
  platform::FakeClock clock;
  MessageQueueManager mgr(&clock);
  mgr.get_queue("old");
  mgr.get_queue("busy");
  run(mgr.push_to_agent("busy", incoming(MessagePriority::NORMAL, "unread")));
  clock.advance(std::chrono::seconds(2));
  mgr.get_queue("recent");
  clock.advance(std::chrono::seconds(3599));
  // "old" and "busy" were last touched 3601 s ago, "recent" 3599 s ago.
  EXPECT_EQ(mgr.cleanup_idle(), 1u);
  EXPECT_FALSE(mgr.has_queue("old"));
  EXPECT_TRUE(mgr.has_queue("recent"));
  // Messages nobody has read yet are never thrown away.
  ASSERT_TRUE(mgr.has_queue("busy"));
  EXPECT_EQ(mgr.get_all_queues()["busy"]->size(), 1u);

  // get_queue counts as use, so "busy" is fresh again and now empty. After 11 s more, both it and
  // "recent" exceed the 10 s limit passed below.
  run([&]() -> platform::Task<void> { co_await mgr.get_queue("busy")->pop_all(); }());
  clock.advance(std::chrono::seconds(11));
  EXPECT_EQ(mgr.cleanup_idle(10), 2u);
  EXPECT_TRUE(mgr.get_all_queues().empty());
}

TEST(MessageQueueManager, HasQueueCreatesNothingAndRemoveReports) {
  MessageQueueManager mgr;
  EXPECT_FALSE(mgr.has_queue("7"));
  // Asked twice, since a lookup that created the queue would show up on the second call.
  EXPECT_FALSE(mgr.has_queue("7"));
  EXPECT_TRUE(mgr.get_all_queues().empty());
  auto q = mgr.get_queue("7");
  EXPECT_EQ(q, mgr.get_queue("7"));
  EXPECT_TRUE(mgr.remove_queue("7"));
  EXPECT_FALSE(mgr.remove_queue("7"));
}

TEST(GroupMessageBus, BroadcastReachesActiveMembersOnly) {
  MessageQueueManager mgr;
  GroupMessageBus bus("g1", &mgr);
  bus.register_member("1", "Alice");
  bus.register_member("2", "Bob");
  bus.register_member("3");
  bus.mark_finished("3");
  EXPECT_EQ(bus.active_members(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(bus.is_member_finished("3"));

  run(bus.broadcast_user_message("hello", "Eve"));
  // Checked with has_queue because get_queue would create the queue and hide the result: a
  // finished member gets no message and no queue either.
  EXPECT_FALSE(mgr.has_queue("3"));
  ASSERT_TRUE(mgr.has_queue("2"));  // made by the broadcast
  auto got = run(mgr.get_queue("2")->pop_all());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].group_id, "g1");
  // Only the member's turn in this group reads it.
  EXPECT_EQ(got[0].session_id, group_member_session("g1", "2"));
}

TEST(GroupMessageBus, UserMessagesAreUrgentForEveryActiveMemberAndCleanupForgets) {
  MessageQueueManager mgr;
  GroupMessageBus bus("g", &mgr);
  bus.register_member("1", "A");
  bus.register_member("2", "B");
  run(bus.broadcast_user_message("stop please", "Eve"));
  for (const char* path : {"1", "2"}) {
    auto got = run(mgr.get_queue(path)->pop_all());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, "[Group chat, new message] Eve: stop please");
    EXPECT_EQ(got[0].priority, "urgent");
    // The sender's name travels in the text; sender_id is the fixed "user".
    EXPECT_EQ(got[0].sender_id, "user");
  }
  bus.cleanup();
  EXPECT_TRUE(bus.active_members().empty());
  // cleanup empties the bus's member list but leaves the manager's queues alone.
  EXPECT_TRUE(mgr.has_queue("1"));
  run(bus.broadcast_user_message("nobody hears", "Eve"));
  // The loop above drained this queue, so anything pending could have come from the second
  // broadcast alone.
  EXPECT_FALSE(mgr.get_queue("2")->has_pending());
}

}  // namespace
}  // namespace corvane::agents
