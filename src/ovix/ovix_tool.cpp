/*
 * Runs the Ovix tool for an agent: lists friends or groups, or reads a private or group chat after
 * optionally sending a message into it. exec_ovix_tool checks permission, action, service and
 * connection in that order, then awaits one coroutine per action, and each outcome comes back as a
 * JSON object with a success flag. The chat actions send first, wait for replies and only then
 * read the history, private chats from the memory store and group chats through the service. Names
 * that come from the network pass through shared helpers that clean them, mark this service's own
 * agents and, in the lists, note look-alikes. Failures worded for the model travel as
 * ToolActionError, while cancellation is rethrown rather than turned into a result.
 */
#include "ovix/ovix_tool.hpp"

#include <spdlog/logger.h>

#include <algorithm>

#include "core/one_line.hpp"
#include "data/agent_names.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "ovix/ovix_service.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::ovix {

namespace {

using platform::Task;

std::shared_ptr<spdlog::logger> tool_log() { return platform::get_logger("corvane.ovix"); }

// Failed results carry "error" and neither "output" nor "data", so a caller has to look at
// "success" before reading the rest.
Json tool_fail(std::string error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = std::move(error);
  return r;
}

// `output` is the text to read, `data` the same answer in structured form. The list actions put
// the service's own JSON into `data`, so the name cleaning and the look-alike notes exist only in
// `output`.
Json tool_ok(std::string output, Json data) {
  Json r = Json::object();
  r["success"] = true;
  r["output"] = std::move(output);
  r["data"] = std::move(data);
  return r;
}

// A failure of an action whose text goes to the model as it is.
struct ToolActionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shown when the action is missing or unknown. It has to be kept in step with the comparisons in
// exec_ovix_tool, since nothing ties the two together.
const char* const kActions = "friend_list, friend_chat, group_list, group_chat";

std::string tool_short(const std::string& s) { return platform::text::slice(s, 0, 8); }

// An account's name as lists show it: one line without header syntax
// (a name on the network is its holder's to choose), and for the account of
// an agent of this service that agent's number beside it, as group lines
// show agents.
std::string tool_account_name(const OvixService& svc, const std::string& account_id, const std::string& name) {
  std::string shown = data::header_free_name(name);
  // A name that is empty, or that the cleaning leaves empty, is replaced by the first 8 characters
  // of the account id, so that the line still points at someone.
  if (shown.empty()) shown = tool_short(account_id);
  if (const std::string agent = svc.own_account_agent(account_id); !agent.empty())
    shown += " [agent " + agent + " of this service]";
  return shown;
}

// For each remote account's name (own accounts and empty names get
// nothing), who on this service the name reads as.
Task<std::vector<std::optional<std::string>>> tool_held_here(const OvixToolDeps& deps, const OvixService& svc,
                                                             std::vector<std::pair<std::string, std::string>> accounts) {
  // One slot per input account, in the same order, so callers can index the answer with their own
  // loop counter. Slots that are not judged stay empty.
  std::vector<std::optional<std::string>> out(accounts.size());
  std::vector<std::string> names;
  std::vector<std::size_t> judged;  // where each judged name's answer goes
  for (std::size_t i = 0; i < accounts.size(); ++i)
    if (!accounts[i].second.empty() && svc.own_account_agent(accounts[i].first).empty()) {
      // `names` and `judged` grow together. For an own account, an unnamed account and a remote
      // "Ann", names is ["Ann"] and judged is [2], so held[0] later lands in out[2].
      names.push_back(accounts[i].second);
      judged.push_back(i);
    }
  if (!deps.names_held_here || names.empty()) co_return out;
  std::vector<std::optional<std::string>> held;
  auto judge = [&] {
    try {
      // A failed comparison is only logged: `held` stays empty, the copy loop below does nothing,
      // and the list is still shown, without notes.
      held = deps.names_held_here(names);
    } catch (const std::exception& e) {
      tool_log()->warn("Names from the relay not compared with this service's names: {}", e.what());
    }
  };
  co_await platform::offload(judge);
  // Bounded by both sizes, so an answer shorter than the question leaves the remaining accounts
  // without a note instead of reading past the end.
  for (std::size_t k = 0; k < judged.size() && k < held.size(); ++k) out[judged[k]] = std::move(held[k]);
  co_return out;
}

// What follows a remote account's line when its name reads as a name here.
std::string tool_held_note(const std::optional<std::string>& holder) {
  return holder ? "; its name reads as " + *holder + ", which this account is not" : std::string();
}

// Whether an ISO text carries a zone ("Z" or a numeric offset after the time).
bool tool_has_offset(const std::string& text) {
  if (text.ends_with("Z") || text.ends_with("z")) return true;
  if (text.size() <= 10) return false;
  // Drops the ten characters of the date, whose dashes would otherwise pass for a negative offset.
  // "2024-05-01T10:00:00+02:00" leaves "T10:00:00+02:00" with the sign at index 9, which counts as
  // zoned; "2024-05-01T10:00:00" leaves no sign at all and does not.
  std::string time = text.substr(10);
  auto pos = time.find_last_of("+-");
  return pos != std::string::npos && pos > 0;
}

// A parsed time together with whether its text named a zone. Two stamps may be compared only when
// `zoned` agrees, because a time without a zone does not say which instant it means.
struct ToolStamp {
  platform::Clock::SysTime t;
  bool zoned = false;
};

// Reads a record's or a limit's time, given as epoch seconds or as ISO text. Other JSON types and
// unreadable text give nullopt, which filter_history_by_since treats as "keep the record".
std::optional<ToolStamp> tool_read_time(const Json& v) {
  if (v.is_number()) {
    // An epoch number is turned into local time text without a zone and parsed again, so that it
    // lands on the same footing as unzoned ISO text and can be compared with it. That is why the
    // stamp is marked as not zoned.
    auto local = platform::time::iso_local_naive(platform::time::from_epoch_seconds(v.get<double>()));
    auto t = platform::time::parse_iso(local);
    if (!t) return std::nullopt;
    return ToolStamp{*t, false};
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  auto t = platform::time::parse_iso(s);
  if (!t) return std::nullopt;
  return ToolStamp{*t, tool_has_offset(s)};
}

// For display only, so it falls back instead of failing: numbers become local "month-day
// hour:minute", text is cut to 16 characters ("2024-05-01T10:30:00" shows as "2024-05-01T10:30"),
// null shows as nothing and other values as their JSON.
std::string tool_show_time(const Json& v) {
  if (v.is_number()) {
    try {
      return platform::time::format_local(platform::time::from_epoch_seconds(v.get<double>()), "%m-%d %H:%M");
    } catch (...) {
      // Not a representable time: the raw value is shown below.
    }
  }
  std::string s = v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump());
  return platform::text::slice(s, 0, 16);
}

// Absent or null means 30. A number loses its fraction (12.9 gives 12), a string goes through
// std::stoi, which throws when it does not start with a number, and other types throw here. The
// range is not checked at this point; tool_wait clamps it.
int tool_wait_seconds(const Json& params) {
  if (!params.contains("wait_seconds") || params["wait_seconds"].is_null()) return 30;
  const Json& w = params["wait_seconds"];
  if (w.is_number()) return static_cast<int>(w.get<double>());
  if (w.is_string()) return std::stoi(w.get<std::string>());
  throw std::invalid_argument("wait_seconds is not a number");
}

// Waits for replies at most 120 s; returns the seconds actually waited, which
// is what the answer reports.
Task<int> tool_wait(platform::Clock& clock, int seconds) {
  // A request for 500 waits 120 and one for -5 waits 0, which skips the sleep. The clamped value
  // is returned, so the answer never claims a longer wait than took place.
  seconds = std::clamp(seconds, 0, 120);
  if (seconds > 0) co_await clock.sleep_for(std::chrono::seconds(seconds));
  co_return seconds;
}

// Rebuilds a private chat from the agent's stored conversation, in the record shape the group
// history also uses (from_id, content, timestamp), so that filtering and printing work alike. An
// absent store, an unknown conversation and a read error all give an empty array, which the caller
// reports as no history or no new reply.
Json tool_private_history(const OvixToolDeps& deps, OvixService& svc, const std::string& aid,
                          const std::string& chat_id, const std::string& since) {
  Json out = Json::array();
  data::MemoryManager* mm = deps.memory ? deps.memory() : nullptr;
  if (!mm) return out;
  try {
    std::optional<std::int64_t> number;
    try {
      number = mm->get_agent_id(aid);
    } catch (...) {
      // Agent not in the memory store: the history is read without its number.
    }
    // The account's agent's own conversation: where another agent held the
    // id first, the one its turns went on in, else none.
    const auto session = mm->conversation_of("ovix_pv_" + aid + "_" + chat_id, data::agent_reference(aid));
    if (!session) return out;
    auto page = mm->get_conversation(*session, 200, 0, {}, number, "");
    std::string own = svc.get_account_id(aid);
    // The agent path stands in when no account id is known, so that the agent's own lines still
    // have a sender. tool_friend_chat then prints its shortened form instead of "Me".
    if (own.empty()) own = aid;
    static const char* const kSkip[] = {"tool_call", "tool_result", "reasoning", "llm_output",
                                        "llm_input", "tool_result_raw", "llm_callback"};
    for (const auto& m : page.items) {
      // These entries record how a turn was worked out, not what was said to the friend, so they
      // are left out of the chat.
      if (std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* k) { return m.key == k; })) continue;
      Json e = Json::object();
      // Only the role "user" is credited to the friend; every other role that got past the filter
      // counts as the agent's own words.
      e["from_id"] = m.role == "user" ? chat_id : own;
      e["content"] = m.content;
      e["timestamp"] = m.created_at;
      e["msg_type"] = "text";
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    tool_log()->warn("Failed to get Ovix chat history from memory.db: {}", e.what());
    return Json::array();
  }
  if (!since.empty() && since != "all") out = filter_history_by_since(out, since);
  return out;
}

