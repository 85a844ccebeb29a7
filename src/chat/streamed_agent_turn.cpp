#include "chat/streamed_agent_turn.hpp"

#include <cctype>
#include <spdlog/spdlog.h>

#include <boost/system/system_error.hpp>

#include "agents/frame_sink.hpp"
#include "agents/row_origin.hpp"
#include "chat/run_records.hpp"
#include "platform/base64.hpp"
#include "platform/logger.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "data/upload_records.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "chat/attachment_text.hpp"
#include "chat/task_plan.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::chat {

namespace text = platform::text;

namespace {

std::shared_ptr<spdlog::logger> stream_turn_log() { return platform::get_logger("corvane.api"); }

// An event field, flat or inside "data".
std::string event_field(const Json& event, const char* key) {
  std::string v = platform::json::text_of(event, key);
  if (v.empty() && event.is_object() && event.contains("data")) v = platform::json::text_of(event["data"], key);
  return v;
}

// Writes straight to the client; a failure is ignored (not kept for replay).
platform::Task<void> write_direct(agents::FrameSink& sink, const Json& frame) {
  try {
    co_await sink.write(agents::chat_event_frame(frame));
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    stream_turn_log()->debug("Frame not sent to the client: {}", e.what());
  } catch (const std::exception& e) {
    stream_turn_log()->debug("Frame not sent to the client: {}", e.what());
  }
}

// The per-call state the loop's callbacks work on.
struct Turn {
  ChatServices& services;
  agents::FrameSink& sink;
  std::string session_id;
  std::vector<std::string> fragments;
  std::vector<std::pair<std::string, std::string>> reasoning;
  bool stopped = false;  // the loop told of a stop

  // Writes a frame and keeps it for reconnecting clients.
  platform::Task<void> write_sse(const Json& event) {
    std::string bytes = agents::chat_event_frame(event);
    try {
      co_await sink.write(bytes);
    } catch (const boost::system::system_error& e) {
      if (platform::is_operation_aborted(e)) throw;
      stream_turn_log()->debug("Frame write failed for session {}: {}", session_id, e.what());
      co_return;
    } catch (const std::exception& e) {
      stream_turn_log()->debug("Frame write failed for session {}: {}", session_id, e.what());
      co_return;
    }
    if (services.run_records) services.run_records->append_frame(session_id, bytes);
  }

  platform::Task<void> on_text_delta(const std::string&, const std::string& fragment) {
    fragments.push_back(fragment);
    Json frame = {{"type", "text_delta"}, {"content", fragment}};
    co_await write_sse(frame);
  }

  platform::Task<void> on_event(const Json& event) {
    const std::string type = platform::json::text_of(event, "type");
    if (type == "v2_task_plan" && services.task_lists) {
      std::string plan = event_field(event, "plan");
      if (!plan.empty()) {
        auto& store = *services.task_lists;
        if (auto tasks = parse_task_plan(plan)) {
          Json merged = store.merge_task_list(session_id, *tasks);
          store.set(session_id, merged);
          Json frame = {{"type", "task_list_update"}, {"tasks", merged}};
          co_await write_sse(frame);
        } else if (store.contains(session_id)) {
          store.set(session_id, Json::array());
          Json frame = {{"type", "task_list_update"}, {"tasks", Json::array()}};
          co_await write_sse(frame);
        }
      }
    }
    if (type == "clear_text") {
      // A model call broke off: its pieces are taken back, the text of
      // before it stands for all the turn streamed so far.
      std::string kept = platform::json::text_of(event, "content");
      fragments.clear();
      if (!kept.empty()) fragments.push_back(std::move(kept));
    }
    co_await write_sse(event);
    if (type == "v2_stopped") stopped = true;
    if (type == "v2_reasoning" || type == "reasoning_delta") {
      std::string content = event_field(event, "content");
      if (!content.empty()) reasoning.emplace_back(type, std::move(content));
    }
  }
};

std::string image_names_for_log(const std::string& name) { return name.empty() ? "image" : name; }

}  // namespace

