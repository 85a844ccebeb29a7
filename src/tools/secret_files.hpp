#pragma once
// The service's own secret files: the configuration (keys and passwords in
// clear), the API token, the cipher key, saved mailbox and tunnel logins,
// agent records with their credentials, configuration backups, the remote
// desktop's passwords, browser profiles (logins and cookies), the Ovix
// identities (private keys), every database
// of the service, and this process's own /proc entries (its environment holds
// the API token). No tool reads, sends, attaches or writes one of them for a
// model, whatever rights the agent holds: every tool that takes a path from a
// model asks here, after its own rights checks or before them.
//
// Links count as what they lead to: symbolic links are resolved before the
// check, and a file with more than one hard link is compared by identity with
// the named secret files. Work areas (the agents' workspaces, the shared
// workspace, the uploads) hold user files: only links into the secret places
// are refused there.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvane::tools {

// The rule with the service's folders looked up once, for a walk over many
// files. Never throws.
class SecretFiles {
 public:
  SecretFiles();
  ~SecretFiles();
  bool contains(const std::filesystem::path& path) const;
  bool contains_fd(int fd) const;

  struct Places;

 private:
  std::unique_ptr<const Places> places_;
};

// Whether `path` (made absolute, symbolic links resolved) is one of the
// service's own secret files. Never throws.
bool is_service_secret(const std::filesystem::path& path);

// The same question for a file already open: the file the descriptor names
// now, so a link swapped after a path check cannot slip another file in.
bool is_service_secret_fd(int fd);

// The refusal a tool answers for a secret file, naming the path as the model
// gave it; nothing when the path is no secret.
std::optional<std::string> secret_file_refusal(const std::filesystem::path& path, const std::string& shown = {});

// The refusal text itself.
std::string secret_file_refusal_text(const std::string& shown);

}  // namespace corvane::tools