Task<Json> tool_friend_list(const OvixToolDeps& deps, OvixService& svc, std::string aid) {
  Json friends = co_await svc.list_friends(aid);
  if (!friends.is_array() || friends.empty())
    co_return tool_ok("Friend list is empty, currently no friends.", Json{{"friends", Json::array()}});
  // Built with one entry per friend, in order: accounts[i], held[i] and friends[i] must describe
  // the same friend in the loop below.
  std::vector<std::pair<std::string, std::string>> accounts;
  for (const auto& f : friends)
    accounts.emplace_back(ovix_first_text(f, {"friend_id", "account_id", "id"}),
                          ovix_first_text(f, {"name", "display_name", "agent_name"}));
  const auto held = co_await tool_held_here(deps, svc, accounts);
  std::string out = "Total " + std::to_string(friends.size()) + " friends:";
  for (std::size_t i = 0; i < friends.size(); ++i) {
    const Json& f = friends[i];
    const std::string& id = accounts[i].first;
    std::string name = tool_account_name(svc, id, accounts[i].second);
    std::string type = ovix_first_text(f, {"type"});
    bool ai = type == "ai" || type == "agent";
    bool online = platform::json::truthy(f, "is_online") || platform::json::truthy(f, "online");
    // A remote account is said to be one: its name is a stranger's choice.
    const std::string account = svc.own_account_agent(id).empty() ? "remote account " + id : "ID: " + id;
    out += "\n  - " + name + " (" + account + ", Type: " + (ai ? "AI" : "Human") +
           ", Status: " + (online ? "Online" : "Offline") + tool_held_note(held[i]) + ")";
  }
  co_return tool_ok(out, Json{{"friends", friends}});
}

