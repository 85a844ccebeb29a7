// The command tool: one shell command line per call through the shared
// engine, the command check of the calling agent first (command_rule.hpp),
// and afterwards the output markers through which the companion command asks
// for files to be sent and players to be embedded.

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/utils.hpp"
#include "data/upload_records.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/command_rule.hpp"
#include "tools/executor/child_env.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/file_rule.hpp"
#include "tools/opened_file.hpp"
#include "tools/starter_reach.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/tool_tables.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::Regex;

namespace {

std::shared_ptr<spdlog::logger> tool_dispatcher_command_log() { return platform::get_logger("corvane.tool_dispatcher"); }

// Characters of a command's output the model receives.
constexpr std::size_t kCommandOutputChars = 30000;

struct Marker {
  std::string first;
  std::string second;
};

std::vector<Marker> find_markers(const Regex& re, const std::string& textv) {
  std::vector<Marker> out;
  for (const auto& m : re.find_all(textv)) out.push_back({text::strip(m.group(1)), text::strip(m.group(2))});
  return out;
}

// The file a marker names as the command saw it: "~" is the home the command
// ran with, a relative path starts at its working folder. Empty when the
// command had neither.
fs::path marker_file(const std::string& named, const fs::path& home, const std::string& work_dir) {
  fs::path p(named);
  if (named == "~" || named.starts_with("~/")) {
    if (home.empty()) return {};
    p = home / named.substr(named.size() > 1 ? 2 : 1);
  }
  if (p.is_relative()) {
    if (work_dir.empty()) return {};
    p = fs::path(work_dir) / p;
  }
  return p.lexically_normal();
}

// Stored files a sandboxed run is shown at most, the newest first.
constexpr std::size_t kHandedFiles = 100;

struct HandedFiles {
  std::vector<HandedFile> files;
  std::size_t left_out = 0;  // handed, but older than the newest kHandedFiles
};

// The stored files the uploads records hand to the agent and, in a turn other
// agents started, to each of them (what the file rule lets the turn's file
// tools read of the store), opened and judged by the file rule, at the paths
// the turn is shown; the newest kHandedFiles of them. Blocking: reads the
// records and the store.
HandedFiles handed_stored_files(const SkillCall& call, const std::string& agent, const fs::path& uploads_root) {
  const TurnStarters others = starters_besides(call.request.started_by, agent);
  std::set<std::string> ids;
  for (const auto& record : data::UploadRecords(data::UploadRecords::beside(uploads_root)).all())
    if (upload_open_to(record, agent, others)) ids.insert(record.file_id);
  HandedFiles out;
  if (ids.empty()) return out;
  struct Found {
    fs::path path;
    fs::file_time_type stored;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (auto month = fs::directory_iterator(uploads_root, ec); !ec && month != fs::directory_iterator();
       month.increment(ec)) {
    std::error_code sec;
    if (!month->is_directory(sec) || month->is_symlink(sec)) continue;
    for (auto it = fs::directory_iterator(month->path(), sec); !sec && it != fs::directory_iterator(); it.increment(sec)) {
      if (!ids.count(upload_file_id_of(it->path().filename().string()))) continue;
      std::error_code tec;
      found.push_back({it->path(), it->last_write_time(tec)});
    }
  }
  // The store never changes a file it holds: its time is when it was stored.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    const fs::path ma = a.path.parent_path().filename(), mb = b.path.parent_path().filename();
    if (ma != mb) return ma > mb;
    if (a.stored != b.stored) return a.stored > b.stored;
    return a.path > b.path;
  });
  for (const auto& f : found) {
    if (out.files.size() == kHandedFiles) {
      ++out.left_out;
      continue;
    }
    OpenedFilePtr file = open_for_reading(f.path);
    if (!file || !file->regular()) continue;
    if (file_rule_refusal(call, file->real(), FileAccess::read, f.path.string())) continue;
    out.files.push_back({f.path, std::move(file)});
  }
  return out;
}

// What a run is told of the handed files its sandbox does not show. A turn
// other agents started sends only files of its exchange folder, so it is
// pointed to the readers alone.
std::string older_files_note(std::size_t left_out, bool may_send) {
  const std::string n = std::to_string(left_out);
  return "[" + n + " older stored file" + (left_out == 1 ? " handed to this turn is" : "s handed to this turn are") +
         " not shown to commands, which see the newest " + std::to_string(kHandedFiles) + ": " +
         (may_send ? "send them with file-send and read them with the document readers by their id]"
                   : "read them with the document readers by their id]");
}

}  // namespace

