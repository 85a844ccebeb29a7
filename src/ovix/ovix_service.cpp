/*
 * Keeps for each agent path a network identity, stored with its keys in a private file, and at
 * most one relay session that carries friend, message, group and temporary-number calls. The state
 * of an agent sits in a slot made on demand; the slot is not erased here, so references to it last
 * across awaits. A session needs an identity with an account id first: connecting makes both, then
 * leaves a monitor running that reopens a lost session while the agent is wanted. Frames from the
 * relay pass through the handlers to the callbacks of the service. Changes to an identity go to
 * its file, which also refreshes the index from account to agent.
 */
#include "ovix/ovix_service.hpp"

#include <spdlog/logger.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "ovix/crypto.hpp"
#include "ovix/pending_replies.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/logger.hpp"
#include "platform/mime.hpp"
#include "platform/process_view.hpp"
#include "platform/text.hpp"

namespace corvane::ovix {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> service_log() { return platform::get_logger("corvane.ovix"); }

// Seconds a request to stop a stream counts, that is ten minutes. Both the sweep in
// handle_cancel() and the question in is_stream_cancelled() measure against it.
constexpr double kCancelFlagLife = 600.0;
// Bytes of the raw file, 10 * 1024 * 1024. Base64 makes four characters of every three bytes, so a
// file of exactly this size travels as 13,981,016 characters.
constexpr std::uintmax_t kInlineMediaLimit = 10485760;

// Seconds with their fraction, read from the injected clock, so that flag ages and creation times
// follow the same clock as the sleeps of the monitor.
double service_epoch(const platform::Clock& clock) {
  using namespace std::chrono;
  return duration<double>(clock.now().time_since_epoch()).count();
}

// The agent path comes first, as in "a1:u7", because forget_agent() finds all flags of an agent by
// the prefix "a1:".
std::string service_cancel_key(const std::string& aid, const std::string& friend_id) { return aid + ":" + friend_id; }

// Without HOME the data goes below the current directory, in "./.corvane/data".
fs::path service_default_data_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".corvane" / "data";
}

}  // namespace

// Gives the first key that holds a non-empty string or an integer, the integer as decimal text.
// Null, empty strings and other types fall through to the next key: {"from": "", "fromId": 42}
// asked for "from" and "fromId" gives "42". Something that is not an object gives empty text.
std::string ovix_first_text(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return {};
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (!it->get<std::string>().empty()) return it->get<std::string>();
    } else if (it->is_number_integer()) {
      return std::to_string(it->get<long long>());
    }
  }
  return {};
}

// What the service holds in memory for one agent. agents_ keeps each slot behind a pointer, so a
// reference to it stays good while other agents are added during an await.
struct OvixService::AgentSlot {
  std::optional<Json> identity;  // full record, private keys included
  std::unique_ptr<OvixCore> client;
  // The seat in a temporary room, made by agent_join_room() apart from the agent's account and
  // session. A later successful join replaces it.
  std::unique_ptr<OvixAgentClient> room_client;
  platform::TaskHandle monitor;
  // Seconds the monitor waits before its next try. It is kept here so that a newly started monitor
  // goes on from the last value.
  double backoff = 1.0;
  // The agent should be online: from connect_agent() until disconnect_agent()
  // or stop(). Its monitor keeps trying while this holds, also when the agent
  // never came online (the relay was unreachable).
  bool wanted = false;
  // Identity creation and connection of one agent run one at a time.
  platform::AsyncMutex identity_lock;
  // Where both locks are needed this one is taken first: connect_agent() holds it while
  // ensure_account() reaches for identity_lock. The opposite order elsewhere could leave two tasks
  // waiting for each other.
  platform::AsyncMutex connect_lock;
};

// An empty server address takes the default one and a null clock the system clock. A clock that is
// passed in is not owned and must outlive the service.
OvixService::OvixService(fs::path data_dir, std::string server_url, platform::Clock* clock, RelayNameFn relay_name)
    : server_url_(server_url.empty() ? default_server() : std::move(server_url)),
      clock_(clock ? clock : &platform::system_clock()),
      relay_name_(std::move(relay_name)) {
  if (data_dir.empty()) data_dir = service_default_data_dir();
  // The folder holds private keys, hence mode 0700 below, which is set at each start and so also
  // reaches a folder that existed before.
  dir_ = data_dir / "ovix";
  std::error_code ec;
  fs::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  // Needs dir_ to be set and runs before any identity is loaded, so that accounts of agents that
  // have not connected yet are known from the start.
  index_stored_accounts();
  if (!crypto::crypto_available()) service_log()->warn("Ovix communication is unavailable: the key library cannot be used");
}

// A destructor cannot await, so sessions are not closed in turn as stop() does it; the clients are
// simply destroyed.
OvixService::~OvixService() {
  // Monitors first (they use the clients), then the clients, whose receive
  // loops call back into this service, while every other member still lives.
  tasks_.stop_blocking();
  for (auto& [aid, s] : agents_) s->client.reset();
}

// Makes the slot on first use. Functions that only look something up search agents_ themselves, so
// that asking about an unknown agent leaves no empty slot behind.
OvixService::AgentSlot& OvixService::slot(const std::string& aid) {
  auto& p = agents_[aid];
  if (!p) p = std::make_unique<AgentSlot>();
  return *p;
}

// index_stored_accounts() and stored_network_names() cut the agent path back out of this file
// name. Its beginning and end must stay the same in all three places.
fs::path OvixService::identity_path(const std::string& aid) const {
  return dir_ / ("agent_" + aid + "_identity.json");
}
fs::path OvixService::store_path(const std::string& aid) const { return dir_ / ("agent_" + aid + ".db"); }

// Identities handed to callers pass through here, so the two secret keys stay inside the service.
// A further secret field in the record would have to be erased here as well.
Json OvixService::public_view(const Json& identity) {
  Json out = identity;
  out.erase("signing_sec");
  out.erase("exchange_sec");
  return out;
}

// The file is chosen by the record's own "agent_aid", so each identity must carry it. The agent's
// earlier index entries go before the new one is set; otherwise an account id that was replaced
// would still lead to this agent. An offline identity has an empty account id and gets no entry.
void OvixService::write_identity(const Json& identity) {
  std::string aid = ovix_first_text(identity, {"agent_aid"});
  platform::fs::write_private_file(identity_path(aid), platform::json::dumps(identity, 2, false));
  std::erase_if(stored_accounts_, [&aid](const auto& entry) { return entry.second == aid; });
  if (const std::string account = ovix_first_text(identity, {"account_id"}); !account.empty())
    stored_accounts_[account] = aid;
}

