#pragma once
// What the document skills share: JSON arguments read leniently, paths from
// the model resolved and checked against the agent's folders and rights, and
// default output names that never overwrite an earlier document.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "tools/file_rule.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/opened_file.hpp"
#include "tools/skill.hpp"

namespace corvane::tools::office {

// The text form of a JSON value: texts as they are, null as "", numbers as
// written, true/false, lists and objects as compact JSON.
std::string value_text(const Json& value);

// A string argument ("" when missing or null; other values in text form).
std::string string_param(const Json& params, const char* key, const std::string& fallback = {});
long long int_param(const Json& params, const char* key, long long fallback);

// JSON text parsed whole; nothing and the parser's reason on failure.
std::optional<Json> parse_json_text(const std::string& text, std::string* reason);

// The agent whose output folder the documents of a call go to: the calling
// agent; a turn that names none (a chat platform's, the console's) is agent
// 1's, as its commands are. A call without a rights check (a person's own
// command) names none: the global output folder.
std::string output_agent(const SkillCall& call);

// Folder that relative paths of this call are taken from: the request's
// working folder, else the agent's output folder.
std::filesystem::path base_dir(const SkillCall& call);
// The data folder holding the agent's folders: the call's, else the
// configuration manager's.
std::filesystem::path call_data_dir(const SkillCall& call);
// Where a document made without an output path goes, opened: the agent's
// output folder (created when missing), or in a turn other agents started,
// their exchange folder (the only folder of the agent's such a turn writes)
// as the dispatcher checked it, else checked now. Blocking; throws when the
// folder cannot be made or opened.
OpenedFolderPtr default_output_folder(const SkillCall& call);

// "~" expanded and made absolute against base_dir (no link resolution).
std::filesystem::path expand_path(const std::string& raw, const SkillCall& call);

// A file a reader or file-send was given: `path` (what `raw` names as a
// path) unless nothing lies there and `raw` is a stored file's id
// ("xxxxxxxx-xxx", as a private message's attachment line shows it); then the
// stored file of that id, which the file rule hands only to the agents it
// was shared with. Blocking: looks at the file system.
std::filesystem::path stored_file_or(const std::string& raw, const std::filesystem::path& path);

using FileAccess = tools::FileAccess;

// Refusal text when the asking agent may not touch `path` this way, by the one
// file rule (tools/file_rule.hpp) with the path's links resolved as far as it
// exists. The service's own secret files are refused to every caller; a call
// that checks no rights is refused only those and writes into the service's
// folders outside the agent's own. Nothing when allowed.
std::optional<std::string> access_refusal(const SkillCall& call, const std::filesystem::path& path, FileAccess need);

// The same rule for a file already open, judged by what the descriptor is
// (its identity for the secret files, the path the kernel names it by for
// the folders); `shown` is the path as the model gave it.
std::optional<std::string> opened_refusal(const SkillCall& call, const OpenedFile& file, FileAccess need,
                                          const std::string& shown);

// A file a model named, for a tool that reads or sends it: opened once and
// judged as opened, so a link swapped in after a look at the name cannot
// bring in another file. `file` is set when it may be read; else `refusal`
// (the caller may not read it; a failing rights check refuses) or `error`
// ("File does not exist: ", "Not a file: ", with the path as shown). Read it
// only through `file` (its descriptor or fd_path()), never by name again.
// Blocks on the file system.
struct ModelFile {
  std::filesystem::path path;  // as expanded, before any link
  OpenedFilePtr file;
  std::optional<std::string> refusal;
  std::optional<std::string> error;
  // The failure to report, if any.
  const std::optional<std::string>& failure() const { return refusal ? refusal : error; }
};
// `before_open` runs between the look at the name and the open (tests).
ModelFile checked_model_file(const std::string& raw, const SkillCall& call,
                             const std::function<void()>& before_open = {});
// The same for a path already expanded.
ModelFile checked_open(const SkillCall& call, const std::filesystem::path& path, const std::string& shown,
                       const std::function<void()>& before_open = {});

// A file written for an agent at a path the model or a workflow chose, judged
// before anything is written: the folder it goes into is opened once and
// judged as opened (by the one file rule and the secret-files rule), and the
// file is put there through that folder's descriptor, so a link swapped into
// the path after the look cannot send the write elsewhere. Only a regular file
// is ever replaced.
struct OutputPlace {
  std::filesystem::path path;  // the file, links resolved as far as it exists
  std::optional<std::string> refusal;
  OpenedFolderPtr folder;      // set when allowed
  std::string leaf;            // the file's name in `folder`

  // Writes the file: `write` gets a path that reaches a new name in the judged
  // folder, and what it wrote then takes the file's place (keeping the mode of
  // a file it replaces). Throws on failure, leaving nothing behind.
  void save(const std::function<void(const std::filesystem::path& where)>& write) const;
  // save() of bytes already made (a picture a browser took).
  void save_bytes(std::string_view data) const;
};
// `raw` as the model gave it: blanks and quotes trimmed, "~" expanded, a
// relative path taken from base_dir, links resolved as far as the path exists.
OutputPlace checked_agent_output(const SkillCall& call, const std::string& raw);
// The same for a path already expanded; `shown` names it in refusals. Creates
// the missing folders of a place the rule allows; a folder that cannot be
// made or opened throws.
OutputPlace checked_output(const SkillCall& call, const std::filesystem::path& path, const std::string& shown);

// A new, empty file "<dir>/<stem><ext>", or "<stem>_1<ext>", "<stem>_2<ext>"...
// when taken; created exclusively, so concurrent calls never share a name.
std::filesystem::path reserve_output_file(const std::filesystem::path& dir, const std::string& stem,
                                          const std::string& ext);

// Where a document tool writes: the model's `output_path` as the file rule
// judges it, or, when it gave none, a new file "<stem>_<seconds><ext>"
// reserved in default_output_folder through its descriptor, which
// drop_reserved() removes again when the tool fails before saving.
struct DocumentOutput {
  OutputPlace place;
  std::filesystem::path reserved;  // empty: the model named the file
  void drop_reserved() const;
};
DocumentOutput document_output(const SkillCall& call, const std::string& output_path, const std::string& stem,
                               const std::string& ext);
// The reserved new file alone ("<stem>_<seconds><ext>" in
// default_output_folder), judged as checked_output judges a place.
DocumentOutput default_document_output(const SkillCall& call, const std::string& stem, const std::string& ext);

// Whole epoch seconds of now.
long long epoch_seconds();

// First `max_chars` code points of `text` (all when shorter).
std::string cut_chars(const std::string& text, long long max_chars);
std::size_t char_count(const std::string& text);

// Whole file, refusing files larger than `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t limit, std::string* reason);

}  // namespace corvane::tools::office
