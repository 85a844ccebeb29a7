/*
 * Passes the pieces of one streamed model call on as they arrive while adding them up into a
 * complete reply. The caller feeds pieces in order; feed sends each to the handler of its kind,
 * which updates the gathered state and then awaits a callback or writes a frame. After the stream,
 * finish closes an open reasoning and result builds the reply from the gathered state, while a
 * failed call goes through cancel_early_starts instead. Frames pass through write, which does
 * nothing without a sink.
 */
#include "agents/streamed_model_turn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agents/frame_sink.hpp"
#include "platform/logger.hpp"
#include "llm/dialects.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::agents {

std::string chat_event_frame(const Json& event) {
  return "data: " + platform::json::dumps(event, -1, false) + "\n\n";
}

StreamTurn::StreamTurn(FrameSink* sink, DeltaCallback text_callback, DeltaCallback reasoning_callback,
                       bool early_tool_frames)
    : sink_(sink),
      text_callback_(std::move(text_callback)),
      reasoning_callback_(std::move(reasoning_callback)),
      early_tool_frames_(early_tool_frames) {}

platform::Task<void> StreamTurn::write(const Json& frame) {
  if (!sink_) co_return;
  try {
    co_await sink_->write(chat_event_frame(frame));
  } catch (const boost::system::system_error& e) {
    // A stop of the turn must still end it; any other failure only means the
    // browser went away.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
    // The client is gone; the turn goes on and its reply is stored.
  }
}

platform::Task<void> StreamTurn::end_reasoning_if_due() {
  if (full_reasoning_.empty() || reasoning_ended_) co_return;
  // Set before the await, so the end is sent at most once even when the write fails.
  reasoning_ended_ = true;
  // Frames are built before the co_await: g++ 12 miscompiles braced JSON
  // literals inside an await expression.
  Json frame = Json::object();
  frame["type"] = "reasoning_end";
  co_await write(frame);
}

platform::Task<void> StreamTurn::on_text(const std::string& piece) {
  // The text is gathered before anything is awaited, so a throwing callback or a closed stream
  // does not lose the piece. Any open reasoning is then ended ahead of the text.
  full_text_ += piece;
  co_await end_reasoning_if_due();
  if (text_callback_) {
    co_await text_callback_(full_text_, piece);
  } else {
    Json frame = Json::object();
    frame["type"] = "text_delta";
    frame["content"] = piece;
    co_await write(frame);
  }
}

platform::Task<void> StreamTurn::on_reasoning(const std::string& piece) {
  full_reasoning_ += piece;
  if (reasoning_callback_) {
    co_await reasoning_callback_(full_reasoning_, piece);
  } else {
    Json frame = Json::object();
    frame["type"] = "reasoning_delta";
    frame["content"] = piece;
    co_await write(frame);
  }
}

platform::Task<void> StreamTurn::on_tool_piece(int index, const std::string& id, const std::string& name,
                                               const std::string& arguments) {
  // The first piece of an index creates its entry. The reference stays good across the awaits
  // below because inserting into a std::map does not move its other elements.
  ToolAcc& acc = tools_[index];
  if (!id.empty()) acc.id = id;
  if (!name.empty()) {
    acc.name = name;
    // The insert succeeds once per index, so a name repeated in later pieces announces no second
    // start.
    if (started_.insert(index).second) {
      co_await end_reasoning_if_due();
      if (early_tool_frames_) {
        // Without an id from the model one is made up from index and name: index 2 and name
        // "search" give "tc_early_2_search".
        std::string early_id = acc.id.empty() ? "tc_early_" + std::to_string(index) + "_" + name : acc.id;
        Json frame = Json::object();
        frame["type"] = "v2_tool_start";
        frame["id"] = early_id;
        frame["tool_name"] = name;
        frame["params"] = Json::object();
        frame["_early"] = true;
        // Remembered before the write, so that cancel_early_starts can end this start under the
        // same id.
        early_ids_[index] = early_id;
        co_await write(frame);
      }
    }
  }
  // Arguments come in fragments and are appended, while id and name are replaced: {"a": followed
  // by 1} gives {"a":1}, which is parsed only in result.
  if (!arguments.empty()) acc.arguments += arguments;
}

platform::Task<void> StreamTurn::cancel_early_starts(const std::string& why) {
  std::map<int, std::string> ended;
  // Taking the ids out first leaves the member empty, so a second call writes no end twice.
  ended.swap(early_ids_);
  for (const auto& [index, id] : ended) {
    const std::string name = tools_[index].name;
    const std::string error = "cancelled: " + platform::text::truncate(why, 300);
    Json result = Json::object();
    result["success"] = false;
    result["output"] = "";
    result["error"] = error;
    Json tool = Json::object();
    tool["toolname"] = name;
    Json frame = Json::object();
    frame["type"] = "v2_tool_result";
    frame["id"] = id;
    frame["tool_name"] = name;
    frame["success"] = false;
    frame["cancelled"] = true;
    frame["_early"] = true;
    frame["execution_time"] = 0;
    frame["summary"] = "The call was cancelled: the model's answer broke off before it was complete";
    frame["result"] = std::move(result);
    frame["tool"] = std::move(tool);
    co_await write(frame);
  }
}

platform::Task<void> StreamTurn::feed(const llm::StreamPiece& piece) {
  using Kind = llm::StreamPiece::Kind;
  switch (piece.kind) {
    case Kind::text:
      if (!piece.text.empty()) co_await on_text(piece.text);
      break;
    case Kind::reasoning:
      if (!piece.text.empty()) co_await on_reasoning(piece.text);
      break;
    case Kind::tool_call:
      co_await on_tool_piece(piece.index, piece.id, piece.name, piece.arguments);
      break;
    case Kind::finish:
      on_finish(piece.text);
      break;
    default:
      break;
  }
}

llm::LLMResponse StreamTurn::result(const std::string& model) const {
  llm::LLMResponse r;
  r.success = true;
  // The map is ordered by index, so the calls keep the model's order even if their pieces arrived
  // interleaved.
  for (const auto& [index, acc] : tools_) {
    llm::ToolCallRecord call;
    call.id = acc.id;
    call.name = acc.name;
    bool ok = true;
    // Arguments that do not parse are logged and the call is still kept, with whatever the parser
    // returned.
    call.arguments = llm::parse_tool_arguments(acc.arguments, &ok);
    if (!ok) {
      platform::get_logger("corvane.agent")
          ->warn("streaming tool_call arguments JSON parsing failed: {}", platform::text::truncate(acc.arguments, 200));
    }
    r.tool_calls.push_back(std::move(call));
  }
  r.content = full_text_;
  r.finish_reason = finish_reason_;
  r.model = model;
  r.reasoning = full_reasoning_;
  // Runs last because it needs both the content and the reasoning filled in above.
  llm::take_reasoning_as_text(r);
  return r;
}

}  // namespace corvane::agents