// Fills the index from the files alone, without loading an identity into a slot.
// own_account_agent() can therefore recognise an agent that nobody has used since the start. A
// folder that cannot be opened leaves the index empty.
void OvixService::index_stored_accounts() {
  constexpr std::string_view prefix = "agent_", suffix = "_identity.json";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
      continue;
    if (!entry.is_regular_file(ec)) continue;
    const auto text = platform::fs::read_file(entry.path());
    const auto parsed = text ? platform::json::parse(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) continue;
    const std::string account = ovix_first_text(*parsed, {"account_id"});
    // The agent path is taken from the file name, not from the record: "agent_a1_identity.json"
    // has 22 characters, and less 6 in front and 14 behind that leaves the two of "a1".
    if (!account.empty())
      stored_accounts_[account] = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
  }
}

// Gives an agent keys and a fingerprint while the relay cannot register it. The empty account id
// makes do_connect() refuse it, and the "offline" mark tells ensure_account() to try registration
// again.
Json OvixService::make_offline_identity(const std::string& aid, const std::string& name) const {
  auto [spub, ssec] = crypto::generate_signing_keypair();
  auto [xpub, xsec] = crypto::generate_exchange_keypair();
  Json id = Json::object();
  id["agent_aid"] = aid;
  id["account_id"] = "";
  id["name"] = name;
  id["signing_pub"] = spub;
  id["signing_sec"] = ssec;
  id["exchange_pub"] = xpub;
  id["exchange_sec"] = xsec;
  id["fingerprint"] = crypto::compute_fingerprint(spub);
  id["owner_account_id"] = "";
  id["created_at"] = service_epoch(*clock_);
  id["db_path"] = store_path(aid).string();
  id["offline"] = true;
  return id;
}

// Registers over a client of its own that lives only for this call, and gives nothing when that
// fails instead of throwing. The caller writes the record to its file. The client works on the
// same store path that do_connect() opens later, so it is closed before the result is returned.
platform::Task<std::optional<Json>> OvixService::register_identity(std::string aid, std::string name) {
  std::optional<Json> out;
  auto core = std::make_unique<OvixCore>(store_path(aid).string(), server_url_, clock_);
  try {
    OvixAgentRecord rec = co_await core->create_my_agent(name);
    Json id = Json::object();
    id["agent_aid"] = aid;
    id["account_id"] = rec.account_id;
    id["name"] = name;
    id["relay_name"] = name;  // what the account registered under
    id["signing_pub"] = rec.signing_pub;
    id["signing_sec"] = rec.signing_sec.value_or("");
    id["exchange_pub"] = rec.exchange_pub.value_or("");
    id["exchange_sec"] = rec.exchange_sec.value_or("");
    id["fingerprint"] = crypto::compute_fingerprint(rec.signing_pub);
    id["owner_account_id"] = "";
    id["created_at"] = service_epoch(*clock_);
    id["db_path"] = store_path(aid).string();
    out = std::move(id);
    service_log()->info("Agent {} registered on Ovix as {}", aid, rec.account_id);
  } catch (const std::exception& e) {
    service_log()->error("Agent {} Ovix registration failed: {}", aid, e.what());
  }
  // Runs after success and failure alike. C++ allows no co_await inside a catch handler, so the
  // close stands behind it and `out` carries the result across.
  try {
    co_await core->close();
  } catch (...) {
    // The connection is being dropped anyway.
  }
  co_return out;
}

// Looks in memory, then in the file, and only then registers. The lock is held over the whole way,
// the network part included, so that two callers at once get one identity and not two accounts.
// `agent_name` matters only when a new identity is made; an existing one keeps its name.
platform::Task<Json> OvixService::get_or_create_identity(std::string aid, std::string agent_name) {
  AgentSlot& s = slot(aid);
  auto guard = co_await s.identity_lock.scoped_lock();
  if (s.identity) co_return public_view(*s.identity);
  fs::path file = identity_path(aid);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = platform::fs::read_file(file);
    std::optional<Json> parsed = text ? platform::json::parse(*text) : std::nullopt;
    // A record without a public signing key is no usable identity and is treated like one that
    // does not parse.
    if (parsed && parsed->is_object() && !ovix_first_text(*parsed, {"signing_pub"}).empty()) {
      s.identity = std::move(*parsed);
      co_return public_view(*s.identity);
    }
    // An unreadable identity may still hold the only copy of the keys: keep it aside.
    long long stamp = static_cast<long long>(service_epoch(*clock_));
    // The copy becomes for example "agent_a1_identity.json.bad-1700000000". It no longer ends in
    // "_identity.json", so the index passes over it, while remove_agent_files() still finds it by
    // the part up to ".bad-".
    fs::path aside = file;
    aside += ".bad-" + std::to_string(stamp);
    fs::rename(file, aside, ec);
    service_log()->warn("Agent {} Ovix identity file unreadable; kept as {} and a new identity is made", aid,
                           aside.filename().string());
  }
  std::string name = agent_name.empty() ? "Agent-" + aid : agent_name;
  std::optional<Json> id = co_await register_identity(aid, name);
  // The agent gets an identity even when the relay does not answer, so callers need not handle a
  // missing one; the account follows through ensure_account().
  if (!id) id = make_offline_identity(aid, name);
  write_identity(*id);
  s.identity = std::move(*id);
  co_return public_view(*s.identity);
}

// A failure is only logged and does not cost the agent its session. The owner stays in the
// identity, and a non-empty one is sent again whenever a session is opened.
platform::Task<void> OvixService::send_owner_binding(OvixCore& client, std::string owner) {
  try {
    Json body = Json::object();
    body["owner_id"] = owner;
    co_await client.http_post("/api/v1/accounts/owner", body);
  } catch (const std::exception& e) {
    service_log()->warn("Owner binding failed: {}", e.what());
  }
}

