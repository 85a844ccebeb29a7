#pragma once
// The model chain of one agent turn: the agent's primary model, then its
// backups (image-capable models first when the user sent images), tried in
// order until one gives a usable reply. Each attempt gets a model client of
// its own, carried in the request's overrides, so concurrent turns never
// change the shared client.
//
// The chat runtime reaches the application through ChatServices, a set of
// named ports the application (or a test) implements.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/request_overrides.hpp"
#include "chat/turn_reply.hpp"
#include "data/upload_records.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::core {
struct AppConfig;
struct ModelEntry;
}  // namespace corvane::core
namespace corvane::llm {
class LLMClient;
}
namespace corvane::agents {
class FrameSink;
}

namespace corvane::chat {

class MainAgentPort;
class RunRecordStore;
class TaskListStore;

// The one reader of an agent's record: the registry first, the agent
// folder's "config.json" mirror when the registry lacks it.
class AgentRecords {
 public:
  virtual ~AgentRecords() = default;
  // The record as a map; nullopt for an unknown agent or anything that is no
  // agent path. Blocking (a database and files): off the loop thread.
  virtual std::optional<Json> read(const std::string& agent_path) = 0;
  // The registry path of the agent a reference names, as the one resolver
  // reads it (data::resolve_agent: agent 1's spellings, a path or a number
  // the registry holds); nullopt: no agent on record. Blocking. A port
  // without a registry knows agent 1 alone.
  virtual std::optional<std::string> resolve(std::string_view reference);
};

// The models a turn may use: the live configuration (model library, global
// model settings) and the application's shared model client.
class ModelAccess {
 public:
  virtual ~ModelAccess() = default;
  // Never null once the application runs.
  virtual std::shared_ptr<core::AppConfig> config() = 0;
  // Null when there is none.
  virtual std::shared_ptr<llm::LLMClient> shared_client() = 0;
};

// Where the chat's attachments are stored.
class UploadStore {
 public:
  virtual ~UploadStore() = default;
  // Stores the bytes with who they belong to (`owner`, its file id left
  // empty): (file id, stored path); an empty id when storing failed.
  virtual std::pair<std::string, std::filesystem::path> save(const std::string& name, const std::string& mime,
                                                             std::string_view data,
                                                             const data::UploadRecord& owner) = 0;
};

// What a turn asks of the application about its agents beyond their
// records: knowledge folders, chat contexts and the main agent's plain turn.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  // The agent's knowledge folder (not created); empty: the agent has none.
  virtual std::filesystem::path knowledge_dir(const std::string& agent_path) = 0;
  // The agent system prompt for a turn (empty without a record). Blocking
  // (files and indexes): off the loop thread.
  virtual std::string chat_context(const std::string& agent_path, const std::optional<Json>& record,
                                   const std::string& message) = 0;
  // The application's plain turn: runs the main agent with these overrides and
  // returns its final reply (a failure when it set none or there is no agent).
  virtual platform::Task<TurnReply> process_message(std::string message, std::string session_id,
                                                    agents::RequestOverrides overrides) = 0;
};

// Ports over plain functions, for wiring and tests.
std::shared_ptr<ModelAccess> model_access(std::function<std::shared_ptr<core::AppConfig>()> config,
                                          std::function<std::shared_ptr<llm::LLMClient>()> shared_client);
std::shared_ptr<AgentRecords> agent_records(std::function<std::optional<Json>(const std::string&)> read);
std::shared_ptr<UploadStore> upload_store(
    std::function<std::pair<std::string, std::filesystem::path>(const std::string& name, const std::string& mime,
                                                                std::string_view data, const data::UploadRecord& owner)>
        save);

// What the chat runtime uses of the application.
struct ChatServices {
  // The configuration and the shared model client; unset: neither.
  std::shared_ptr<ModelAccess> models;
  // The data folder ("agents/<path>/workspace" lives in it).
  std::filesystem::path data_dir;
  // Agents' records; unset: no agent has one (and every path counts as known).
  std::shared_ptr<AgentRecords> records;
  // Knowledge folders, chat contexts and the plain turn; unset: no agent has
  // a knowledge folder or a context, and a plain turn answers that there is
  // no agent.
  std::shared_ptr<AgentHost> host;
  // The main agent; null when the application has none.
  std::shared_ptr<MainAgentPort> main_agent;
  // Stored attachments; unset: attachments cannot be stored.
  std::shared_ptr<UploadStore> uploads;
  // Per-session task lists; null: task lists are not kept.
  TaskListStore* task_lists = nullptr;
  // The streamed chat's run records: a turn's frames are kept in its
  // session's record, when it has one, for reconnecting clients; null: none.
  RunRecordStore* run_records = nullptr;

