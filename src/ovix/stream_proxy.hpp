#pragma once
// OvixStreamProxy: the response stream of an agent turn whose reply goes to an
// Ovix friend. It reads the chat event frames the turn writes (cut anywhere,
// several per write) and sends the friend text in small batches, thinking,
// tool calls and results, tool hints and files, never the hand-over marker
// (also when it arrives split over several pieces). Once the friend presses
// stop it forwards nothing more.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/frame_sink.hpp"
#include "chat/turn_reply.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::ovix {

class OvixService;

inline constexpr const char* kTransferMarker = "__CS_TRANSFER_TO_HUMAN__";

// The text with every hand-over marker removed.
std::string strip_transfer_marker(const std::string& text);
// The "text" hint sent when a tool starts.
std::string ovix_tool_hint(const std::string& tool_name);

struct OvixStreamDelivery;

class OvixStreamProxy final : public agents::FrameSink {
 public:
  using Accumulated = std::shared_ptr<std::vector<std::string>>;

  // `delivery`, when given, learns at once that the reply is being kept
  // (OvixStreamDelivery::kept) and which files it kept.
  OvixStreamProxy(OvixService& service, std::string aid, std::string friend_id, Accumulated accumulated,
                  std::function<std::string()> public_base_url = nullptr, OvixStreamDelivery* delivery = nullptr);

  platform::Task<void> write(std::string bytes) override;
  // Handles a last unterminated frame and flushes the text.
  platform::Task<void> write_eof();
  // Leaves final mode: flushes the text (nothing held back) and sends the final parts.
  platform::Task<void> finish();

  // True once the friend's stop was seen.
  bool check_cancelled();
  // True once the agent's session was found lost during the reply: from then
  // on nothing of it is sent (no chunk waits for the session to come back),
  // and the reply is owed whole once the session is back.
  bool keeping();
  int send_errors() const { return send_errors_; }
  // Some of the reply's text never reached the relay (a chunk that could not
  // be sent and was not sent again later, or the reply is kept). Tool hints
  // and calls do not count.
  bool text_lost() const { return kept_ || text_lost_ || !retry_.empty(); }

 private:
  platform::Task<void> handle_event(Json event);
  platform::Task<void> flush(bool at_end);
  platform::Task<void> maybe_flush();
  // `essential`: the reply's own text, whose loss means the friend lacks part of the reply.
  platform::Task<void> send_single(std::string type, Json data, bool essential = false);
  platform::Task<void> send_tool_call(const std::string& name, Json id);
  platform::Task<void> send_tool_result(const Json& data);
  platform::Task<void> send_final_parts();
  platform::Task<void> send_file(Json file);
  platform::Task<void> handle_frames(std::string frame_text);

  OvixService& service_;
  std::string aid_;
  std::string friend_;
  Accumulated accumulated_;
  std::function<std::string()> public_base_url_;
  std::vector<std::string> text_buffer_;
  std::size_t buffered_chars_ = 0;
  std::string retry_;
  std::string held_;  // tail that may be the start of the marker
  bool flushed_once_ = false;
  platform::Clock::SteadyTime last_flush_{};
  int send_errors_ = 0;
  bool text_lost_ = false;
  std::string frames_;
  bool cancelled_ = false;
  bool final_mode_ = false;
  std::vector<std::string> final_parts_;
  std::string last_tool_hint_;
  OvixStreamDelivery* delivery_ = nullptr;
  bool kept_ = false;
};

// What of a streamed reply reached the relay.
struct OvixStreamDelivery {
  bool text_lost = false;  // part of the reply's text was never sent
  bool end_sent = false;   // the stream end was sent
  bool stopped = false;    // the friend stopped the reply
  // The agent's session was lost during the reply: nothing more of it was
  // sent, and it is owed whole, with `files` (the files it made, as their
  // events), once the session is back. Set as soon as the loss is seen.
  bool kept = false;
  Json files = Json::array();
};

// Sends a file a turn made (its `v2_file` event's data) to the friend: inline
// from its stored place when it has one, else by its address (made absolute
// with `public_base_url`). False when it did not go; failures are logged.
platform::Task<bool> ovix_send_file(OvixService& service, std::string aid, std::string friend_id, Json file,
                                    std::function<std::string()> public_base_url);

// Runs one streamed agent turn into a proxy for (aid, friend) and ends the
// friend's stream: the remaining text, "\n*[Stopped]*" when the friend
// stopped it, and one stream end, also when the turn fails (a cancelled turn
// was ended by whoever cancelled it). A reply kept because the session was
// lost sends nothing more and owes its end. Gives the turn's reply, or the
// text streamed so far for a stopped reply; `delivery`, when given, learns
// what of it was sent, `kept` as soon as it is seen.
using OvixStreamTurn = std::function<platform::Task<chat::TurnReply>(agents::FrameSink& sink)>;
platform::Task<chat::TurnReply> ovix_stream_model_chain(OvixService& service, std::string aid, std::string friend_id,
                                                        OvixStreamTurn turn,
                                                        std::function<std::string()> public_base_url,
                                                        OvixStreamDelivery* delivery = nullptr);

}  // namespace corvane::ovix