// Builds a new client from the stored identity, logs in, opens the session and hooks up the
// handlers. It gives null without an account id or when a step fails. The slot is left alone: the
// caller, who holds connect_lock, puts the client there.
platform::Task<std::unique_ptr<OvixCore>> OvixService::do_connect(std::string aid, std::unique_ptr<OvixCore> earlier) {
  AgentSlot& s = slot(aid);
  if (!s.identity || ovix_first_text(*s.identity, {"account_id"}).empty()) co_return nullptr;
  // A copy, because the identity in the slot can be changed or reset during the awaits below.
  Json id = *s.identity;
  std::string db = ovix_first_text(id, {"db_path"});
  if (db.empty()) db = store_path(aid).string();
  auto core = std::make_unique<OvixCore>(db, server_url_, clock_);
  // Carries the failure out of the catch handler, where the half-made client could not be closed
  // with co_await.
  bool failed = false;
  try {
    OvixAgentRecord rec;
    rec.id = rec.account_id = ovix_first_text(id, {"account_id"});
    rec.name = ovix_first_text(id, {"name"});
    rec.type = "my";
    rec.signing_pub = ovix_first_text(id, {"signing_pub"});
    rec.signing_sec = ovix_first_text(id, {"signing_sec"});
    rec.exchange_pub = ovix_first_text(id, {"exchange_pub"});
    rec.exchange_sec = ovix_first_text(id, {"exchange_sec"});
    rec.is_current = 1;
    rec.created_at = id.value("created_at", service_epoch(*clock_));
    core->set_agent(std::move(rec));
    co_await core->login();
    co_await core->connect();
    // The handlers copy the agent path, since `aid` ends with this coroutine while the client
    // lives on. They also hold `this`, so no client may outlive the service.
    core->on_message({[this, aid](const Json& f) { handle_private(aid, f); }, nullptr});
    core->on_group_message({[this, aid](const Json& f) { handle_group(aid, f); }, nullptr});
    core->on_friend_request({[aid](const Json& f) {
                               service_log()->info("Agent {} friend request: {}", aid, platform::json::dumps(f));
                             },
                             nullptr});
    core->on_stream_cancel({[this, aid](const Json& f) { handle_cancel(aid, f); }, nullptr});
  } catch (const std::exception& e) {
    service_log()->error("Agent {} Ovix connection failed: {}", aid, e.what());
    failed = true;
  }
  if (failed) {
    try {
      co_await core->close();
    } catch (...) {
      // The connection is being dropped anyway.
    }
    co_return nullptr;
  }
  // The earlier client is closed only once the new session stands; after a failed try it is not
  // closed in turn.
  if (earlier) {
    try {
      co_await earlier->close();
    } catch (...) {
      // The connection is being dropped anyway.
    }
  }
  // An owner or a name that changed while the agent was offline reaches the relay here.
  std::string owner = ovix_first_text(id, {"owner_account_id"});
  if (!owner.empty()) co_await send_owner_binding(*core, owner);
  co_await sync_relay_name(aid, *core);
  co_return core;
}

// Brings the name the relay holds into line with the identity. With "name" at "Nova" and
// "relay_name" at "Atlas" it sends "Nova" and then notes it as "relay_name", so the next
// connection sends nothing. After a failure "relay_name" keeps its old value, which makes the next
// connection try again.
platform::Task<void> OvixService::sync_relay_name(std::string aid, OvixCore& client) {
  AgentSlot& s = slot(aid);
  if (!s.identity) co_return;
  const std::string kept = ovix_first_text(*s.identity, {"name"});
  std::string wanted = kept.empty() ? "Agent-" + aid : kept;
  if (relay_name_) {
    // The chooser may answer with a name other than the one in the identity. It may block, so it
    // runs off the loop.
    auto pick = [this, &aid, &wanted] { return relay_name_(aid, wanted); };
    try {
      wanted = co_await platform::offload(pick);
    } catch (const std::exception& e) {
      // An aborted operation is passed on and not logged as a failure. Otherwise a task that was
      // cancelled, such as the monitor in disconnect_agent(), would carry on.
      if (platform::is_operation_aborted(std::current_exception())) throw;
      service_log()->warn("Agent {}'s name for the relay could not be chosen: {}", aid, e.what());
      co_return;
    }
  }
  // The identity may have changed while the name was chosen.
  if (!s.identity || ovix_first_text(*s.identity, {"name"}) != kept) co_return;
  // A missing "relay_name", or one that is not text, means that the relay's name is unknown, so
  // the request is sent.
  const auto held = s.identity->find("relay_name");
  if (held != s.identity->end() && held->is_string() && held->get<std::string>() == wanted) co_return;
  try {
    Json body = Json::object();
    body["agent_name"] = wanted;
    co_await client.http_put("/api/v1/accounts/me", body);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    service_log()->warn("Agent {} rename on the server failed: {}", aid, e.what());
    co_return;
  }
  // The agent may have been forgotten during the request; writing now would bring back the
  // identity file that forget_agent() removes.
  if (!s.identity) co_return;
  (*s.identity)["relay_name"] = wanted;
  write_identity(*s.identity);
  service_log()->info("Agent {}'s account holds the name \"{}\" on the relay", aid, wanted);
}

// True once the agent has an account id. An identity made offline is registered anew at each call
// until that succeeds; if it fails, the offline identity stays as it was.
platform::Task<bool> OvixService::ensure_account(std::string aid) {
  AgentSlot& s = slot(aid);
  Json identity = co_await get_or_create_identity(aid);
  if (identity.value("offline", false)) {
    // An identity made while the relay was unreachable gets another chance to register.
    std::string name = ovix_first_text(identity, {"name"});
    if (auto fresh = co_await register_identity(aid, name)) {
      // The fresh record has new keys and a new account id, and no "offline" mark, which ends the
      // retries. Only the owner and the customer-service settings are carried over, so any other
      // field that must survive has to be copied here too.
      Json merged = *fresh;
      merged["owner_account_id"] = ovix_first_text(*s.identity, {"owner_account_id"});
      if (s.identity->contains("customer_service")) merged["customer_service"] = (*s.identity)["customer_service"];
      write_identity(merged);
      s.identity = merged;
      identity = public_view(merged);
    }
  }
  co_return !ovix_first_text(identity, {"account_id"}).empty();
}

// Cancels the former monitor without waiting for its end. The new one belongs to tasks_, through
// which stop() ends all monitors together.
void OvixService::start_monitor(const std::string& aid) {
  AgentSlot& s = slot(aid);
  if (s.monitor) s.monitor.cancel();
  s.monitor = tasks_.spawn("ovix-monitor-" + aid, monitor(aid));
}

// True means that the session is open on return. False need not be final: while the agent is
// wanted, the monitor goes on trying. Raising `wanted` before the lock lets a disconnect that
// arrives during the wait lower it again, and the check behind the lock then sees that.
platform::Task<bool> OvixService::connect_agent(std::string aid) {
  running_ = true;
  AgentSlot& s = slot(aid);
  s.wanted = true;
  auto guard = co_await s.connect_lock.scoped_lock();
  if (!s.wanted) co_return false;  // taken offline while this waited
  if (s.client && s.client->is_connected()) {
    // The session can outlive its monitor; without a new one nobody would notice when it drops.
    if (!s.monitor || s.monitor.done()) start_monitor(aid);
    co_return true;
  }
  // Out of the slot first, so that other calls find no client in the meantime instead of a dead
  // session. It is closed further down whether or not a new one was made.
  std::unique_ptr<OvixCore> earlier = std::move(s.client);
  const bool has_account = co_await ensure_account(aid);
  std::unique_ptr<OvixCore> core;
  if (has_account) {
    core = co_await do_connect(aid, nullptr);
  } else {
    service_log()->warn("Agent {} has no Ovix account id; not connecting", aid);
  }
  if (earlier) {
    try {
      co_await earlier->close();
    } catch (...) {
      // The connection is being dropped anyway.
    }
  }
  if (core && !s.wanted) {
    // Taken offline while the connection was being made.
    try {
      co_await core->close();
    } catch (...) {
      // The connection is being dropped anyway.
    }
    co_return false;
  }
  if (!core) {
    // The relay may be down or unreachable for now: the monitor keeps trying
    // with its back-off until the agent is online or taken offline.
    if (running_ && s.wanted && (!s.monitor || s.monitor.done())) start_monitor(aid);
    co_return false;
  }
  s.client = std::move(core);
  // Set before the monitor starts, because that takes its first waiting time from the slot.
  s.backoff = 1.0;
  start_monitor(aid);
  co_return true;
}