  // Through the ports: null, nullopt, empty or an empty function where there is none.
  std::shared_ptr<core::AppConfig> config() const;
  std::filesystem::path knowledge_dir(const std::string& agent_path) const;
  // Whether agents get a chat context at all (the builder reads files: a
  // caller without one skips the worker pool).
  bool has_chat_context() const { return host != nullptr; }
  // `started_by`: the agents whose input the turn takes. Where one of them
  // (other than the agent itself and agent 1) may not read the agent's
  // knowledge, the prompt carries no excerpts of it.
  std::string chat_context(const std::string& agent_path, const std::optional<Json>& record,
                           const std::string& message, const std::vector<std::string>& started_by = {}) const;
  platform::Task<TurnReply> process_message(std::string message, std::string session_id,
                                            agents::RequestOverrides overrides) const;
  std::shared_ptr<llm::LLMClient> shared_llm() const;
  std::optional<Json> read_agent_config(const std::string& agent_path) const;
  // The record reader as a function (empty without the port).
  std::function<std::optional<Json>(const std::string& agent_path)> agent_reader() const;
};

struct ModelChainEntry {
  std::string id;  // library id; "" for the record's free model; "default" for the llm section
  std::string name;
  std::optional<std::string> provider, api_type, model, base_url, api_key;
  std::optional<double> temperature;
  std::optional<long long> max_tokens, context_window;
  std::optional<std::vector<std::string>> input_modes;
  bool is_backup = false;
  bool auto_vision = false;

  static ModelChainEntry from_library(const core::ModelEntry& m, const core::AppConfig& cfg, bool backup);
  // Keys left out where the entry has no value; never the key.
  Json to_json() const;
  std::string label() const;
};
using ModelChain = std::vector<ModelChainEntry>;

// No model could be found for the agent.
class ModelChainConfigError : public std::runtime_error {
 public:
  explicit ModelChainConfigError(const std::string& what, std::string advice = {})
      : std::runtime_error(what), advice_(std::move(advice)) {}
  // What the user can do about it, for an answer that names no agent: the
  // missing key, or the ways to set a model ("" when not given).
  const std::string& advice() const { return advice_; }

 private:
  std::string advice_;
};

// `record`: the agent's record (keys model_id, model, backup_model_ids).
ModelChain build_model_chain(const core::AppConfig& cfg, const std::optional<Json>& record,
                              const std::string& agent_path);

ModelChain reorder_model_chain_for_images(ModelChain chain, bool has_images, const core::AppConfig& cfg);

// Whether the entry's model takes pictures (its input modes hold "image").
bool reads_images(const ModelChainEntry& entry, const core::AppConfig& cfg);

// The attempt's own client: entry values over the shared client's.
std::shared_ptr<llm::LLMClient> make_attempt_client(const ModelChainEntry& entry, const llm::LLMClient* shared);
// The client of every entry, in chain order: an attempt hands its turn to the
// later ones once a tool of it ran (RequestOverrides::backup_models).
std::vector<std::shared_ptr<llm::LLMClient>> attempt_clients(const ModelChain& chain, const llm::LLMClient* shared);

// An attempt of a chain that gave no usable reply: a failure, or no text at
// all. The next model of the chain is tried, unless a tool of the attempt ran
// (TurnReply::tools_ran): the turn then went on with the later models itself.
bool failed_attempt(const TurnReply& reply);

// Working folder "agents/<path>/workspace" under the data folder, created with
// its "userfiles"; nullopt for a path that is not a valid agent path.
std::optional<std::filesystem::path> ensure_agent_workspace(const std::filesystem::path& data_dir,
                                                            const std::string& agent_path);

// The only tools a turn may use, when it is limited (tools::RequestContext::allowed_tools).
using ToolLimit = std::optional<std::vector<std::string>>;