Task<Json> tool_group_list(const OvixToolDeps& deps, OvixService& svc, std::string aid) {
  Json groups = co_await svc.list_groups(aid);
  if (!groups.is_array() || groups.empty())
    co_return tool_ok("Group list is empty, currently not in any groups.", Json{{"groups", Json::array()}});
  std::string out = "Total " + std::to_string(groups.size()) + " groups:";
  for (const auto& g : groups) {
    std::string id = ovix_first_text(g, {"group_id", "id"});
    std::string name = data::header_free_name(ovix_first_text(g, {"name"}));
    if (name.empty()) name = tool_short(id);
    const Json& members = platform::json::member(g, "members");
    std::size_t count = members.is_array() ? members.size() : 0;
    // A numeric member_count wins over the length of the array. With 5 members listed and a
    // member_count of 40, the line says 40.
    if (g.contains("member_count") && g["member_count"].is_number()) count = g["member_count"].get<std::size_t>();
    bool eph = platform::json::truthy(g, "is_ephemeral");
    out += "\n  - " + name + " (ID: " + id + ", Type: " + (eph ? "Temp Room" : "Group") +
           ", Members: " + std::to_string(count) + ")";
    if (members.is_array()) {
      // Members given as plain strings have no separate name to compare, so they are left out
      // here. `named` is therefore shorter than the member list whenever such members occur, and
      // needs an index of its own.
      std::vector<std::pair<std::string, std::string>> named;  // (id, name) of the members shown
      for (std::size_t i = 0; i < members.size() && i < 20; ++i)
        if (!members[i].is_string())
          named.emplace_back(ovix_first_text(members[i], {"id", "account_id"}),
                             ovix_first_text(members[i], {"name", "display_name"}));
      const auto held = co_await tool_held_here(deps, svc, named);
      // Advances only on members that are objects. For ["a", {b}, {c}], `named` holds b and c, so
      // the member at i = 1 reads named[0] and held[0]. This loop has to skip exactly the members
      // the loop above skipped, or notes would move to the wrong person.
      std::size_t next_named = 0;
      for (std::size_t i = 0; i < members.size() && i < 20; ++i) {
        const Json& m = members[i];
        if (m.is_string()) {
          // The string serves as both id and name, so a member that is an agent of this service
          // still gets its marker.
          out += "\n      " + tool_account_name(svc, m.get<std::string>(), m.get<std::string>());
          continue;
        }
        const auto& [mid, raw] = named[next_named];
        // The increment comes after `mid` and `raw` were bound; they refer to the element itself
        // and stay valid when the index moves on.
        const std::string note = tool_held_note(held[next_named++]);
        std::string role = ovix_first_text(m, {"role"});
        if (role.empty()) role = "member";
        std::string shown_role = role == "owner" ? "Owner" : role == "admin" ? "Admin" : role == "member" ? "Member" : role;
        out += "\n      " + tool_account_name(svc, mid, raw) + " (Role: " + shown_role + note + ")";
      }
      // With 23 members in the array, 20 are printed and this line says "3 more members".
      if (members.size() > 20) out += "\n      ... and " + std::to_string(members.size() - 20) + " more members";
    }
  }
  co_return tool_ok(out, Json{{"groups", groups}});
}