// One try for the monitor, which holds connect_lock meanwhile. With a client in the slot only its
// session is opened again; without one the whole way is taken, from account to new client. False
// asks the monitor to wait longer and try again.
platform::Task<bool> OvixService::reconnect(std::string aid) {
  AgentSlot& s = slot(aid);
  if (s.client) {
    // The client keeps its rooms, callbacks and the messages it has seen:
    // only the identity's own session is opened again.
    bool failed = false;
    try {
      co_await s.client->login();
      co_await s.client->connect();
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      service_log()->error("Agent {} Ovix connection failed: {}", aid, e.what());
      failed = true;
    }
    if (failed) co_return false;
    // The same two steps follow a new connection in do_connect(): changes made while the session
    // was down are sent now.
    std::string owner = s.identity ? ovix_first_text(*s.identity, {"owner_account_id"}) : std::string();
    if (!owner.empty()) co_await send_owner_binding(*s.client, owner);
    co_await sync_relay_name(aid, *s.client);
    co_return true;
  }
  bool has_account = false;
  // An identity that cannot be made or written counts as a failed try here, so that the monitor
  // lives on and waits longer.
  try {
    has_account = co_await ensure_account(aid);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    service_log()->error("Agent {} has no usable Ovix identity: {}", aid, e.what());
  }
  if (!has_account) co_return false;
  auto core = co_await do_connect(aid, nullptr);
  if (!core) co_return false;
  s.client = std::move(core);
  co_return true;
}

// Checks the session every 5 s. When it is gone, the monitor waits for the back-off time, takes
// connect_lock and makes one try. It ends once the agent is no longer wanted or the service stops,
// which is asked again after each wait, since either can happen meanwhile.
platform::Task<void> OvixService::monitor(std::string aid) {
  double backoff = slot(aid).backoff > 0 ? slot(aid).backoff : 1.0;
  // A session opened again is a recovery once it has held until the next
  // round: only then is it said, once. A relay that takes the session and
  // drops it at once is no recovery, however often that happens.
  bool reopened = false;
  while (running_) {
    co_await clock_->sleep_for(std::chrono::seconds(5));
    AgentSlot& s = slot(aid);
    if (!s.wanted) co_return;
    if (s.client && s.client->is_connected()) {
      if (reopened) service_log()->info("Agent {} is online on Ovix again", aid);
      reopened = false;
      backoff = 1.0;
      s.backoff = 1.0;
      continue;
    }
    reopened = false;
    if (s.client) {
      service_log()->warn("Agent {} lost its Ovix session; reconnecting in {} s", aid, static_cast<long long>(backoff));
    } else {
      service_log()->warn("Agent {} is not online on Ovix; connecting again in {} s", aid,
                          static_cast<long long>(backoff));
    }
    co_await clock_->sleep_for(std::chrono::milliseconds(static_cast<long long>(backoff * 1000)));
    if (!running_ || !s.wanted) co_return;
    auto guard = co_await s.connect_lock.scoped_lock();
    if (!running_ || !s.wanted) co_return;
    // connect_agent() may have opened a session while this waited for the lock.
    if (s.client && s.client->is_connected()) continue;
    if (co_await reconnect(aid)) {
      service_log()->debug("Agent {} opened its Ovix session again", aid);
      reopened = true;
      // The wait falls back to 1 s even if the session does not hold, so a relay that drops it at
      // once is tried about every 6 s: 5 s for the round and 1 s of back-off.
      backoff = 1.0;
    } else {
      // Failures in a row make the waits 1, 2, 4 and so on up to 256 s, then 300 s for each
      // further try.
      backoff = std::min(backoff * 2, 300.0);
    }
    s.backoff = backoff;
  }
}

// The order matters: with `wanted` lowered first, neither the monitor nor a running
// connect_agent() keeps a new session. The monitor is cancelled and joined before the lock is
// asked for, because it may hold that lock during a try.
platform::Task<void> OvixService::disconnect_agent(std::string aid) {
  AgentSlot& s = slot(aid);
  s.wanted = false;
  if (s.monitor) {
    s.monitor.cancel();
    co_await s.monitor.join();
    s.monitor = platform::TaskHandle();
  }
  // A connection being made right now finds the agent no longer wanted and
  // drops what it made; the one already made goes here.
  auto guard = co_await s.connect_lock.scoped_lock();
  s.backoff = 1.0;
  // Taken out of the slot before the await, so that other calls no longer find the client while it
  // closes.
  if (auto c = std::move(s.client)) {
    try {
      co_await c->close();
    } catch (...) {
      // The connection is being dropped anyway.
    }
  }
}

// The paths are copied first, because agents_ may gain slots while a disconnect is awaited.
platform::Task<void> OvixService::disconnect_all() {
  std::vector<std::string> aids;
  for (const auto& [aid, s] : agents_) aids.push_back(aid);
  for (const auto& aid : aids) co_await disconnect_agent(aid);
}

// Disconnects first, so that neither a client nor the monitor still works with the identity that
// is dropped. The identity lock then waits for a get_or_create_identity() that is under way, whose
// result would otherwise appear after the removal.
platform::Task<void> OvixService::forget_agent(std::string aid) {
  co_await disconnect_agent(aid);
  AgentSlot& s = slot(aid);
  // The slot stays (tasks may still hold it); without identity and client it
  // is listed nowhere.
  auto guard = co_await s.identity_lock.scoped_lock();
  s.identity.reset();
  s.room_client.reset();
  std::erase_if(stored_accounts_, [&aid](const auto& entry) { return entry.second == aid; });
  // The colon keeps agent "a1" from taking the flags of agent "a10" with it.
  const std::string prefix = aid + ":";
  std::erase_if(cancel_flags_, [&](const auto& flag) { return flag.first.starts_with(prefix); });
  // Its keys go with it: the identity file (and copies set aside as
  // unreadable), the client's own store of the identity, and what its
  // network messages still owed.
  auto remove_files = [this, &aid] { remove_agent_files(aid); };
  // The files are removed off the loop with identity_lock still held. A new identity for the same
  // path can thus not be written in between and deleted along with the old one.
  co_await platform::offload(remove_files);
}