std::optional<std::string> decode_base64(std::string_view in) {
  return platform::base64::decode(in, {.skip_space = true});
}

std::vector<std::string> tool_log_lines(const std::vector<Json>& events) {
  std::vector<std::string> lines;
  for (const auto& ev : events) {
    std::string type = platform::json::text_of(ev, "type");
    if (type == "tool_call") {
      lines.push_back("🔧 invocationTool: " + event_field(ev, "tool_name") + "(" +
                      text::truncate(event_field(ev, "arguments"), 200) + ")");
    } else if (type == "tool_result") {
      bool ok = false;
      const Json* src = &ev;
      if (!ev.contains("success") && ev.contains("data")) src = &ev["data"];
      if (src->is_object() && src->contains("success") && (*src)["success"].is_boolean()) ok = (*src)["success"].get<bool>();
      lines.push_back(std::string("  ") + (ok ? "✅" : "❌") + " Result: " +
                      text::truncate(event_field(ev, "summary"), 300));
    }
  }
  return lines;
}

std::string decide_reply(const std::string& final_response, const std::vector<std::string>& fragments,
                         const std::vector<std::pair<std::string, std::string>>& reasoning) {
  std::string streamed = text::join(fragments, "");
  if (!text::strip(streamed).empty()) return final_response.empty() ? streamed : final_response;
  if (reasoning.empty() || !final_response.empty()) return final_response;
  std::string out;
  bool last_block = false;
  for (const auto& [kind, part] : reasoning) {
    const bool block = kind == "v2_reasoning";
    const bool needs_break = (block || last_block) && !out.empty() && out.back() != '\n' &&
                             !part.empty() && part.front() != '\n';
    if (needs_break) out += '\n';
    out += part;
    last_block = block;
  }
  return out;
}

namespace {

// ---- the steps of a streamed turn ----------------------------------------------

// The text of an attachment's "data" member, read in place (a file's data
// runs to tens of megabytes: never copied).
const std::string& attachment_data(const Json& item) {
  static const std::string none;
  const Json& data = platform::json::member(item, "data");
  return data.is_string() ? data.get_ref<const std::string&>() : none;
}

// Frees an attachment's data once the turn has taken it: called on the worker
// pool, so that tens of megabytes are not given back on the event loop when
// the turn ends.
void drop_attachment_data(Json& item) {
  auto it = item.is_object() ? item.find("data") : item.end();
  if (it != item.end() && it->is_string()) std::string().swap(it->get_ref<std::string&>());
}

// Attachments, images: stored for the user's history, always sent to the model.
// Decoding and storing run on the worker pool.
// What the sender attached: stored by the agent that sent it (none for a
// person), handed to the agent of the conversation.
data::UploadRecord sender_upload(const std::string& session_id, const std::string& agent_path,
                                 const std::string& sent_by) {
  data::UploadRecord owner;
  owner.stored_by = sent_by;
  owner.session_id = session_id;
  owner.readers = {agent_path.empty() ? std::string(data::kMainAgentPath) : agent_path};
  return owner;
}

// The turn's user row points at its attachments by their ids in the uploads
// store and keeps where each is stored, so that later turns show the model
// the images again and name the files (the row was stored before the
// attachments were). `kind` is "images" or "files"; `stored` holds records
// {id, name, type, size, stored_path}. Blocking: on the worker pool.
void link_row_attachments(data::MemoryManager& memory, const std::string& session_id, const std::string& row_id,
                          const char* kind, const Json& stored) {
  for (auto& row : memory.query_session_messages(session_id, "user", "", 20, "created_at DESC")) {
    if (row.id != row_id) continue;
    Json meta = row.metadata.is_object() ? row.metadata : Json::object();
    Json& listed = meta[kind];
    if (!listed.is_array()) listed = Json::array();
    std::vector<bool> taken(stored.size(), false);
    bool changed = false;
    for (auto& item : listed) {
      if (!item.is_object()) continue;
      const std::string name = platform::json::text_of(item, "name");
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (taken[i] || platform::json::text_of(stored[i], "name") != name) continue;
        taken[i] = true;
        item["id"] = stored[i]["id"];
        item[tools::kStoredPathKey] = stored[i][tools::kStoredPathKey];
        // A client that sent no size: the row keeps the size stored.
        const Json& size = platform::json::member(item, "size");
        if (!size.is_number() || size.get<double>() <= 0) item["size"] = stored[i]["size"];
        changed = true;
        break;
      }
    }
    if (changed) memory.update_session_message(row.id, row.content, std::nullopt, meta);
    return;
  }
}