bool ToolDispatcher::marker_path_allowed(const fs::path& path, const ToolCall& call) const {
  std::vector<fs::path> roots;
  if (!call.request.work_dir.empty()) roots.emplace_back(call.request.work_dir);
  // A turn other agents started hands out only files of its exchange folder
  // (its working folder); offer_file judges the opened file again.
  if (!starters_may_read(call.request.started_by, calling_agent(call), OwnData::files)) {
    std::error_code ec;
    return !roots.empty() && fs::exists(roots.front(), ec) && platform::fs::is_within(roots.front(), path);
  }
  roots.push_back(uploads().root());
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) roots.push_back(tmp);
  roots.insert(roots.end(), marker_roots_.begin(), marker_roots_.end());
  for (const auto& root : roots) {
    if (root.empty() || !fs::exists(root, ec)) continue;
    if (platform::fs::is_within(root, path)) return true;
  }
  return false;
}

platform::Task<Json> ToolDispatcher::exec_command(const ToolCall& call) {
  const Json& params = call.params;
  std::string command;
  if (params.contains("command") && params["command"].is_string()) command = params["command"].get<std::string>();
  if (command.empty()) co_return tool_failure("Missing command parameter");
  if (!executor) co_return tool_failure("Execution engine not initialized");

  // Every check asks about the calling agent; the engine gets the same check
  // with this run only, never as shared state another turn could replace.
  CallerCheck check = caller_check(call);
  if (check)
    if (auto refused = command_capability_refusal(command, check)) co_return tool_failure(*refused);

  ExecOptions opts;
  // A turn whose starters may not reach this agent's files runs its commands
  // in the light sandbox, its exchange folder their only folder of the
  // agent's: what its file tools are refused, its commands cannot do either.
  const auto withheld = reach_withheld_by(call.request.started_by, calling_agent(call), OwnData::files);
  if (withheld) {
    const std::string refused = "[Permission] " + narrowing_named(call.request, {*withheld}) + " may not reach the "
                                "workspace of agent " + calling_agent(call) + ": ";
    if (call.request.work_dir.empty())
      co_return tool_failure(refused + "its commands run only in the exchange folder of this turn, which could not "
                                       "be made, so no command runs in this turn. Answer with what you know instead.");
    const bool isolated = co_await executor->light_isolation_available();
    if (!isolated)
      co_return tool_failure(refused + "its commands run only in the light sandbox, with the exchange folder " +
                             call.request.work_dir + " as their only folder, and that sandbox cannot run on this host "
                             "(bwrap is missing or cannot isolate), so no command runs in this turn. Answer with "
                             "what you know instead.");
    opts.light_sandbox_only = true;
  }
  opts.timeout = call.timeout;
  opts.request = call.request;
  // What was handed to the agent (and, in a turn other agents started, to
  // each of them: a private message's attachments, say), a sandboxed command
  // reads where the turn's file tools do; a local one sees the host.
  std::size_t handed_left_out = 0;
  if (executor->run_mode(opts) == "sandbox") {
    auto list = [sc = skill_call(call), agent = calling_agent(call), root = uploads().root()] {
      return handed_stored_files(sc, agent, root);
    };
    try {
      HandedFiles handed = co_await platform::offload(list);
      opts.read_only_files = std::move(handed.files);
      handed_left_out = handed.left_out;
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      tool_dispatcher_command_log()->warn("[{}] Stored files handed to the turn not listed: {}", call.task_id, e.what());
    }
  }
  // The conversation's attached files a sandboxed command reads: files of
  // the uploads store the file rule hands this agent, by the place they
  // resolve to.
  if (!call.request.attached_files.empty()) {
    const SkillCall files_call = skill_call(call);
    const fs::path store = uploads().root();
    auto judge = [&files_call, &store, &attached = call.request.attached_files, &handed = opts.read_only_files] {
      const fs::path root = platform::fs::resolved_path(store);
      for (const auto& named : attached) {
        // Judged on the opened file, and that file is what the sandbox shows.
        OpenedFilePtr file = open_for_reading(named);
        if (!file || !file->regular() || !platform::fs::components_below(root, file->real())) continue;
        if (file_rule_refusal(files_call, file->real(), FileAccess::read, named)) continue;
        const fs::path at = file->real();
        if (std::any_of(handed.begin(), handed.end(), [&at](const HandedFile& h) { return h.at == at; })) continue;
        handed.push_back({at, std::move(file)});
      }
    };
    co_await platform::offload(judge);
  }
  opts.permission_checker = check;
  // The companion command answers with the rights of the agent whose command
  // runs it: the engine hands it those rights, this names the agent.
  if (check) opts.env[kCompanionAgentVariable] = calling_agent(call);
  ExecResult exec = co_await executor->execute("shell", command, std::move(opts));
  Json result = exec.to_dict();
  // Markers are taken from everything the command printed; the text for the
  // model is cut once, at the end, and its note names the real total.
  std::string output = exec.std_out;

  static const Regex file_marker(R"(__SEND_FILE__([^|\n]+)\|(.+?)__END__)");
  static const Regex file_span(R"(__SEND_FILE__.*?__END__\n?)");
  static const Regex audio_marker(R"(__EMBED_AUDIO__([^|\n]+)\|(.+?)__END__)");
  static const Regex audio_span(R"(__EMBED_AUDIO__.*?__END__\n?)");
  static const Regex video_marker(R"(__EMBED_VIDEO__([^|\n]+)\|(.+?)__END__)");
  static const Regex video_span(R"(__EMBED_VIDEO__.*?__END__\n?)");

  // Markers of the later kinds are looked for in the text without notes.
  std::string clean = output;
  const auto files = find_markers(file_marker, output);
  if (!files.empty()) {
    output = text::strip(file_span.replace(output, ""));
    clean = output;
    // A sandboxed run's HOME is a folder of its own, gone with the run.
    fs::path home;
    if (auto it = executor->base_env().find("HOME"); it != executor->base_env().end() && !withheld) home = it->second;
    for (const auto& m : files) {
      std::error_code ec;
      const fs::path p = marker_file(m.first, home, call.request.work_dir);
      // A file that is not there is never sent; the model is told so rather
      // than left to report a delivery that did not happen.
      if (p.empty() || !fs::exists(p, ec)) {
        output += "\n[File send failed: File does not exist: " + m.first + "]";
        continue;
      }
      // A marker may come from anything the command printed (a downloaded
      // page, a file's content), so it may only hand out the agent's own files.
      if (!marker_path_allowed(p, call)) {
        tool_dispatcher_command_log()->warn("[{}] File marker outside the agent's folders refused: {}", call.task_id, m.first);
        output += "\n[File send failed: File is outside the agent's folders: " + m.first + "]";
        continue;
      }
      if (!permitted(call, "file_read")) {
        output += "\n[File send failed: [Permission] Current Agent has no file read permission, cannot send files]";
        continue;
      }
      try {
        Json fs_params = Json::object();
        fs_params["file_path"] = p.string();
        fs_params["description"] = m.second;
        Json sent = co_await offer_file(fs_params, call);
        if (!sent.value("success", false)) output += "\n[File send failed: " + sent.value("error", "") + "]";
      } catch (const std::exception& e) {
        tool_dispatcher_command_log()->warn("[{}] CLI file send exception: {}", call.task_id, e.what());
        output += std::string("\n[File send exception: ") + e.what() + "]";
      }
    }
  }

  const auto audios = find_markers(audio_marker, clean);
  if (!audios.empty()) {
    output = text::strip(audio_span.replace(output, ""));
    clean = text::strip(audio_span.replace(clean, ""));
    for (const auto& m : audios) {
      Json mp = Json::object();
      mp["url"] = m.first;
      mp["title"] = m.second;
      Json r = co_await exec_media("playaudio", mp, call);
      if (!r.value("success", false)) output += "\n[Audio playback failed: " + r.value("error", "") + "]";
    }
  }

  const auto videos = find_markers(video_marker, clean);
  if (!videos.empty()) {
    output = text::strip(video_span.replace(output, ""));
    for (const auto& m : videos) {
      Json mp = Json::object();
      mp["url"] = m.first;
      mp["title"] = m.second;
      Json r = co_await exec_media("playvideo", mp, call);
      if (!r.value("success", false)) output += "\n[Video playback failed: " + r.value("error", "") + "]";
    }
  }

  const bool drained = exec.metadata.is_object() && exec.metadata.contains("stdout_total_bytes");
  if (drained || text::length(output) > kCommandOutputChars)
    output = core::truncate_to_fit(output, kCommandOutputChars,
                                   drained ? exec.metadata["stdout_total_bytes"].dump() + " bytes" : std::string());
  if (handed_left_out > 0) output += (output.empty() ? "" : "\n") + older_files_note(handed_left_out, !withheld);
  result["output"] = output;
  co_return result;
}

}  // namespace corvane::tools
