#pragma once
// The companion command "corvane-ai" that agents run through the command
// tool: files, system facts, archives, memory, media, search and reading,
// finance, office documents, the controlled browser, desktop views, OCR,
// image analysis, transcription, the model wizard and the web service. The
// markers it prints on standard output ask the command tool to send a file
// or embed a player:
//   __SEND_FILE__<path>|<description>__END__
//   __EMBED_AUDIO__<url>|<title>__END__
//   __EMBED_VIDEO__<url>|<title>__END__
//
// Rights: inside an agent's command the command tool sets
// "CORVANE_AGENT_RIGHTS" to the capabilities that agent holds; every
// subcommand then asks that list for what it needs. Without the variable the
// companion runs on the authority of the user who started it.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/search/search_env.hpp"
#include "core/config.hpp"

namespace corvane::companion {

// What one invocation runs with. Tests replace each part.
struct Context {
  // Capability check of the agent whose command runs the companion; empty:
  // the user's own authority (every right).
  std::function<bool(const std::string& capability)> check_permission;
  std::string agent_path;
  // Search, reading and finance tools' settings, health tracker and guard policy.
  browser::SearchEnv search;
  // The configuration (models, speech); empty: the live configuration file.
  std::function<std::shared_ptr<core::AppConfig>()> config;
  // The configuration folder (speech settings); empty: ~/.corvane.
  std::filesystem::path config_dir;
  // Starts the service program with these arguments and returns its exit
  // status ("setup", "web"); empty: the "corvane" program beside this one.
  std::function<int(const std::vector<std::string>& args)> run_service;
  // Tesseract's language data folder; empty: the library's own default.
  std::string tessdata_dir;
  // The running service's API ("http://127.0.0.1:<port>"), which runs the
  // image analysis and transcription with its own model and keys; empty: the
  // service file of the configuration folder (none: the configuration file's
  // model is used directly).
  std::function<std::optional<std::string>()> service_api;
  // The credential of the run this command belongs to, presented to the
  // service on those calls (empty: none; the service then judges the caller
  // as any other).
  std::string run_credential;
  // The command runs in an agent's sandbox: the service, its configuration
  // and its keys are out of reach.
  bool in_sandbox = false;
  // Where documents made without an output path go, when the run's folder
  // is the only folder it writes (a turn another agent started works in its
  // exchange folder); empty: the agent's documents folder.
  std::filesystem::path output_folder;
};

// The context of a real run: rights and agent from the environment.
Context context_from_environment();
// The rights list of "CORVANE_AGENT_RIGHTS" as a check (a missing variable: none).
std::function<bool(const std::string&)> rights_check(const std::optional<std::string>& rights_text);

// Sends the log lines of the skills the program runs to standard error,
// warnings and errors only: standard output carries the command's answer.
void send_logs_to_stderr();

// Runs one invocation (`args` without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Context& ctx);

// The capabilities a subcommand needs (empty: none).
std::vector<std::string> required_rights(const std::string& command);

// The archive and memory subcommands (companion_archive.cpp).
int zip_command(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err);
int unzip_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// In a sandbox (`in_sandbox`) the memory store is out of reach: it says so
// rather than that none is stored.
int memory_command(const std::string& keyword, long long limit, std::ostream& out, std::ostream& err,
                   bool in_sandbox = false);

// The subcommands built on the registered skills (companion_skills.cpp);
// nullopt when `command` is none of them.
std::optional<int> skill_command(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err, const Context& ctx);

// OCR, image analysis and transcription (companion_media.cpp).
// OCR recognises only in a process whose OpenMP thread limit is 1 (on a busy
// machine Tesseract's spinning worker threads cost far more than one page
// gains from them). The runtime reads that limit from the environment when it
// starts, before main, so the program calls this first: for the "ocr"
// command it sets OMP_THREAD_LIMIT=1 and starts itself again; otherwise, or
// when the limit already holds, it returns.
void restart_ocr_with_one_thread(int argc, char** argv);
int ocr_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Context& ctx);
int analyze_image_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                          const Context& ctx);
int transcribe_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const Context& ctx);

// "setup" and "web --port N" (companion_service.cpp).
int service_command(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err, const Context& ctx);

// The marker lines, fields trimmed of line breaks and "|" so one marker stays one line.
std::string send_file_marker(const std::string& path, const std::string& description);
std::string embed_marker(bool audio, const std::string& url, const std::string& title);

}  // namespace corvane::companion