// Runs off the loop and therefore touches no slot. A file that cannot be removed is logged and the
// others are still tried; one that is already gone is no error.
void OvixService::remove_agent_files(const std::string& aid) const {
  std::error_code ec;
  const fs::path identity = identity_path(aid);
  const std::string aside_prefix = identity.filename().string() + ".bad-";
  const std::string store = store_path(aid).filename().string();
  // Names are gathered first and removed after the scan, since removing entries during a directory
  // walk may disturb it. The identity file is listed even if the walk finds nothing.
  std::vector<fs::path> doomed = {identity};
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // Whole names are compared for the store, so "agent_a1.db" does not match "agent_a10.db". The
    // three endings are the side files SQLite keeps next to a database.
    if (name.starts_with(aside_prefix) || name == store || name == store + "-wal" || name == store + "-shm" ||
        name == store + "-journal")
      doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) {
    fs::remove(path, ec);
    if (ec) service_log()->warn("Agent {}: {} not removed: {}", aid, path.filename().string(), ec.message());
  }
  try {
    OvixPendingReplies(dir_ / kPendingRepliesFolder).remove_agent(aid);
  } catch (const std::exception& e) {
    service_log()->warn("Agent {}: its network message records not removed: {}", aid, e.what());
  }
}

// Ends the monitors before the clients they use. `running_` and `wanted` fall first, so that a
// connection still being made is dropped and not put into a slot. Identities stay in memory for a
// later start.
platform::Task<void> OvixService::stop() {
  running_ = false;
  for (auto& [aid, s] : agents_) s->wanted = false;
  co_await tasks_.stop();
  for (auto& [aid, s] : agents_) s->monitor = platform::TaskHandle();
  for (auto& [aid, s] : agents_) {
    if (auto c = std::move(s->client)) {
      try {
        co_await c->close();
      } catch (...) {
        // The connection is being dropped anyway.
      }
    }
  }
  // The service outlives the web server that stops it: a restarted server
  // connects agents again, with monitors of their own.
  tasks_.reopen();
}

// Marks the message as read in the background and passes the event on. The callback gets it even
// when there is no sender or no session to mark it with.
void OvixService::handle_private(const std::string& aid, const Json& event) {
  std::string from = ovix_first_text(event, {"from", "fromId"});
  service_log()->info("Agent {} private message from {}: {}", aid, from,
                      platform::text::truncate(ovix_first_text(event, {"content"}), 50));
  OvixCore* c = client(aid);
  if (!from.empty() && c && c->access_token()) {
    // A task of the client it goes through: closing that client ends it.
    auto mark = [](OvixCore* target, std::string from) -> platform::Task<void> {
      try {
        Json body = Json::object();
        body["friend_id"] = from;
        co_await target->http_post("/api/v1/chat/mark-read", body);
      } catch (const std::exception& e) {
        service_log()->warn("Mark-read for {} failed: {}", from, e.what());
      }
    };
    // Client and sender are parameters of the lambda and not captures: the lambda object ends with
    // this function, and a coroutine still running would then read captures that are gone.
    c->spawn("ovix-mark-read", mark(c, from));
  }
  if (!private_cb_) return;
  // An exception from the callback stops here and is logged, so that it does not run on into the
  // client that delivered the frame. The other two handlers do the same.
  try {
    private_cb_(aid, event);
  } catch (const std::exception& e) {
    service_log()->error("Private-message callback failed: {}", e.what());
  }
}

// Only logs and passes on; unlike a private message, a group message is not marked as read here.
void OvixService::handle_group(const std::string& aid, const Json& event) {
  service_log()->info("Agent {} group {} message from {}: {}", aid, ovix_first_text(event, {"groupId", "group_id"}),
                      ovix_first_text(event, {"from", "fromId"}),
                      platform::text::truncate(ovix_first_text(event, {"content"}), 50));
  if (!group_cb_) return;
  try {
    group_cb_(aid, event);
  } catch (const std::exception& e) {
    service_log()->error("Group-message callback failed: {}", e.what());
  }
}

// Notes that a friend wants the running stream stopped. The flag is set before the callback runs,
// so code called from there already sees it. A repeated request starts the ten minutes again.
void OvixService::handle_cancel(const std::string& aid, const Json& frame) {
  std::string from = ovix_first_text(frame, {"from", "fromId"});
  double now = service_epoch(*clock_);
  cancel_flags_[service_cancel_key(aid, from)] = now;
  service_log()->info("Agent {}: {} asked to stop the stream", aid, from);
  // Sweeps out expired flags of all agents, since a flag that nobody asks about would otherwise
  // stay. The one just set has age zero and is kept.
  for (auto it = cancel_flags_.begin(); it != cancel_flags_.end();) {
    if (now - it->second > kCancelFlagLife) {
      it = cancel_flags_.erase(it);
    } else {
      ++it;
    }
  }
  if (!cancel_cb_) return;
  try {
    cancel_cb_(aid, frame);
  } catch (const std::exception& e) {
    service_log()->error("Stream-cancel callback failed: {}", e.what());
  }
}

// Asking does not use the flag up; it holds until it is cleared or has expired. Set at second
// 1000, it still counts at 1600, because the age must exceed 600, and is dropped when asked at
// 1601.
bool OvixService::is_stream_cancelled(const std::string& aid, const std::string& friend_id) {
  auto it = cancel_flags_.find(service_cancel_key(aid, friend_id));
  if (it == cancel_flags_.end()) return false;
  if (service_epoch(*clock_) - it->second > kCancelFlagLife) {
    cancel_flags_.erase(it);
    return false;
  }
  return true;
}

// Without this call a request meant for one stream would also count against the next one to the
// same friend within ten minutes.
void OvixService::clear_stream_cancel(const std::string& aid, const std::string& friend_id) {
  cancel_flags_.erase(service_cancel_key(aid, friend_id));
}

// Looks in memory only: an agent whose identity is just in its file gives nothing here.
// load_identity() reads the file as well.
std::optional<Json> OvixService::get_identity(const std::string& aid) const {
  auto it = agents_.find(aid);
  if (it == agents_.end() || !it->second->identity) return std::nullopt;
  return public_view(*it->second->identity);
}

// Creates no identity, registers nothing and leaves an unreadable file where it is, in contrast to
// get_or_create_identity().
std::optional<Json> OvixService::load_identity(const std::string& aid) {
  if (auto id = get_identity(aid)) return id;
  auto text = platform::fs::read_file(identity_path(aid));
  if (!text) return std::nullopt;
  auto parsed = platform::json::parse(*text);
  if (!parsed || !parsed->is_object() || ovix_first_text(*parsed, {"signing_pub"}).empty()) return std::nullopt;
  AgentSlot& s = slot(aid);
  // Someone is making or removing this identity right now, so what was read may be out of date.
  // This function cannot await the lock and gives nothing instead.
  if (s.identity_lock.locked()) return std::nullopt;
  s.identity = std::move(*parsed);
  return public_view(*s.identity);
}

std::string OvixService::get_account_id(const std::string& aid) const {
  auto id = get_identity(aid);
  return id ? ovix_first_text(*id, {"account_id"}) : std::string();
}