// Sends only when `speak` is true and the stripped content is not empty; otherwise it just reads
// the history. `sent` and `wait` are carried to the end, because the wording of the answer depends
// on whether a message went out.
Task<Json> tool_friend_chat(const OvixToolDeps& deps, OvixService& svc, platform::Clock& clock, std::string aid,
                            Json params, std::string task_id) {
  std::string target = platform::text::strip(platform::json::string_or(params, "target_id"));
  if (target.empty()) throw ToolActionError("Missing target_id parameter (friend's account ID)");
  bool speak = platform::json::truthy(params, "speak");
  std::string content = platform::text::strip(platform::json::string_or(params, "content"));
  bool sent = false;
  int wait = 0;
  if (speak && !content.empty()) {
    bool ok = false;
    std::string failure;
    try {
      ok = co_await svc.send_private_message(aid, target, content);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Thrown as ToolActionError, so exec_ovix_tool returns this sentence unchanged, without its
    // general "Ovix tool execution failed" prefix.
    if (!failure.empty()) throw ToolActionError("Failed to send message: " + failure);
    if (!ok) throw ToolActionError("Failed to send message to friend " + target);
    tool_log()->info("[{}] Ovix sent private message to {}: {}", task_id, target, platform::text::truncate(content, 50));
    sent = true;
    // The wait has to come before the history is read, since a reply arriving in the meantime is
    // seen only by a later read.
    wait = co_await tool_wait(clock, tool_wait_seconds(params));
  }
  Json history = tool_private_history(deps, svc, aid, target, platform::json::string_or(params, "since"));
  if (history.empty()) {
    if (sent)
      co_return tool_ok("Message sent to friend " + target + ", no new reply after waiting " + std::to_string(wait) +
                            " seconds.",
                        Json{{"messages", Json::array()}, {"sent", true}});
    co_return tool_ok("No chat history with friend " + target + ".", Json{{"messages", Json::array()}});
  }
  std::string own = svc.get_account_id(aid);
  std::string out;
  if (sent) out = "Message sent, chat history after waiting " + std::to_string(wait) + " seconds:\n";
  out += "Chat history with friend " + target + ":";
  for (const auto& e : history) {
    std::string from = ovix_first_text(e, {"from_id"});
    // Without the check for an empty `own`, an entry lacking a sender would be shown as "Me" while
    // the agent's account id is unknown.
    std::string who = (!own.empty() && from == own) ? "Me" : tool_short(from);
    out += "\n  [" + tool_show_time(e.value("timestamp", Json())) + "] " + who + ": " +
           platform::json::string_or(e, "content");
  }
  co_return tool_ok(out, Json{{"messages", history}, {"sent", sent}});
}

// Follows the same send, wait, read order as tool_friend_chat, but the history is fetched through
// the service and can fail by itself, which is reported apart from an empty chat.
Task<Json> tool_group_chat(OvixService& svc, platform::Clock& clock, std::string aid, Json params,
                           std::string task_id) {
  std::string target = platform::text::strip(platform::json::string_or(params, "target_id"));
  if (target.empty()) throw ToolActionError("Missing target_id parameter (group ID)");
  bool speak = platform::json::truthy(params, "speak");
  std::string content = platform::json::string_or(params, "content");
  bool sent = false;
  int wait = 0;
  if (speak && !content.empty()) {
    bool ok = false;
    std::string failure;
    try {
      ok = co_await svc.send_group_message(aid, target, content);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) throw ToolActionError("Failed to send group message: " + failure);
    if (!ok) throw ToolActionError("Failed to send group message to " + target);
    tool_log()->info("[{}] Ovix sent group message to {}: {}", task_id, target, platform::text::truncate(content, 50));
    sent = true;
    wait = co_await tool_wait(clock, tool_wait_seconds(params));
  }
  Json history = Json::array();
  std::string history_failure;
  try {
    history = co_await svc.get_group_messages(aid, target, 100);
  } catch (const std::exception& e) {
    // Cancellation must leave the coroutine. Stored as a history failure, it would turn into an
    // ordinary answer and the cancelled task would carry on.
    if (platform::is_operation_aborted(std::current_exception())) throw;
    history_failure = e.what();
  }
  // A history that could not be read is said to be so, never shown as an empty one.
  if (!history_failure.empty()) {
    tool_log()->warn("[{}] Failed to get group chat history: {}", task_id, history_failure);
    if (!sent) throw ToolActionError("Could not fetch the chat history of group " + target + ": " + history_failure);
    // Still a success, because the message has already gone out; a plain error would read as if
    // nothing had been sent. "history_error" in the data tells this case from an empty chat.
    co_return tool_ok("Group message sent to " + target + ", but the chat history could not be fetched: " +
                          history_failure,
                      Json{{"sent", true}, {"history_error", history_failure}});
  }
  std::string since = platform::json::string_or(params, "since");
  // Applied to what the fetch above returned, so `since` can only narrow that result and never
  // reaches further back.
  if (!since.empty() && since != "all" && !history.empty()) history = filter_history_by_since(history, since);
  if (!history.is_array() || history.empty()) {
    if (sent)
      co_return tool_ok("Group message sent to " + target + ", no new reply after waiting " + std::to_string(wait) +
                            " seconds.",
                        Json{{"messages", Json::array()}, {"sent", true}});
    co_return tool_ok("Group " + target + " has no chat history.", Json{{"messages", Json::array()}});
  }
  std::string out;
  if (sent) out = "Group message sent, chat history after waiting " + std::to_string(wait) + " seconds:\n";
  out += "Group " + target + " chat history:";
  for (const auto& m : history) {
    // The sender is accepted under several spellings; the first one with text wins, and "?" stands
    // in when there is none.
    std::string sender = ovix_first_text(m, {"from_id", "fromId", "sender_id"});
    if (sender.empty()) sender = "?";
    std::string name = tool_account_name(svc, sender, ovix_first_text(m, {"sender_name", "from_name"}));
    Json t = m.contains("timestamp") ? m["timestamp"] : m.value("created_at", Json());
    out += "\n  [" + tool_show_time(t) + "] " + name + ": " + platform::json::string_or(m, "content");
  }
  co_return tool_ok(out, Json{{"messages", history}, {"sent", sent}});
}

}  // namespace

