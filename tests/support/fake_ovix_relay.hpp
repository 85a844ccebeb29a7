#pragma once
// A small Ovix relay server on 127.0.0.1 for tests: accounts registered by
// public key, challenge login with real Ed25519 signature checks, tokens with
// refresh, friends, groups, temporary rooms, uploads, and one WebSocket at
// "/ws" that relays private, group and stream frames between online clients
// and re-delivers private messages not yet marked read. A temporary room's
// guest session posts and reads only in its room: its frames for any other
// group are answered with an error frame and go nowhere.
//
// It runs on its own thread with its own io_context. Public methods are safe
// from the test thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_fwd.hpp"

namespace corvane::test {

class FakeOvixRelay {
 public:
  FakeOvixRelay();
  ~FakeOvixRelay();
  FakeOvixRelay(const FakeOvixRelay&) = delete;
  FakeOvixRelay& operator=(const FakeOvixRelay&) = delete;

  // Listens on `port` (0: any free one). A relay started late on a port the
  // program was given beforehand is a relay that was down until now.
  void start(std::uint16_t port = 0);
  void stop();
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Registration answers carry tokens (no challenge login needed).
  void set_register_gives_tokens(bool on);
  // Off: group history requests go unanswered, as from a stalled server.
  void set_answer_history(bool on);
  // Every access token issued so far answers 401 from now on.
  void expire_access_tokens();
  // On: every online frame is refused with an error the client cannot
  // mend (as a relay that does not take the agent channel).
  void set_refuse_online(bool on);
  // On: every online frame is refused and its WebSocket closed at once (a
  // relay that takes the connection, then turns the agent away).
  void set_refuse_and_close(bool on);
  // On: challenges and logins answer 503, as a relay that is briefly unwell;
  // open sessions and the rest of the API go on.
  void set_refuse_logins(bool on);
  // Every refresh token issued so far is refused from now on.
  void revoke_refresh_tokens();
  // Creates a temporary room with this invite code; returns its room id.
  std::string create_room(const std::string& invite_code, const std::string& name);
  // Sends a frame to an online account (or room member) as the server would.
  void push_frame(const std::string& account_id, const Json& frame);
  // Drops every WebSocket of an account (as a network failure would).
  void drop_connections(const std::string& account_id);

  std::size_t refresh_count() const;
  std::size_t challenge_count() const;
  std::size_t login_count() const;
  // Frames the server received over WebSockets, in order.
  std::vector<Json> received_frames() const;
  // Accounts with an open, authenticated WebSocket.
  std::vector<std::string> online_accounts() const;
  // The name an account holds (registered, or changed by the account
  // itself); empty for an unknown account.
  std::string account_name(const std::string& account_id) const;
  // Requests seen, as "METHOD path".
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::test