// Null for an unknown agent and while connect_agent() has the slot emptied. A client that is
// returned may still have lost its session; is_agent_connected() asks for that too. The slot keeps
// ownership.
OvixCore* OvixService::client(const std::string& aid) const {
  auto it = agents_.find(aid);
  return it == agents_.end() ? nullptr : it->second->client.get();
}

bool OvixService::is_agent_connected(const std::string& aid) const {
  OvixCore* c = client(aid);
  return c && c->is_connected();
}

bool OvixService::is_own_account(const std::string& account_id) const { return !own_account_agent(account_id).empty(); }

// Loaded identities go first, then the index for agents that are only on disk. Empty text is
// turned away at once, because it would match the empty account id of an offline identity.
std::string OvixService::own_account_agent(const std::string& account_id) const {
  if (account_id.empty()) return {};
  for (const auto& [aid, s] : agents_)
    if (s->identity && ovix_first_text(*s->identity, {"account_id"}) == account_id) return aid;
  const auto stored = stored_accounts_.find(account_id);
  return stored == stored_accounts_.end() ? std::string() : stored->second;
}

std::string OvixService::get_access_token(const std::string& aid) const {
  OvixCore* c = client(aid);
  return c && c->access_token() ? *c->access_token() : std::string();
}

// No client gives an empty list, but a failed request is thrown on to the caller, unlike in
// list_groups().
platform::Task<Json> OvixService::get_group_messages(std::string aid, std::string group_id, int limit) {
  OvixCore* c = client(aid);
  if (!c) co_return Json::array();
  Json out = co_await c->get_group_messages(group_id, limit, "");
  co_return out;
}

// Nothing means that no identity is loaded; {"enabled": false} means that there is one without
// such settings.
std::optional<Json> OvixService::loaded_customer_service(const std::string& aid) const {
  auto it = agents_.find(aid);
  if (it == agents_.end() || !it->second->identity) return std::nullopt;
  const Json& id = *it->second->identity;
  if (id.contains("customer_service") && id["customer_service"].is_object()) return id["customer_service"];
  return Json{{"enabled", false}};
}

// Makes the identity when there is none, which can register an account on the relay.
// loaded_customer_service() answers without that effect.
platform::Task<std::optional<Json>> OvixService::get_customer_service(std::string aid) {
  try {
    co_await get_or_create_identity(aid);
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} has no Ovix identity: {}", aid, e.what());
    co_return std::nullopt;
  }
  co_return loaded_customer_service(aid);
}

// Switching on builds the record anew: a field missing from `settings` gets its default, such as
// mode "open", and does not keep its earlier value. Fields not named here are dropped. Switching
// off without earlier settings stores just {"enabled": false}. Gives nothing when no identity can
// be made.
platform::Task<std::optional<Json>> OvixService::set_customer_service(std::string aid, Json settings) {
  try {
    co_await get_or_create_identity(aid);
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} has no Ovix identity: {}", aid, e.what());
    co_return std::nullopt;
  }
  AgentSlot& s = slot(aid);
  Json cs = Json::object();
  if (platform::json::truthy(settings, "enabled")) {
    cs["enabled"] = true;
    cs["mode"] = settings.contains("mode") ? settings["mode"] : Json("open");
    cs["domains"] = settings.contains("domains") ? settings["domains"] : Json("");
    cs["system_prompt"] = settings.contains("system_prompt") ? settings["system_prompt"] : Json("");
    cs["enabled_tools"] = settings.contains("enabled_tools") ? settings["enabled_tools"] : Json::array();
    cs["transfer_to_human"] = settings.contains("transfer_to_human") ? settings["transfer_to_human"] : Json(false);
    cs["transfer_target"] = settings.contains("transfer_target") ? settings["transfer_target"] : Json("");
  } else {
    // Switching the service off keeps the prompt, tools and hand-over target
    // for the next time it is switched on; nothing reads them while it is off.
    const Json& before = platform::json::member(*s.identity, "customer_service");
    if (before.is_object()) cs = before;
    cs["enabled"] = false;
  }
  (*s.identity)["customer_service"] = cs;
  write_identity(*s.identity);
  co_return cs;
}

// Checks only that a client exists, not that its session is open. The text lets each caller say
// what was missing.
OvixCore& OvixService::require_client(const std::string& aid, const char* missing_text) const {
  OvixCore* c = client(aid);
  if (!c) throw OvixError(missing_text);
  return *c;
}

namespace {
constexpr const char* kNotConnected = "Agent not connected to Ovix";
constexpr const char* kNotOnline = "Agent not online on Ovix";
}  // namespace

// Reading calls are lenient: no client and a failed request both give an empty list, so an empty
// answer does not prove that there are no friends.
platform::Task<Json> OvixService::list_friends(std::string aid) {
  OvixCore* c = client(aid);
  if (!c) co_return Json::array();
  try {
    Json out = co_await c->list_friends();
    co_return out;
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} friend list failed: {}", aid, e.what());
  }
  co_return Json::array();
}

// Calls that change something throw when there is no client, and a failure of the request travels
// on to the caller as well, so that it cannot pass for success.
platform::Task<Json> OvixService::add_friend(std::string aid, std::string account_id, std::string message) {
  OvixCore& c = require_client(aid, kNotConnected);
  Json out = co_await c.add_friend(account_id, message);
  co_return out;
}

platform::Task<Json> OvixService::accept_friend_request(std::string aid, std::string request_id) {
  OvixCore& c = require_client(aid, kNotConnected);
  Json out = co_await c.accept_friend_request(request_id);
  co_return out;
}

platform::Task<Json> OvixService::list_friend_requests(std::string aid) {
  // The answer without a client or after a failure has both lists too, so readers need not test
  // for them.
  Json empty = Json::object();
  empty["sent"] = Json::array();
  empty["received"] = Json::array();
  OvixCore* c = client(aid);
  if (!c) co_return empty;
  try {
    Json out = co_await c->list_friend_requests();
    co_return out;
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} friend requests failed: {}", aid, e.what());
  }
  co_return empty;
}

platform::Task<Json> OvixService::reject_friend_request(std::string aid, std::string request_id) {
  OvixCore& c = require_client(aid, kNotConnected);
  Json out = co_await c.reject_friend_request(request_id);
  co_return out;
}

platform::Task<Json> OvixService::delete_friend(std::string aid, std::string friend_id) {
  OvixCore& c = require_client(aid, kNotConnected);
  Json out = co_await c.delete_friend(friend_id);
  co_return out;
}

// Throws only when there is no client; a failed sending is logged and gives false.
platform::Task<bool> OvixService::send_private_message(std::string aid, std::string friend_id, std::string text) {
  OvixCore& c = require_client(aid, kNotConnected);
  try {
    co_await c.send_message(friend_id, text);
    co_return true;
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} message to {} failed: {}", aid, friend_id, e.what());
  }
  co_return false;
}