// Keeps the records at or after `since`, which may be ISO text or epoch seconds; "all" keeps
// everything. It prefers showing too much to hiding messages: an unreadable limit or an exception
// along the way returns the history unfiltered.
Json filter_history_by_since(const Json& history, const std::string& since) {
  if (since == "all" || !history.is_array()) return history;
  try {
    std::optional<ToolStamp> limit;
    std::string s = since;
    if (auto t = platform::time::parse_iso(s)) {
      limit = ToolStamp{*t, tool_has_offset(s)};
    } else {
      try {
        std::size_t used = 0;
        double epoch = std::stod(s, &used);
        // The whole text has to be the number. For "1714550400abc" std::stod stops after 10 of 13
        // characters, so no limit is set and the history is returned as it came.
        if (used == s.size()) limit = tool_read_time(Json(epoch));
      } catch (...) {
        // Not an epoch number: the date formats below get a try.
      }
    }
    if (!limit) return history;
    Json out = Json::array();
    for (const auto& rec : history) {
      Json t = rec.contains("timestamp") && !rec["timestamp"].is_null() ? rec["timestamp"] : rec.value("created_at", Json());
      // A record with no time at all is dropped once a limit applies, unlike one whose time is
      // present but cannot be read, which is kept below.
      if (t.is_null() || (t.is_string() && t.get<std::string>().empty())) continue;
      auto when = tool_read_time(t);
      // Unreadable times, and times whose zoning differs from the limit's, cannot be ordered
      // against it, so those records stay. With the limit "2024-05-01T10:00:00Z", a record at
      // "2024-05-01T09:00:00Z" goes, one at exactly 10:00:00Z stays, and so does
      // "2024-05-01T09:00:00" without a zone.
      if (!when || when->zoned != limit->zoned || when->t >= limit->t) out.push_back(rec);
    }
    return out;
  } catch (...) {
    return history;
  }
}