// Links the stored attachments to the turn's user row (when the turn has one).
platform::Task<void> link_row(ChatServices& services, const std::string& session_id,
                              const std::optional<std::string>& row_id, const char* kind, const Json& stored) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || !row_id || stored.empty()) co_return;
  auto link = [&memory, &session_id, &row_id, kind, &stored] {
    try {
      link_row_attachments(*memory, session_id, *row_id, kind, stored);
    } catch (const std::exception& e) {
      stream_turn_log()->warn("Session {}: the {} of its message are not linked to its row: {}", session_id, kind,
                              e.what());
    }
  };
  co_await platform::offload(link);
}

// The records of a `user_files` frame: the stored records without their place.
Json shown_records(const Json& stored) {
  Json out = Json::array();
  for (const auto& item : stored) {
    Json shown = item;
    shown.erase(tools::kStoredPathKey);
    out.push_back(std::move(shown));
  }
  return out;
}

platform::Task<void> take_turn_images(ChatServices& services, agents::FrameSink& sink, const std::string& session_id,
                                      const data::UploadRecord& owner, Json& images,
                                      agents::AgentContext& context, const std::optional<std::string>& row_id,
                                      std::vector<std::string>& stored_paths) {
  Json stored_images = Json::array();
  Json user_images = Json::array();
  if (images.is_array() && !images.empty()) {
    auto take = [&services, &session_id, &owner, &images, &stored_images, &user_images] {
      for (auto& img : images) {
        const std::string& data = attachment_data(img);
        if (data.empty()) continue;
        std::string name = platform::json::text_of(img, "name"), type = platform::json::text_of(img, "type");
        try {
          auto bytes = decode_base64(data);
          if (!bytes) throw std::runtime_error("invalid base64 data");
          if (!services.uploads) throw std::runtime_error("no uploads store");
          auto [id, path] =
              services.uploads->save(name.empty() ? "image.png" : name, type.empty() ? "image/png" : type, *bytes,
                                     owner);
          if (id.empty()) throw std::runtime_error("storing failed");
          stored_images.push_back(
              {{"id", id}, {"name", name}, {"type", type}, {"size", bytes->size()}, {tools::kStoredPathKey, path.string()}});
        } catch (const std::exception& e) {
          stream_turn_log()->warn("Session {}: image {} not stored: {}", session_id, image_names_for_log(name),
                                  e.what());
        }
        std::string mime = type.empty() ? "image/png" : type;
        user_images.push_back({{"url", "data:" + mime + ";base64," + data}, {"type", mime}, {"name", name}});
        drop_attachment_data(img);
      }
    };
    co_await platform::offload(take);
  }
  if (!user_images.empty()) context.metadata["user_images"] = std::move(user_images);
  if (!stored_images.empty()) {
    for (const auto& image : stored_images) stored_paths.push_back(platform::json::text_of(image, tools::kStoredPathKey));
    co_await link_row(services, session_id, row_id, "images", stored_images);
    Json frame = {{"type", "user_files"}, {"images", shown_records(stored_images)}};
    co_await write_direct(sink, frame);
  }
}