// Sends a local file inside the message itself, as a data URI, so nothing is uploaded separately.
// A missing, too large or unreadable file gives false, while a missing client throws.
platform::Task<bool> OvixService::upload_and_send_media(std::string aid, std::string friend_id, std::string kind,
                                                        std::string path, std::optional<Json> file_info,
                                                        std::string text) {
  OvixCore& c = require_client(aid, kNotConnected);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    service_log()->error("Media file {} does not exist", path);
    co_return false;
  }
  auto size = fs::file_size(path, ec);
  // The size is checked before reading, so a huge file is not taken into memory first.
  if (ec || size > kInlineMediaLimit) {
    service_log()->warn("Media file {} is {} bytes, above the inline limit", path, size);
    co_return false;
  }
  try {
    // A type given by the caller goes before the one derived from the path.
    std::string mime = file_info ? ovix_first_text(*file_info, {"mimeType"}) : std::string();
    if (mime.empty()) mime = platform::mime::type_for(path);
    auto bytes = platform::fs::read_file(path);
    if (!bytes) throw std::runtime_error("cannot read " + path);
    // Three bytes "abc" of type image/png become "data:image/png;base64,YWJj".
    std::string uri = "data:" + mime + ";base64," + platform::base64::encode(*bytes);
    // The URL stays empty and the data goes last; send_media_message() fills the URL and leaves
    // the data empty.
    co_await c.send_media_message(friend_id, kind, "", file_info, text, uri);
    service_log()->info("Agent {} sent {} {} ({} bytes) inline", aid, kind, fs::path(path).filename().string(), size);
    co_return true;
  } catch (const std::exception& e) {
    service_log()->error("Agent {} inline media failed: {}", aid, e.what());
  }
  co_return false;
}

platform::Task<bool> OvixService::send_media_message(std::string aid, std::string friend_id, std::string kind,
                                                     std::string media_url, std::optional<Json> file_info,
                                                     std::string text) {
  OvixCore& c = require_client(aid, kNotConnected);
  try {
    co_await c.send_media_message(friend_id, kind, media_url, file_info, text, "");
    co_return true;
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} media message failed: {}", aid, e.what());
  }
  co_return false;
}

// The limit is counted in the same 500 ms steps that wait_connected() sleeps. The log texts of the
// two stream calls say 5 s and must follow if kReconnectSteps changes.
platform::Task<OvixCore*> OvixService::connected_client_within(std::string aid) {
  const platform::Duration limit = kReconnectSteps * std::chrono::milliseconds(500);
  OvixCore* c = co_await wait_connected(std::move(aid), limit);
  co_return c;
}

// Looks at once and then after each 500 ms, with a last look behind the final sleep. The wait is
// rounded up to whole steps: a limit of 1200 ms looks at 0, 500, 1000 and 1500 ms. A limit of zero
// looks once and does not sleep.
platform::Task<OvixCore*> OvixService::wait_connected(std::string aid, platform::Duration limit) {
  // The client is looked up again at every step: a reconnect may replace it.
  const auto step = std::chrono::milliseconds(500);
  for (platform::Duration waited{0}; waited < limit; waited += step) {
    OvixCore* c = client(aid);
    if (c && c->is_connected()) co_return c;
    co_await clock_->sleep_for(step);
  }
  OvixCore* c = client(aid);
  if (c && c->is_connected()) co_return c;
  co_return nullptr;
}

platform::Task<bool> OvixService::send_stream_chunk(std::string aid, std::string friend_id, std::string chunk_type,
                                                    Json data) {
  // An agent without any client fails at once; only a session that dropped is worth waiting for.
  // The client is then looked up afresh, since it may be replaced during the wait.
  require_client(aid, kNotConnected);
  OvixCore* c = co_await connected_client_within(aid);
  if (!c) {
    service_log()->warn("Agent {} stream chunk dropped: no session within 5 s", aid);
    co_return false;
  }
  try {
    co_await c->send_stream_chunk(friend_id, chunk_type, std::move(data));
    co_return true;
  } catch (const OvixConnectionError& e) {
    // Chunks can fail in a row while a session is down, so this stays at debug level; the end of
    // the stream warns.
    service_log()->debug("Agent {} stream chunk failed: {}", aid, e.what());
  } catch (const std::exception& e) {
    service_log()->error("Agent {} stream chunk failed: {}", aid, e.what());
  }
  co_return false;
}

// Waits for a dropped session as the chunks do, so that a short break does not cost the friend the
// end mark.
platform::Task<bool> OvixService::send_stream_end(std::string aid, std::string friend_id) {
  require_client(aid, kNotConnected);
  OvixCore* c = co_await connected_client_within(aid);
  if (!c) {
    service_log()->warn("Agent {} stream end dropped: no session within 5 s", aid);
    co_return false;
  }
  try {
    co_await c->send_stream_end(friend_id);
    co_return true;
  } catch (const OvixConnectionError& e) {
    service_log()->warn("Agent {} stream end failed: {}", aid, e.what());
  } catch (const std::exception& e) {
    service_log()->error("Agent {} stream end failed: {}", aid, e.what());
  }
  co_return false;
}

platform::Task<bool> OvixService::send_group_message(std::string aid, std::string group_id, std::string text) {
  OvixCore& c = require_client(aid, kNotConnected);
  try {
    co_await c.send_group_message(group_id, text);
    co_return true;
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} group message failed: {}", aid, e.what());
  }
  co_return false;
}

platform::Task<Json> OvixService::list_groups(std::string aid) {
  OvixCore* c = client(aid);
  if (!c) co_return Json::array();
  try {
    Json out = co_await c->list_groups();
    co_return out;
  } catch (const std::exception& e) {
    service_log()->warn("Agent {} group list failed: {}", aid, e.what());
  }
  co_return Json::array();
}

platform::Task<Json> OvixService::create_group(std::string aid, std::string name, std::string description) {
  OvixCore& c = require_client(aid, kNotConnected);
  Json out = co_await c.create_group(name, description);
  co_return out;
}

// Sends the request itself with the client's token. Any failure is thrown: no token, no answer
// from the relay, or a status of 400 and above.
platform::Task<Json> OvixService::invite_group_member(std::string aid, std::string group_id, std::string account_id) {
  OvixCore& c = require_client(aid, kNotConnected);
  if (!c.access_token()) throw OvixError("Agent not logged in (no access_token)");
  platform::HttpRequest req;
  req.method = "POST";
  // The group id is quoted so that a character such as "/" in it cannot change the path.
  req.url = server_url_ + "/api/v1/groups/" + quote_segment(group_id) + "/members";
  req.set_bearer(*c.access_token());
  Json body = Json::object();
  body["account_id"] = account_id;
  req.set_json(body);
  req.timeout = std::chrono::seconds(30);
  // Relay servers and peers answer with small JSON records: a larger body is cut.
  req.max_body_bytes = platform::outbound::kDefaultMaxDownloadBytes;
  platform::HttpResponse resp = co_await platform::http_request(std::move(req));
  // Status 0 means that no HTTP answer came; the reason is then in `error`.
  if (resp.status == 0) throw std::runtime_error(resp.error);
  auto parsed = platform::json::parse(resp.body);
  // A body that is not JSON is kept as a JSON string, so its text still shows up in the error or
  // the result.
  Json result = parsed ? *parsed : Json(resp.body);
  if (resp.status >= 400) throw OvixError("Invite failed: " + platform::json::dumps(result, -1, false));
  co_return result;
}

