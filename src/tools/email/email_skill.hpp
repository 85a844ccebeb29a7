#pragma once
// The `email` tool: sends e-mail from the user's own mailbox over SMTP and
// walks the user through setting the mailbox up (check, save, show the
// settings, list providers, a setup guide, a test message). The module also
// holds what other parts share: the provider presets, the settings file
// "email_config.json" (password enciphered at rest), the settings resolution
// and the sender.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "platform/outbound_guard.hpp"
#include "tools/skill.hpp"

namespace corvane::tools::email {

struct SmtpPreset {
  std::string host;
  int port = 587;
  bool use_tls = false;
  std::optional<bool> use_ssl;  // absent in the STARTTLS presets
  std::string display_name;
  std::string hint;
};

// Provider key -> preset, in listing order.
const std::vector<std::pair<std::string, SmtpPreset>>& SMTP_PRESETS();
const SmtpPreset* find_preset(const std::string& provider);
// The presets as the JSON map other components read.
Json presets_json();

// Missing settings and refused logins ("value errors").
class EmailConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// Every other send failure.
class EmailSendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the sender reaches the server; tests give their own CA and address.
struct SmtpTransport {
  std::string ca_file;  // empty: the system's trust store
  long timeout_seconds = 30;  // per network operation
  // The address the server's name was checked at (outbound guard); empty:
  // curl looks the name up itself (the saved server).
  std::string connect_address;
};

// Checks a server the call names (not the saved one) through the outbound
// guard and pins `transport` to the checked address; the refusal text, or
// nothing when the server may be reached.
std::optional<std::string> guard_named_server(const std::string& host, long long port,
                                              const platform::outbound::Policy& policy, SmtpTransport& transport);

// Whether host:port is a server no model chose: the administrator's own (the
// enabled `smtp` section's host, else its provider's preset host, on its
// port) or a provider preset's own host and port. Every other server, a
// saved one included (the settings file is written by the `email` tool),
// goes through the outbound guard when saved and when sent to.
bool unguarded_smtp_server(const std::string& host, long long port, const std::optional<core::SMTPConfig>& section);

// "~/.corvane/data/email_config.json".
std::filesystem::path email_config_path();
// The file as a map with the password in clear; an empty map when missing or unreadable.
Json load_config(const std::filesystem::path& path = email_config_path());
// Writes the map whole (atomically, 0600) with the password enciphered.
void save_config(const Json& config, const std::filesystem::path& path = email_config_path());

struct ResolveArgs {
  std::string provider, smtp_host;
  long long smtp_port = 0;
  std::string smtp_user, smtp_password, smtp_from;
  std::optional<bool> use_tls;
};

// The `smtp` section of the configuration when it is enabled; nothing otherwise.
using SmtpSectionSource = std::function<std::optional<core::SMTPConfig>()>;
std::optional<core::SMTPConfig> configured_smtp_section();

// Whether two host and port pairs name the same SMTP server (host names
// compared without case, brackets or a trailing dot).
bool same_smtp_server(const std::string& host_a, long long port_a, const std::string& host_b, long long port_b);

// The settings a call sends with: the call's own values over the saved ones
// (the settings file, then the configuration's section, then the provider's
// preset). The saved login goes only to the saved server: when the call names
// another server (host or port) it must bring its own smtp_user and
// smtp_password, or EmailConfigError is thrown. Likewise the section's login
// never goes to a server the settings file names.
Json resolve_smtp_config(const ResolveArgs& args, const std::filesystem::path& config_path = email_config_path(),
                          const SmtpSectionSource& section = configured_smtp_section);

struct OutgoingMail {
  std::string to, subject, body, cc;
  std::string content_type = "plain";
  std::vector<std::string> attachments;
  // The name each attachment goes by, where it is not the file name of its
  // path (an opened file read through its descriptor); "" or missing: the
  // path's file name.
  std::vector<std::string> attachment_names;
};

// The whole message (headers and MIME parts, CRLF line ends). Header values
// holding a line break are refused (EmailSendError); non-ASCII is encoded.
std::string build_message(const OutgoingMail& mail, const std::string& from, const std::string& date,
                          const std::string& message_id);
// Envelope recipients: `to` then `cc`, split at commas, trimmed, empty items dropped.
std::vector<std::string> envelope_recipients(const std::string& to, const std::string& cc);

// Sends one message; blocking. Returns the success text; throws
// EmailConfigError for missing settings and refused logins, EmailSendError otherwise.
std::string send_email_core(const OutgoingMail& mail, const Json& smtp_config, const SmtpTransport& transport);

std::string setup_guide_text();
// "***" + the last four characters, or "****" for four characters or fewer.
std::string mask_password(const std::string& password);

class EmailSkill : public Skill {
 public:
  struct Options {
    std::filesystem::path config_path;  // empty: email_config_path()
    SmtpSectionSource smtp_section;     // empty: the live configuration
    SmtpTransport transport;
    // What a server named by the call may be; empty: the live configuration.
    std::function<platform::outbound::Policy()> outbound_policy;
  };
  EmailSkill();
  explicit EmailSkill(Options options);

  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  // The synchronous core; blocks while a message is sent.
  SkillResult run(const Json& params) const;

 private:
  std::filesystem::path config_path() const;
  std::optional<core::SMTPConfig> admin_section() const;
  Json resolve(const ResolveArgs& args) const;
  // The refusal when the call may not reach host:port; else `transport` is
  // pinned to the checked address (left as it is for an unguarded server).
  std::optional<std::string> guard_server(const std::string& host, long long port, SmtpTransport& transport) const;
  SkillResult action_send(const Json& params) const;
  SkillResult action_check(const Json& params) const;
  SkillResult action_save(const Json& params) const;
  SkillResult action_load() const;
  SkillResult action_providers() const;
  SkillResult action_test(const Json& params) const;

  Options options_;
};

}  // namespace corvane::tools::email