// Attachments, files: stored, then their text read into the turn's message.
// Decoding, storing and reading run on the worker pool, one job per file.
platform::Task<void> take_turn_files(ChatServices& services, agents::FrameSink& sink, const std::string& session_id,
                                     const data::UploadRecord& owner, Json& files, agents::AgentContext& context,
                                     const std::optional<std::string>& row_id, std::vector<std::string>& stored_paths) {
  Json stored_files = Json::array();
  std::vector<std::string> entries;
  if (files.is_array()) {
    for (auto& file : files) {
      if (attachment_data(file).empty()) continue;
      auto take = [&services, &session_id, &owner, &file, &stored_files, &entries] {
        std::string name = platform::json::text_of(file, "name"), type = platform::json::text_of(file, "type");
        if (name.empty()) name = "unknown";
        auto bytes = decode_base64(attachment_data(file));
        drop_attachment_data(file);
        if (!bytes) {
          stream_turn_log()->warn("Session {}: file {} skipped: invalid base64 data", session_id, name);
          return;
        }
        std::string stored_path;
        try {
          if (!services.uploads) throw std::runtime_error("no uploads store");
          auto [id, path] = services.uploads->save(name, type, *bytes, owner);
          if (id.empty()) throw std::runtime_error("storing failed");
          stored_path = path.string();
          stored_files.push_back(
              {{"id", id}, {"name", name}, {"type", type}, {"size", bytes->size()}, {tools::kStoredPathKey, stored_path}});
        } catch (const std::exception& e) {
          stream_turn_log()->warn("Session {}: file {} not stored: {}", session_id, name, e.what());
        }
        std::string extracted;
        try {
          extracted = extract_text_from_file(name, type, *bytes);
        } catch (const std::exception& e) {
          stream_turn_log()->warn("Session {}: text of {} not read: {}", session_id, name, e.what());
        }
        if (extracted.empty()) return;
        entries.push_back(attachment_entry(name, stored_path, extracted));
      };
      co_await platform::offload(take);
    }
  }
  if (!entries.empty()) {
    std::string& message = context.user_message;
    context.stored_user_message = message;  // the row the stream stored holds the bare text
    message = with_attachment_text(std::move(message), entries);
  }
  if (!stored_files.empty()) {
    for (const auto& file : stored_files) stored_paths.push_back(platform::json::text_of(file, tools::kStoredPathKey));
    co_await link_row(services, session_id, row_id, "files", stored_files);
    Json frame = {{"type", "user_files"}, {"files", shown_records(stored_files)}};
    co_await write_direct(sink, frame);
  }
}

// Context binding: the agent's folders and execution mode, for this turn only.
// Returns the agent's record.
std::optional<Json> bind_turn_agent(ChatServices& services, MainAgentPort& main, const std::string& agent_path,
                                    const std::string& session_id, agents::RequestOverrides& overrides) {
  std::optional<Json> record;
  if (!agent_path.empty()) record = services.read_agent_config(agent_path);
  overrides.request.session_id = session_id;
  if (record && main.has_executor()) {
    std::string mode = platform::json::text_of(*record, "execution_mode");
    if (mode == "local" || mode == "sandbox") overrides.request.execution_mode = mode;
  }
  if (!agent_path.empty() && main.has_executor())
    if (auto ws = ensure_agent_workspace(services.data_dir, agent_path)) overrides.request.work_dir = ws->string();
  if (!agent_path.empty() && main.has_context_builder() && agents::is_valid_agent_path(agent_path)) {
    if (auto dir = services.knowledge_dir(agent_path); !dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      overrides.request.knowledge_dir = dir.string();
    }
  }
  return record;
}