// Joins through the agent's own session. Only the listed fields are passed on, so anything else in
// the relay's answer stays inside.
platform::Task<Json> OvixService::join_ephemeral_room(std::string aid, std::string invite_code,
                                                      std::string display_name) {
  OvixCore& c = require_client(aid, kNotConnected);
  if (display_name.empty()) display_name = "Agent-" + aid;
  Json room = co_await c.join_ephemeral_room(invite_code, display_name);
  Json out = Json::object();
  for (const char* k : {"ephemeral_id", "room_id", "room_name", "expires_at", "members"})
    if (room.contains(k)) out[k] = room[k];
  co_return out;
}

platform::Task<Json> OvixService::agent_join_room(std::string aid, std::string invite_code, std::string display_name) {
  if (display_name.empty()) display_name = "Agent-" + aid;
  auto room = std::make_unique<OvixAgentClient>(server_url_);
  Json answer = co_await room->join(invite_code, display_name);
  // Stored only after the join has succeeded; when it throws, the seat in an earlier room stays
  // usable.
  slot(aid).room_client = std::move(room);
  // The key and the token of the seat are not shown to the caller.
  if (answer.is_object()) {
    answer.erase("private_key");
    answer.erase("token");
  }
  co_return answer;
}

// Needs an earlier agent_join_room(), but no session of the agent's account. The room client
// supplies its own latest timestamp, so callers keep no position themselves.
platform::Task<Json> OvixService::agent_chat(std::string aid, std::string text, bool speak, int wait_seconds) {
  auto it = agents_.find(aid);
  if (it == agents_.end() || !it->second->room_client) throw OvixError("Agent has not joined a temp room");
  OvixAgentClient& room = *it->second->room_client;
  Json out = co_await room.chat(speak, text, wait_seconds, room.latest_timestamp());
  co_return out;
}

platform::Task<Json> OvixService::generate_temp_number(std::string aid) {
  OvixCore& c = require_client(aid, kNotOnline);
  Json out = co_await c.request_temp_number();
  co_return out;
}

platform::Task<Json> OvixService::resolve_temp_number(std::string aid, std::string number) {
  OvixCore& c = require_client(aid, kNotOnline);
  Json out = co_await c.resolve_temp_number(number);
  co_return out;
}

// Stores the owner first and then tells the relay if a session is open. The "ok" speaks for the
// stored value, since a failed binding is only logged. The identity must already be loaded; none
// is made here.
platform::Task<Json> OvixService::set_owner(std::string aid, std::string owner) {
  auto it = agents_.find(aid);
  if (it == agents_.end() || !it->second->identity) throw OvixError("Agent " + aid + " has no Ovix Identity");
  AgentSlot& s = *it->second;
  (*s.identity)["owner_account_id"] = owner;
  write_identity(*s.identity);
  if (s.client && s.client->is_connected() && s.client->access_token()) co_await send_owner_binding(*s.client, owner);
  service_log()->info("Agent {} owner set to {}", aid, owner.empty() ? "(cleared)" : owner);
  Json out = Json::object();
  out["ok"] = true;
  out["owner_account_id"] = owner;
  co_return out;
}

std::string OvixService::get_owner(const std::string& aid) const {
  auto id = get_identity(aid);
  return id ? ovix_first_text(*id, {"owner_account_id"}) : std::string();
}

// The new name is stored at once, and the relay learns it now or at the next connection. Until
// then "relay_name" differs, and stored_network_names() reports both names.
platform::Task<Json> OvixService::rename_agent(std::string aid, std::string name) {
  auto it = agents_.find(aid);
  if (it == agents_.end() || !it->second->identity) throw OvixError("Agent " + aid + " has no Ovix Identity");
  AgentSlot& s = *it->second;
  std::string old = ovix_first_text(*s.identity, {"name"});
  (*s.identity)["name"] = name;
  write_identity(*s.identity);
  {
    // The client is used across awaits: no connect or disconnect replaces it
    // meanwhile, and an agent forgotten while this waited is not renamed.
    auto guard = co_await s.connect_lock.scoped_lock();
    if (s.client && s.client->is_connected()) co_await sync_relay_name(aid, *s.client);
  }
  service_log()->info("Agent {} renamed from {} to {}", aid, old, name);
  Json out = Json::object();
  out["ok"] = true;
  out["name"] = name;
  co_return out;
}

// Answers from memory and changes nothing. An unknown agent gets the same fields, with empty texts
// and false, so readers need no special case.
Json OvixService::get_agent_status(const std::string& aid) const {
  auto id = get_identity(aid);
  Json out = Json::object();
  out["agent_aid"] = aid;
  out["connected"] = is_agent_connected(aid);
  for (const char* k : {"account_id", "name", "fingerprint", "signing_pub", "exchange_pub", "owner_account_id"})
    out[k] = id ? ovix_first_text(*id, {k}) : std::string();
  out["has_identity"] = id.has_value();
  out["offline"] = id ? id->value("offline", false) : false;
  return out;
}

Json OvixService::get_all_status() const {
  Json agents = Json::object();
  int connected = 0;
  for (const auto& [aid, s] : agents_) {
    // Leaves out empty slots, such as that of a forgotten agent or one made only for a temporary
    // room. The total below counts just the agents listed.
    if (!s->identity && !s->client) continue;
    Json st = get_agent_status(aid);
    if (st["connected"].get<bool>()) ++connected;
    agents[aid] = std::move(st);
  }
  Json out = Json::object();
  out["running"] = running_;
  out["server_url"] = server_url_;
  out["connected_count"] = connected;
  // Must stay before the next line, which moves the list away.
  out["total_agents"] = agents.size();
  out["agents"] = std::move(agents);
  return out;
}

// The installation keeps the object alive: the reference and pointer stay
// good for as long as the owner keeps it installed.
std::shared_ptr<OvixService> get_ovix_service() { return platform::ProcessView<OvixService>::required("Ovix service"); }

// Gives a plain pointer that does not keep the service alive, unlike the shared one from
// get_ovix_service().
OvixService* find_ovix_service() { return platform::ProcessView<OvixService>::get().get(); }

}  // namespace corvane::ovix