// What a turn tells the agent loop about itself, for every attempt of its chain.
struct TurnMarks {
  // The turn's user row as the caller stored it (the history replay leaves it out).
  std::optional<std::string> own_user_row;
  // The turn comes from the owner's own channels (web chat, console).
  bool owner_channel = false;
  // Every agent whose input the turn takes; empty: a person did, or the
  // agent itself (tools::RequestContext::started_by).
  tools::TurnStarters started_by;
  // The agent that sent the turn's message (TurnRequest::sent_by); empty: a person.
  std::string sent_by;
  // The conversation generation the turn writes into (TurnRequest::generation).
  std::optional<std::int64_t> generation;
  // The work a later start takes up again (tools::RequestContext::rerun_key).
  std::string rerun_key;
  // Stored files of the conversation its own rows do not list
  // (TurnRequest::attached_files).
  std::vector<std::string> attached_files;
  // Where the files the turn sends go (TurnRequest::send_file_to_chat).
  tools::ChatFileSender send_file_to_chat;
  void apply(agents::RequestOverrides& overrides) const {
    overrides.own_user_row = own_user_row;
    overrides.conversation_generation = generation;
    overrides.owner_channel = owner_channel;
    overrides.request.started_by = started_by;
    overrides.request.rerun_key = rerun_key;
    overrides.request.attached_files = attached_files;
    overrides.request.send_file_to_chat = send_file_to_chat;
  }
};

// What every attempt of a plain chain takes from the agent's folders and
// record (its workspace and knowledge folders are created).
struct AgentBinding {
  std::string work_dir;       // empty: none
  std::string knowledge_dir;  // empty: none
  std::optional<std::string> agent_name, agent_desc;
};
// Blocking (folders): on the worker pool. `record`: the agent's record as
// the turn read it.
AgentBinding bind_agent(ChatServices& services, const std::string& agent_path, const std::optional<Json>& record);

// The plain chain. `images` / `files`: the request's attachment records (only
// their names are used here). `bound`: the agent's binding when the caller
// has read it already (null: read here, for agents the main agent runs).
platform::Task<TurnReply> try_model_chain_inner(ChatServices& services, const ModelChain& chain,
                                                   std::string message, std::string session_id,
                                                   std::string agent_path, std::string agent_system_prompt,
                                                   std::string chat_mode, Json images = Json::array(),
                                                   Json files = Json::array(), ToolLimit allowed_tools = {},
                                                   TurnMarks marks = {}, const AgentBinding* bound = nullptr);
platform::Task<TurnReply> try_model_chain(ChatServices& services, const ModelChain& chain, std::string message,
                                             std::string session_id, std::string agent_path,
                                             std::string agent_system_prompt, std::string chat_mode,
                                             ToolLimit allowed_tools = {}, TurnMarks marks = {},
                                             const AgentBinding* bound = nullptr);

// What one streamed chat turn works on; every attempt of a chain gets the same.
struct StreamTurnRequest {
  std::string message;
  std::string session_id;
  std::string agent_path;
  std::string agent_system_prompt;
  std::string chat_mode;
  std::string voice_text;
  Json images = Json::array();
  Json files = Json::array();
  ToolLimit allowed_tools;
  TurnMarks marks;
  // Whether a failed reply of this attempt is stored as the session's reply
  // row (the chain says no for attempts a later model may still answer).
  bool store_failed_reply = true;
  // A reply no text piece carried (no text, reasoning alone, the step
  // limit's note) is sent as one "text" frame, as the web chat's client
  // shows the plain chat's answer; off where an empty answer is the
  // listener's failure to tell (a group member's reply).
  bool quiet_reply_as_text = false;
  // A note that follows an answered reply, streamed to the client and stored
  // with it (the image model that answered in place of the bound one).
  std::string reply_note;
};

// The streamed chain: one streaming turn per attempt.
platform::Task<TurnReply> try_model_chain_stream_inner(ChatServices& services, const ModelChain& chain,
                                                        StreamTurnRequest request, agents::FrameSink& sink);
platform::Task<TurnReply> try_model_chain_stream(ChatServices& services, const ModelChain& chain,
                                                  StreamTurnRequest request, agents::FrameSink& sink);

}  // namespace corvane::chat