// The reply decision's rows: the reply, unless the loop stored one itself
// (after `newest_before`, the newest record before the turn ran; none: the
// session had none), and the tool log of the turn, for the conversation
// generation the turn writes into. A `note` the turn added after the reply
// (`reply` ends with it) goes into the loop's last reply row too, so the
// stored reply is the one shown. Blocking: runs on the worker pool.
void store_turn_rows(data::MemoryManager* memory, const std::string& session_id, std::int64_t agent_number,
                     const std::string& newest_before, const std::string& reply, const std::string& note,
                     const std::vector<std::string>& lines, const std::string& origin,
                     std::optional<std::int64_t> generation) {
  if (!memory) return;
  if (!text::strip(reply).empty()) {
    // The records written since, read from that record on: not the whole
    // conversation before it.
    data::MemoryManager::PageCursor since;
    since.after = newest_before;
    auto later = newest_before.empty() ? memory->get_conversation(session_id, 1000).items
                                       : memory->get_conversation_page(session_id, 1000, since).items;
    const data::SessionMessageEntry* last_reply = nullptr;
    bool has_reply = false;
    for (const auto& row : later) {
      if (row.role != "assistant") continue;
      has_reply = true;
      if (row.key == "reply") last_reply = &row;
    }
    if (!has_reply)
      memory->add_session(session_id, agent_number, "assistant", reply, "", 0.5, nullptr, origin, generation);
    else if (!note.empty() && last_reply && !last_reply->content.ends_with(note))
      memory->update_session_message(last_reply->id, last_reply->content + note);
  }
  try {
    if (!lines.empty())
      memory->add_session(session_id, agent_number, "tool", text::join(lines, "\n"), "", 0.5, nullptr, origin,
                          generation);
  } catch (const std::exception& e) {
    stream_turn_log()->warn("Failed to save tool call process: {}", e.what());
  }
}

}  // namespace