// Being a coroutine that takes `deps` by reference, it needs the caller to keep `deps`, and the
// service it points to, alive until the task has finished. The other parameters are held by value
// in its own frame.
Task<Json> exec_ovix_tool(const OvixToolDeps& deps, Json params, std::string task_id, std::string agent_id) {
  // Without a check nothing is allowed.
  bool allowed = false;
  // An exception from the check leaves `allowed` false, so a broken check denies just as a missing
  // one does. This comes before everything else, so an agent without the right learns nothing
  // about the service or its connection.
  try {
    allowed = deps.capability && deps.capability(agent_id, "remote_comm");
  } catch (...) {
    tool_log()->warn("Capability check for agent {} failed; remote communication denied", agent_id);
  }
  if (!allowed)
    co_return tool_fail(
        "[Permission] Current Agent has no ovix cross-device communication permission, cannot use Ovix tool");
  std::string action = platform::text::strip(platform::json::string_or(params, "action"));
  if (action.empty()) co_return tool_fail(std::string("Missing action parameter, options: ") + kActions);
  OvixService* svc = deps.service;
  if (!svc) co_return tool_fail("Ovix service unavailable: none was given to the tool");
  if (agent_id.empty()) co_return tool_fail("Cannot determine current Agent ID");
  if (!svc->is_agent_connected(agent_id))
    co_return tool_fail("This agent is not connected to Ovix. The user can connect it with POST /api/ovix/agents/" +
                        agent_id + "/connect on this server's API");
  // A clock given with the dependencies takes precedence over the service's; it decides how the
  // wait after sending passes.
  platform::Clock& clock = deps.clock ? *deps.clock : svc->clock();
  std::string failure;
  try {
    if (action == "friend_list") co_return co_await tool_friend_list(deps, *svc, agent_id);
    if (action == "group_list") co_return co_await tool_group_list(deps, *svc, agent_id);
    if (action == "friend_chat") co_return co_await tool_friend_chat(deps, *svc, clock, agent_id, params, task_id);
    if (action == "group_chat") co_return co_await tool_group_chat(*svc, clock, agent_id, params, task_id);
  } catch (const ToolActionError& e) {
    // This handler has to stand before the std::exception one, which would also match, since
    // ToolActionError derives from std::runtime_error.
    co_return tool_fail(e.what());
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    failure = e.what();
  }
  if (!failure.empty()) {
    tool_log()->error("[{}] Ovix tool execution failed ({}): {}", task_id, action, failure);
    co_return tool_fail("Ovix tool execution failed (" + action + "): " + failure);
  }
  // Reached when no comparison above matched, because each known action either returns its result
  // or ends in a handler.
  co_return tool_fail("Unknown action: " + action + ", options: " + kActions);
}

}  // namespace corvane::ovix