platform::Task<TurnReply> stream_process_message(ChatServices& services, StreamTurnRequest request,
                                                  agents::FrameSink& sink, agents::RequestOverrides overrides) {
  const std::string& session_id = request.session_id;
  const std::string& agent_path = request.agent_path;
  auto main = services.main_agent;
  auto shared = services.shared_llm();
  if (!main || !shared) {
    TurnReply reply = co_await services.process_message(std::move(request.message), session_id, overrides);
    Json frame = {{"type", "text"}, {"content", reply.text}};
    co_await write_direct(sink, frame);
    co_return reply;
  }

  auto memory = main->memory();
  agents::AgentContext context;
  context.session_id = session_id;
  context.user_message = std::move(request.message);  // its one reader from here on
  std::int64_t agent_number = 1;
  if (!agent_path.empty() && memory) {
    auto lookup_agent = [memory, agent_path] { return memory->get_agent_id(agent_path); };
    agent_number = co_await platform::offload(lookup_agent);
    context.metadata["agent_db_id"] = agent_number;
  }

  // 1. attachments
  const data::UploadRecord owner = sender_upload(session_id, agent_path, request.marks.sent_by);
  std::vector<std::string> stored_paths;
  co_await take_turn_images(services, sink, session_id, owner, request.images, context, request.marks.own_user_row,
                            stored_paths);
  co_await take_turn_files(services, sink, session_id, owner, request.files, context, request.marks.own_user_row,
                           stored_paths);
  // The files of this message are the conversation's from now on: its
  // commands may read them as its earlier ones (what the file rule hands
  // the agent).
  for (auto& path : stored_paths)
    if (!path.empty()) overrides.request.attached_files.push_back(std::move(path));

  // 2. context binding
  // Registry and folders: on the worker pool.
  auto bind_agent = [&services, &main, &agent_path, &session_id, &overrides] {
    return bind_turn_agent(services, *main, agent_path, session_id, overrides);
  };
  std::optional<Json> record = co_await platform::offload(bind_agent);
  context.overrides = overrides;

  // 3. the loop. The newest row stored before it runs; a reply row of this turn comes after it.
  std::string newest_before;
  if (memory) {
    auto newest_row = [memory, session_id] {
      auto rows = memory->get_recent_for_summary(session_id, 1);
      return rows.empty() ? std::string() : rows.back().id;
    };
    newest_before = co_await platform::offload(newest_row);
  }

  main->clear_execution_events(session_id);
  main->register_context(session_id, &context);

  std::string name = agent_path.empty() ? main->name() : agent_path;
  std::string description;
  if (record) {
    description = platform::json::text_of(*record, "description");
    if (description.empty()) description = text::truncate(platform::json::text_of(*record, "system_prompt"), 200);
  } else {
    description = main->description();
  }

  Turn turn{services, sink, session_id, {}, {}};
  Turn* t = &turn;
  try {
    // Named callbacks: temporaries inside co_await trip g++ 12.
    AgentEventCallback on_event = [t](const Json& e) { return t->on_event(e); };
    agents::DeltaCallback on_text = [t](const std::string& full, const std::string& piece) {
      return t->on_text_delta(full, piece);
    };
    agents::TurnArgs args;
    args.agent_name = name;
    args.agent_description = description;
    args.agent_override_prompt = request.agent_system_prompt;
    args.stream_callback = std::move(on_event);
    args.stream_response = &sink;
    args.text_delta_callback = std::move(on_text);
    args.agent_path = agent_path;
    co_await main->process_turn(context, std::move(args));
  } catch (...) {
    main->unregister_context(session_id);
    throw;
  }
  main->unregister_context(session_id);

  if (services.task_lists) {
    Json tasks = services.task_lists->get(session_id);
    if (tasks.is_array() && !tasks.empty()) {
      Json frame = {{"type", "task_list_update"}, {"tasks", tasks}};
      co_await turn.write_sse(frame);
    }
  }

  // 4. the reply decision
  std::string final_response = platform::json::text_of(context.working_memory, "final_response");
  TurnReply reply;
  reply.text = decide_reply(final_response, turn.fragments, turn.reasoning);
  reply.failed = platform::json::truthy(context.working_memory, agents::kFinalFailed) || text::strip(reply.text).empty();
  reply.tools_ran = platform::json::truthy(context.working_memory, agents::kToolsRan);
  // A reply no text frame carried (an answer without text or with reasoning
  // alone, a turn that reached its step limit) reaches the client as the
  // plain chat's answer would: as its text. A failure is told by the run's
  // error frame.
  if (request.quiet_reply_as_text && !reply.failed && !turn.stopped &&
      text::strip(text::join(turn.fragments, "")).empty()) {
    Json frame = {{"type", "text"}, {"content", reply.text}};
    co_await turn.write_sse(frame);
  }
  std::string note;
  if (!request.reply_note.empty() && !reply.failed && !turn.stopped) {
    note = "\n\n" + request.reply_note;
    co_await turn.on_text_delta(reply.text + note, note);
    reply.text += note;
  }
  if (memory) {
    std::vector<std::string> tool_lines;
    try {
      tool_lines = tool_log_lines(main->execution_events(session_id));
    } catch (const std::exception& e) {
      stream_turn_log()->warn("Failed to save tool call process: {}", e.what());
    }
    // A failed attempt of a chain whose next model may still answer leaves
    // no reply row: that model would read the failure as the answer. After
    // tools ran no model runs the turn again: its failure is the turn's.
    std::string kept_reply = request.store_failed_reply || !reply.failed || reply.tools_ran ? reply.text : std::string();
    // The turn's agent and whoever started it, as the loop's own rows.
    std::string origin = agents::turn_rows_origin(agent_path, tools::own_starters(context.overrides.request));
    auto store_rows = [memory, session_id, agent_number, newest_before, kept_reply, note, tool_lines, origin,
                       generation = context.overrides.conversation_generation] {
      store_turn_rows(memory.get(), session_id, agent_number, newest_before, kept_reply, note, tool_lines, origin,
                      generation);
    };
    co_await platform::offload(store_rows);
  }
  co_return reply;
}

}  // namespace corvane::chat
