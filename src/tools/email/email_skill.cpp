/*
 * Sends mail over SMTP for agents and manages the settings this needs, behind one tool whose
 * `action` parameter picks the work. A call enters at execute, which asks for the caller's
 * permissions and then hands run to the worker pool; run picks one action method. Settings come
 * from four layers: the call, the saved JSON file, the administrator's configuration section and a
 * built-in provider table, merged by resolve_smtp_config, which keeps a saved login tied to its
 * saved server. Sending, testing and saving pass the server through guard_server before a message
 * goes out or the file is written. The saved password is enciphered on disk, clear in memory and
 * masked in answers.
 */
#include "tools/email/email_skill.hpp"

#include "core/config.hpp"
#include "core/outbound_policy.hpp"

#include <ctime>

#include "data/secret_cipher.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/email/email_access.hpp"
#include "tools/tool_params.hpp"

namespace corvane::tools::email {

namespace {

namespace fs = std::filesystem;
namespace text = platform::text;
namespace tp = tool_params;

std::shared_ptr<spdlog::logger> email_log() { return platform::get_logger("corvane.email"); }


// The rule character takes several bytes in UTF-8, so the line is built by appending a string 47
// times; std::string(47, c) can only repeat a single byte.
std::string email_rule() {
  std::string r;
  for (int i = 0; i < 47; ++i) r += "═";
  return r;
}

// Pads on the right by text::length instead of size(). Text already at or over the width comes
// back whole, never cut: "QQ Mail" at width 12 gains five spaces, "Outlook / Hotmail" none.
std::string email_pad(const std::string& s, std::size_t width) {
  const std::size_t n = text::length(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Reads a missing or null field as empty, which is what lets email_first pass on to the next
// source. Other types come back as their JSON text, so a stored port of 587 reads as "587".
std::string email_field(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The first non-empty text of the candidates.
std::string email_first(std::initializer_list<std::string> values) {
  // Order is priority: callers list the strongest source first. An empty string therefore cannot
  // override a weaker source, it only means "not given".
  for (const auto& v : values)
    if (!v.empty()) return v;
  return {};
}

std::string email_json_text(const Json& j) { return platform::json::dumps(j, 2, false); }

// Leaves the success flag at its default; action_check overwrites it afterwards when the settings
// are incomplete.
SkillResult email_ok(std::string message, std::string output) {
  SkillResult r;
  r.message = std::move(message);
  r.output = std::move(output);
  return r;
}

std::string email_display(const std::string& provider, const std::string& fallback) {
  if (const SmtpPreset* p = find_preset(provider)) return p->display_name;
  return fallback;
}

}  // namespace

// Built on first use and never changed after that, so the pointers find_preset hands out stay
// valid for the life of the program. The vector keeps its order, which is the order of the guide
// and of the provider list. Entries on port 465 use SSL from the start with STARTTLS off; those on
// 587 use STARTTLS and leave use_ssl unset.
const std::vector<std::pair<std::string, SmtpPreset>>& SMTP_PRESETS() {
  static const std::vector<std::pair<std::string, SmtpPreset>> presets = {
      {"gmail",
       {"smtp.gmail.com", 587, true, std::nullopt, "Gmail",
        "An app-specific password is required (not the login password). To create one: Google Account → Security "
        "→ 2-Step Verification → App passwords."}},
      {"qq",
       {"smtp.qq.com", 587, true, std::nullopt, "QQ Mail",
        "An authorization code is required (not the QQ password). To get one: QQ Mail → Settings → Account → "
        "POP3/SMTP service → Generate authorization code."}},
      {"163",
       {"smtp.163.com", 465, false, true, "163 Mail",
        "An authorization code is required. To get one: 163 Mail → Settings → POP3/SMTP/IMAP → turn the service on "
        "and set an authorization password."}},
      {"126",
       {"smtp.126.com", 465, false, true, "126 Mail",
        "An authorization code is required. To get one: 126 Mail → Settings → POP3/SMTP/IMAP → turn the service on "
        "and set an authorization password."}},
      {"outlook",
       {"smtp.office365.com", 587, true, std::nullopt, "Outlook / Hotmail",
        "The login password can be used directly. If two-step verification is on, create an app password."}},
      {"sina",
       {"smtp.sina.com", 587, true, std::nullopt, "Sina Mail",
        "The SMTP service must first be turned on in the mailbox settings."}},
      {"sohu",
       {"smtp.sohu.com", 465, false, true, "Sohu Mail",
        "The SMTP service must first be turned on in the mailbox settings."}},
      {"aliyun",
       {"smtp.qiye.aliyun.com", 465, false, true, "Alibaba Enterprise Mail",
        "Use the enterprise mailbox password; an administrator must grant SMTP permission."}},
      {"tencent_exmail",
       {"smtp.exmail.qq.com", 465, false, true, "Tencent Enterprise Mail",
        "Use the enterprise mailbox password; an administrator must grant SMTP permission."}},
  };
  return presets;
}

// The comparison is exact, so "QQ" finds nothing; action_save lower-cases the name before asking.
// Null is an ordinary answer, given for "custom" and for an empty name, and callers must test for
// it.
const SmtpPreset* find_preset(const std::string& provider) {
  for (const auto& [key, p] : SMTP_PRESETS())
    if (key == provider) return &p;
  return nullptr;
}

Json presets_json() {
  Json out = Json::object();
  for (const auto& [key, p] : SMTP_PRESETS()) {
    Json e = Json::object();
    e["host"] = p.host;
    e["port"] = p.port;
    e["use_tls"] = p.use_tls;
    // Written only where the preset states it: the entry for 163 carries use_ssl true, the one for
    // gmail has no such key.
    if (p.use_ssl) e["use_ssl"] = *p.use_ssl;
    e["display_name"] = p.display_name;
    e["hint"] = p.hint;
    out[key] = std::move(e);
  }
  return out;
}

std::string mask_password(const std::string& password) { return core::mask_secret(password); }

fs::path email_config_path() { return platform::fs::home_dir() / ".corvane" / "data" / "email_config.json"; }

// Never fails towards the caller: a missing file gives an empty object, and one that cannot be
// read, parsed or used as an object gives the same after a warning in the log. Callers that must
// tell "no file" from "no settings" have to look at the file themselves. The password in the
// result is in clear.
Json load_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  try {
    auto data = platform::fs::read_file(path);
    // The throws in this block are caught below, so every kind of failure ends in the same warning
    // and the same empty object.
    if (!data) throw std::runtime_error("cannot read " + path.string());
    std::string why;
    auto parsed = platform::json::parse(*data, &why);
    if (!parsed) throw std::runtime_error(why);
    Json cfg = std::move(*parsed);
    if (!cfg.is_object()) throw std::runtime_error("not a JSON object");
    // `it` points into cfg, so writing through it replaces the password in the object that is
    // returned.
    if (auto it = cfg.find("smtp_password"); it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) {
      const std::string stored = it->get<std::string>();
      // Files written before the password was enciphered hold it in clear;
      // a value that does not decipher is used as written.
      if (data::fernet::looks_like_token(stored)) {
        if (auto clear = data::decrypt_value(stored)) *it = *clear;
      }
    }
    return cfg;
  } catch (const std::exception& e) {
    email_log()->warn("Reading the email settings failed: {}", e.what());
    return Json::object();
  }
}

void save_config(const Json& config, const fs::path& path) {
  // Enciphers a copy, because the caller goes on using its own object with the clear password:
  // action_save still builds its masked listing from it.
  Json stored = config;
  if (auto it = stored.find("smtp_password"); it != stored.end() && it->is_string() && !it->get<std::string>().empty())
    *it = data::encrypt_value(it->get<std::string>());
  // The folder has to exist before the file is written into it. A failure in either step is not
  // caught here and reaches the handler in run.
  platform::fs::create_private_dir(path.parent_path());
  platform::fs::write_private_file(path, platform::json::dumps(stored, 2, false));
  email_log()->info("Email settings saved to {}", path.string());
}

// Gives a section only when it is enabled; a missing configuration, a disabled section and a
// failing read all come out as nothing.
std::optional<core::SMTPConfig> configured_smtp_section() {
  try {
    auto cfg = core::get_config()->config_ptr();
    if (cfg && cfg->smtp.enabled) return cfg->smtp;
  } catch (const std::exception& e) {
    email_log()->warn("The SMTP section of the configuration could not be read: {}", e.what());
  }
  return std::nullopt;
}

// Compares names as written and looks nothing up, so two names of one machine count as different
// servers. The port is part of the identity: the same host on 465 and on 587 is two servers.
bool same_smtp_server(const std::string& host_a, long long port_a, const std::string& host_b, long long port_b) {
  auto norm = [](std::string h) {
    // Spelling that does not change the server is removed first: "SMTP.Gmail.com." becomes
    // "smtp.gmail.com", and "[::1]" becomes "::1".
    h = text::ascii_lower(text::strip(h));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
  };
  return port_a == port_b && norm(host_a) == norm(host_b);
}

namespace {

// The server an enabled section sends to: its host, else its preset's.
std::pair<std::string, long long> email_section_server(const core::SMTPConfig& section) {
  // Only the host falls back to the preset; the port is the section's own, whatever the preset
  // says.
  std::string host = text::strip(section.smtp_host);
  if (host.empty())
    if (const SmtpPreset* p = find_preset(section.provider)) host = p->host;
  return {host, section.smtp_port};
}

// The call's values over the saved ones, field by field.
Json email_merge_settings(const ResolveArgs& a, const Json& file, const std::optional<core::SMTPConfig>& section) {
  // Takes a pointer to the member, so one helper serves every string field and an absent section
  // reads as empty text.
  auto sec = [&](std::string core::SMTPConfig::*member) { return section ? (*section).*member : std::string(); };

  // The provider is settled first because its preset is the last source for the fields below. With
  // nothing in the call, no section and a file holding only provider "qq", the result is
  // smtp.qq.com, port 587, use_tls true and use_ssl false.
  const std::string provider =
      email_first({a.provider, email_field(file, "provider"), sec(&core::SMTPConfig::provider)});
  const SmtpPreset* preset = find_preset(provider);
  Json r = Json::object();
  r["provider"] = provider;
  r["smtp_host"] = email_first({a.smtp_host, email_field(file, "smtp_host"), sec(&core::SMTPConfig::smtp_host),
                                preset ? preset->host : std::string()});
  // Zero means "not given" at each layer, so the search goes on from the call to the file, the
  // section, the preset and at last 587. A file port counts only as a JSON integer; the string
  // "465" is passed over. The result is therefore never zero.
  long long port = a.smtp_port;
  if (port == 0 && file.contains("smtp_port") && file["smtp_port"].is_number_integer())
    port = file["smtp_port"].get<long long>();
  if (port == 0 && section) port = section->smtp_port;
  if (port == 0 && preset) port = preset->port;
  if (port == 0) port = 587;
  r["smtp_port"] = port;
  r["smtp_user"] = email_first({a.smtp_user, email_field(file, "smtp_user"), sec(&core::SMTPConfig::smtp_user)});
  r["smtp_password"] =
      email_first({a.smtp_password, email_field(file, "smtp_password"), sec(&core::SMTPConfig::smtp_password)});
  r["smtp_from"] = email_first({a.smtp_from, email_field(file, "smtp_from"), sec(&core::SMTPConfig::smtp_from)});
  // A flag needs "absent" kept apart from "false", so each layer is tested for presence and not
  // for its value: an explicit false in the call wins over a true in the file.
  bool use_tls = true;
  if (a.use_tls) use_tls = *a.use_tls;
  else if (file.contains("use_tls") && file["use_tls"].is_boolean()) use_tls = file["use_tls"].get<bool>();
  else if (section) use_tls = section->use_tls;
  else if (preset) use_tls = preset->use_tls;
  r["use_tls"] = use_tls;
  // No value of the call is consulted for this one. A preset that leaves it unset counts as false,
  // so with neither file value nor section "163" gives true and "gmail" false.
  bool use_ssl = false;
  if (file.contains("use_ssl") && file["use_ssl"].is_boolean()) use_ssl = file["use_ssl"].get<bool>();
  else if (section) use_ssl = section->use_ssl;
  else if (preset) use_ssl = preset->use_ssl.value_or(false);
  r["use_ssl"] = use_ssl;
  // The sender defaults to the mailbox, so it stays empty only when there is no mailbox either.
  if (r["smtp_from"].get<std::string>().empty() && !r["smtp_user"].get<std::string>().empty())
    r["smtp_from"] = r["smtp_user"];
  return r;
}

}  // namespace

// True when host and port together match the enabled section's server or an entry of the preset
// table; guard_server then skips the outbound check. smtp.gmail.com on 587 matches, the same host
// on 465 does not, unless the section names it.
bool unguarded_smtp_server(const std::string& host, long long port, const std::optional<core::SMTPConfig>& section) {
  if (host.empty()) return false;
  if (section && section->enabled) {
    const auto [admin_host, admin_port] = email_section_server(*section);
    if (!admin_host.empty() && same_smtp_server(host, port, admin_host, admin_port)) return true;
  }
  for (const auto& [key, preset] : SMTP_PRESETS())
    if (same_smtp_server(host, port, preset.host, preset.port)) return true;
  return false;
}

std::optional<std::string> guard_named_server(const std::string& host, long long port,
                                              const platform::outbound::Policy& policy, SmtpTransport& transport) {
  // The range test has to come before the cast below: 65537 cut to 16 bits would be judged as port
  // 1.
  if (port <= 0 || port > 65535) return "Invalid SMTP port: " + std::to_string(port);
  const platform::outbound::Verdict v =
      platform::outbound::check_host(host, static_cast<std::uint16_t>(port), policy);
  if (!v.allowed()) return v.message;
  // Passes the address from the verdict on to the transport, so the judged address is at hand for
  // the connection. The transport is untouched when the server is refused.
  transport.connect_address = v.address.text();
  return std::nullopt;
}

// Loads the file, settles which section may contribute, merges, and then checks that the login
// fits the server it would go to. Throws EmailConfigError when the call leads to another server
// while relying on the saved login; run turns that into a failed result.
Json resolve_smtp_config(const ResolveArgs& a, const fs::path& config_path, const SmtpSectionSource& section_source) {
  const Json file = load_config(config_path);
  std::optional<core::SMTPConfig> section;
  try {
    // A source that throws counts as no section, so the call and the file can still supply the
    // settings.
    if (section_source) section = section_source();
  } catch (const std::exception& e) {
    email_log()->warn("The SMTP section of the configuration could not be read: {}", e.what());
  }
  // From here on the presence of `section` alone means it is enabled.
  if (section && !section->enabled) section.reset();
  // The section's login belongs to the section's server: a server the
  // settings file names gets the file's login or none.
  if (section && !email_field(file, "smtp_host").empty()) {
    // Empty arguments and no section leave the file and its preset as the only sources, which
    // shows the server the file means by itself. A file naming smtp.qq.com with provider "qq" and
    // no port gives 587, so a section for smtp.163.com on 465 is another server.
    const Json file_server = email_merge_settings(ResolveArgs(), file, std::nullopt);
    const auto [admin_host, admin_port] = email_section_server(*section);
    if (!same_smtp_server(file_server["smtp_host"].get<std::string>(), file_server["smtp_port"].get<long long>(),
                          admin_host, admin_port)) {
      // Only the login fields are blanked; the section's remaining values still serve as fallbacks
      // in the merges below.
      section->smtp_user.clear();
      section->smtp_password.clear();
      section->smtp_from.clear();
    }
  }
  Json r = email_merge_settings(a, file, section);
  // Where the saved login belongs: the saved values alone.
  const Json saved = email_merge_settings(ResolveArgs(), file, section);
  // `r` is where this call would send and `saved` is where it would go without the call's values.
  // Both merges use the same trimmed section, so a difference between them can only come from the
  // call.
  const std::string host = r["smtp_host"], saved_host = saved["smtp_host"];
  const long long port = r["smtp_port"], saved_port = saved["smtp_port"];
  // On the saved server the layers may mix freely, so a call can replace a single login field and
  // inherit the others.
  if (same_smtp_server(host, port, saved_host, saved_port)) return r;
  // Another server: nothing of the saved login goes along.
  if ((a.smtp_user.empty() || a.smtp_password.empty()) && !saved["smtp_password"].get<std::string>().empty())
    throw EmailConfigError("The saved mailbox login is only sent to the saved SMTP server (" + saved_host + ":" +
                           std::to_string(saved_port) + "). To send through " + host + ":" + std::to_string(port) +
                           ", give smtp_user and smtp_password for that server.");
  // Reached when the call brought both user and password, or when no password is saved. The merged
  // login fields are overwritten with the call's values, empty ones included, because the merge
  // may have filled the mailbox or the sender from the saved settings.
  r["smtp_user"] = a.smtp_user;
  r["smtp_password"] = a.smtp_password;
  r["smtp_from"] = a.smtp_from.empty() ? a.smtp_user : a.smtp_from;
  return r;
}

std::string setup_guide_text() {
  const std::string rule = email_rule();
  std::vector<std::string> l = {
      rule,
      "📧 Email SMTP setup guide",
      rule,
      "",
      "Method 1 (recommended): the service's mail settings, by the user",
      "  POST /api/smtp with provider, smtp_user (the mailbox) and smtp_password (the authorization code),",
      "  then POST /api/smtp/test to send a test message.",
      "",
      "Method 2: the email tool",
      "  email(action='config_save', provider='qq', smtp_user='yourname@qq.com', smtp_password='Authorization code')",
      "",
      "Supported providers:",
  };
  // These rows come from the preset table, so a new preset shows up here without further work; the
  // advice around them is fixed text.
  for (const auto& [key, p] : SMTP_PRESETS()) l.push_back("  - " + email_pad(p.display_name, 12) + " provider='" + key + "'");
  l.push_back("  - Custom       provider='custom' and set smtp_host yourself");
  l.push_back("");
  l.push_back("Important:");
  l.push_back("  1. QQ Mail needs an authorization code, not the QQ password.");
  l.push_back("  2. 163 and 126 Mail need an authorization password.");
  l.push_back("  3. Gmail needs an app-specific password.");
  l.push_back("  4. Outlook can use the login password.");
  l.push_back(rule);
  return text::join(l, "\n");
}

// ---- the skill -------------------------------------------------------------------

EmailSkill::EmailSkill() : EmailSkill(Options()) {}

EmailSkill::EmailSkill(Options options) : options_(std::move(options)) {
  name = "email";
  category = "communication";
  description =
      "Email skill — send email, check and save the SMTP settings, get the setup guide. On first use, run "
      "action='setup_guide' to see the setup steps. Supports Gmail, QQ Mail, 163 Mail, Outlook and other common "
      "providers.";
  // The declared defaults agree with how the actions read them: an empty string or port 0 means
  // "not given". use_tls is declared without a default, because false would be a real choice
  // there.
  parameters = {
      SkillParameter("action", "string",
                     "Action type: send (send email), config_check (check the settings), setup_guide (setup guide), "
                     "config_save (save the settings), config_load (show the settings), providers (list providers), "
                     "test (test the connection)",
                     true),
      SkillParameter("to", "string", "Recipient email address (several separated by commas); required for send/test",
                     false, Json("")),
      SkillParameter("subject", "string", "Email subject, used by send", false, Json("")),
      SkillParameter("body", "string", "Email body, used by send", false, Json("")),
      SkillParameter("cc", "string", "CC (several separated by commas), optional for send", false, Json("")),
      SkillParameter("content_type", "string", "Body type: plain (plain text, default) or html", false, Json("plain"),
                     std::vector<std::string>{"plain", "html"}),
      SkillParameter("attachments", "string",
                     "Attachment paths as a JSON array string, optional for send, e.g. [\"/tmp/report.pdf\"]", false,
                     Json("")),
      SkillParameter("provider", "string",
                     "Email provider name (used by config_save): gmail, qq, 163, 126, outlook, sina, sohu, aliyun, "
                     "tencent_exmail, custom",
                     false, Json("")),
      SkillParameter("smtp_host", "string",
                     "SMTP server address (used by config_save; required when provider=custom)", false, Json("")),
      SkillParameter("smtp_port", "integer", "SMTP port (set from the provider by default; may be given for custom)",
                     false, Json(0)),
      SkillParameter("smtp_user", "string", "Mailbox address (required for config_save)", false, Json("")),
      SkillParameter("smtp_password", "string", "Authorization code or password (required for config_save)", false,
                     Json("")),
      SkillParameter("smtp_from", "string", "Sender address (optional, defaults to smtp_user)", false, Json("")),
      SkillParameter("use_tls", "boolean", "Whether to use STARTTLS (set from the provider by default)", false),
  };
}

// An empty path in the options selects the default place under the home folder.
fs::path EmailSkill::config_path() const {
  return options_.config_path.empty() ? email_config_path() : options_.config_path;
}

// Asks the source on each call instead of keeping a copy, so a changed configuration takes effect
// at once. When the source fails the answer is nothing, and guard_server then judges the
// administrator's server like one a call named, unless it is also a preset's.
std::optional<core::SMTPConfig> EmailSkill::admin_section() const {
  try {
    auto section = options_.smtp_section ? options_.smtp_section() : configured_smtp_section();
    if (section && section->enabled) return section;
  } catch (const std::exception& e) {
    email_log()->warn("The SMTP section of the configuration could not be read: {}", e.what());
  }
  return std::nullopt;
}

Json EmailSkill::resolve(const ResolveArgs& args) const {
  // The explicit SmtpSectionSource gives both branches of the conditional one type; a plain
  // function name would not match the std::function-like option beside it.
  return resolve_smtp_config(args, config_path(),
                              options_.smtp_section ? options_.smtp_section : SmtpSectionSource(configured_smtp_section));
}

std::optional<std::string> EmailSkill::guard_server(const std::string& host, long long port,
                                                    SmtpTransport& transport) const {
  // An empty host has no server to judge and passes; action_save and action_test turn it down
  // themselves before they get here.
  if (host.empty() || unguarded_smtp_server(host, port, admin_section())) return std::nullopt;
  const platform::outbound::Policy policy = options_.outbound_policy ? options_.outbound_policy() : core::outbound_policy();
  return guard_named_server(host, port, policy, transport);
}

// The order matters: caller_refusal comes first because it opens the attachments and rewrites
// `params` to point at the opened files, then the route rule is asked, and only then does the
// blocking work start. The worker uses `this`, so the skill must outlive the task.
platform::Task<SkillResult> EmailSkill::execute(Json params, SkillCall call) {
  std::vector<OpenedFilePtr> opened;  // the attachments, open until the send is done
  if (auto refusal = caller_refusal(params, call, opened)) co_return SkillResult::failure(*refusal);
  // The saved settings are where every agent's mail goes: saving and showing
  // them are the mail settings routes' work, decided by their rule.
  const std::string action = text::ascii_lower(text::strip(tp::text(params, "action")));
  const bool saving = action == "config_save" || action == "save";
  if (saving || action == "config_load" || action == "load") {
    // Saving has already passed the network check in caller_refusal and must pass this rule as
    // well. The method tells the two apart: POST for writing the settings, GET for showing them.
    RouteAsk ask;
    ask.method = saving ? "POST" : "GET";
    ask.path = "/api/smtp";
    const RouteVerdict verdict = co_await route_decision(call, std::move(ask));
    if (!verdict.allowed) co_return SkillResult::failure(verdict.refusal);
  }
  // The SMTP dialogue and the file work block; they run on the worker pool.
  auto body = [this, params] { return run(params); };
  // The worker got its copy of `params` after the rewrite, so it reads attachments through
  // descriptor paths. Those work only while `opened` holds the files, which it does because this
  // coroutine stays suspended here until the work is finished.
  SkillResult r = co_await platform::offload(body);
  co_return r;
}

SkillResult EmailSkill::run(const Json& params) const {
  // Normalised just as in execute and caller_refusal, so " SEND " means "send" in all three. An
  // alias added below for sending, testing, saving or loading must be added to their conditions
  // too, or it would run without the matching check.
  const std::string action = text::ascii_lower(text::strip(tp::text(params, "action")));
  try {
    if (action.empty()) return SkillResult::failure("Missing action parameter");
    if (action == "send") return action_send(params);
    if (action == "config_check" || action == "check") return action_check(params);
    if (action == "setup_guide" || action == "guide") {
      const std::string guide = setup_guide_text();
      return email_ok(guide, guide);
    }
    if (action == "config_save" || action == "save") return action_save(params);
    if (action == "config_load" || action == "load") return action_load();
    if (action == "providers" || action == "list") return action_providers();
    if (action == "test") return action_test(params);
    return SkillResult::failure("Unknown action: " + action +
                                ". Supports: send, config_check, setup_guide, config_save, config_load, providers, test");
  } catch (const std::exception& e) {
    // The common end for whatever an action does not catch itself, such as the EmailConfigError
    // from resolve or a failed write of the settings file.
    return SkillResult::failure(e.what());
  }
}

SkillResult EmailSkill::action_send(const Json& params) const {
  OutgoingMail mail;
  mail.to = tp::text(params, "to");
  if (text::strip(mail.to).empty())
    return SkillResult::failure(
        "Missing recipient (to). Usage: action='send', to='someone@example.com', subject='Subject', body='Body'");
  mail.subject = tp::text(params, "subject");
  mail.body = tp::text(params, "body");
  mail.cc = tp::text(params, "cc");
  mail.content_type = tp::text(params, "content_type", "plain");
  // A list that caller_refusal accepted arrives here as an array of path and name objects.
  // Malformed input passes through it unchanged, so the string form and the error messages are
  // handled here.
  if (auto it = params.find("attachments"); it != params.end() && !it->is_null()) {
    Json list = *it;
    if (it->is_string()) {
      // The empty string is the parameter's declared default and means no attachments; it must not
      // reach the parser, which would find no JSON in it.
      if (it->get<std::string>().empty()) {
        list = Json::array();
      } else {
        auto parsed = platform::json::parse(it->get<std::string>());
        if (!parsed) return SkillResult::failure("attachments format error: a JSON array string is required");
        list = *parsed;
      }
    }
    if (!list.is_array()) return SkillResult::failure("attachments format error: a JSON array string is required");
    for (const auto& p : list) {
      if (p.is_string()) {
        mail.attachments.push_back(p.get<std::string>());
        // attachments and attachment_names run in parallel by index, so a plain path adds an empty
        // name to keep the two the same length.
        mail.attachment_names.emplace_back();
      } else if (p.is_object() && p.contains("path") && p["path"].is_string()) {
        mail.attachments.push_back(p["path"].get<std::string>());
        mail.attachment_names.push_back(tp::text(p, "name"));
      } else {
        // Never sent without a file the call named.
        return SkillResult::failure(
            "attachments format error: each attachment is a file path or {\"path\": ..., \"name\": ...}");
      }
    }
  }
  ResolveArgs a;
  a.provider = tp::text(params, "provider");
  a.smtp_host = tp::text(params, "smtp_host");
  a.smtp_port = tp::whole_number(params, "smtp_port", 0);
  a.smtp_user = tp::text(params, "smtp_user");
  a.smtp_password = tp::text(params, "smtp_password");
  a.smtp_from = tp::text(params, "smtp_from");
  // Only a real boolean counts. The text "true" leaves use_tls unset, and the saved or preset
  // value decides.
  if (auto it = params.find("use_tls"); it != params.end() && it->is_boolean()) a.use_tls = it->get<bool>();
  // Stands outside the try block below, so a settings error leaves this method and is reported by
  // run.
  const Json cfg = resolve(a);
  // A copy for this one send: the guard writes the connect address into it, and that must not
  // carry over to later sends through the shared options.
  SmtpTransport transport = options_.transport;
  // A server the call names, or one a tool saved, is a model's choice:
  // through the outbound guard. Only the administrator's server is not.
  if (auto refusal = guard_server(cfg["smtp_host"].get<std::string>(), cfg["smtp_port"].get<long long>(), transport))
    return SkillResult::failure(*refusal);
  try {
    const std::string sent = send_email_core(mail, cfg, transport);
    return email_ok(sent, sent);
  } catch (const std::exception& e) {
    return SkillResult::failure(e.what());
  }
}

// Judges the merged settings without contacting a server. Only the provider is taken from the
// call, so the result describes what a send without overrides would use. The password's value
// appears nowhere in the answer, only whether one is set.
SkillResult EmailSkill::action_check(const Json& params) const {
  ResolveArgs a;
  a.provider = tp::text(params, "provider");
  const Json cfg = resolve(a);
  const std::string provider = cfg["provider"], host = cfg["smtp_host"], user = cfg["smtp_user"],
                    password = cfg["smtp_password"], from = cfg["smtp_from"];
  const long long port = cfg["smtp_port"];
  Json checks = Json::object();
  checks["smtp_host"] = !host.empty();
  // The merge ends at 587 when no layer names a port, so this entry does not by itself make the
  // settings incomplete.
  checks["smtp_port"] = port != 0;
  checks["smtp_user"] = !user.empty();
  checks["smtp_password"] = !password.empty();
  checks["smtp_from"] = !from.empty();
  bool complete = true;
  for (const auto& [k, v] : checks.items()) complete = complete && v.get<bool>();
  auto line = [](const std::string& label, const std::string& value) {
    return label + (value.empty() ? std::string("❌ Not set") : "✅ " + value);
  };
  std::vector<std::string> l = {std::string("📧 Email settings check: ") + (complete ? "✅ Complete" : "❌ Incomplete"),
                                ""};
  l.push_back(line("Provider: ", email_display(provider, provider)));
  l.push_back(line("Server: ", host));
  l.push_back(line("Port: ", port ? std::to_string(port) : std::string()));
  l.push_back(line("Mailbox: ", user));
  l.push_back(std::string("Password: ") + (password.empty() ? "❌ Not set" : "✅ Set"));
  l.push_back(std::string("Sender: ") + (from.empty() ? "⚠️ The mailbox address will be used" : "✅ " + from));
  if (!complete) {
    l.push_back("");
    l.push_back("Next steps:");
    l.push_back("  1. Run action='setup_guide' to see how to set up the mailbox");
    l.push_back("  2. Run action='config_save' with provider, smtp_user and smtp_password");
    l.push_back("  3. Run action='test' to send a test message");
  }
  Json out = Json::object();
  out["configured"] = complete;
  out["provider"] = provider;
  out["checks"] = checks;
  SkillResult r = email_ok(text::join(l, "\n"), email_json_text(out));
  // Incomplete settings count as a failed call, yet message and output stay filled so the caller
  // still sees which entries are missing.
  r.success = complete;
  if (!complete) r.error = "Email settings are incomplete";
  return r;
}

namespace {

// Takes the object with the clear password and masks it here, so callers need not do so first. A
// missing use_tls is shown as "no".
std::string email_listing(const std::string& heading, const Json& saved, const std::string& provider_label) {
  std::vector<std::string> l = {heading};
  l.push_back("  Provider: " + provider_label);
  l.push_back("  Server: " + email_field(saved, "smtp_host") + ":" + email_field(saved, "smtp_port"));
  l.push_back("  Mailbox: " + email_field(saved, "smtp_user"));
  l.push_back("  Password: " + mask_password(email_field(saved, "smtp_password")));
  l.push_back("  Sender: " + email_field(saved, "smtp_from"));
  l.push_back(std::string("  TLS: ") + (saved.value("use_tls", false) ? "yes" : "no"));
  return text::join(l, "\n");
}

// Takes its argument by value, so the caller's object keeps the clear password.
Json email_masked(Json saved) {
  if (saved.contains("smtp_password")) saved["smtp_password"] = mask_password(email_field(saved, "smtp_password"));
  return saved;
}

}  // namespace

// Checks the input, completes it from the preset, has the server judged and writes the file last,
// so a refused call leaves the stored settings as they were.
SkillResult EmailSkill::action_save(const Json& params) const {
  const std::string provider = text::ascii_lower(text::strip(tp::text(params, "provider")));
  const std::string host = text::strip(tp::text(params, "smtp_host"));
  const std::string user = text::strip(tp::text(params, "smtp_user"));
  // Not stripped like its neighbours, since blanks may belong to a password. A trailing line break
  // therefore survives to the check below and is refused there.
  const std::string password = tp::text(params, "smtp_password");
  const std::string from = text::strip(tp::text(params, "smtp_from"));
  const long long port = tp::whole_number(params, "smtp_port", 0);
  if (user.empty()) return SkillResult::failure("Saving the settings requires smtp_user (the mailbox address)");
  if (password.empty())
    return SkillResult::failure("Saving the settings requires smtp_password (the authorization code/password)");
  if (provider == "custom" && host.empty())
    return SkillResult::failure("A custom provider (custom) requires smtp_host (the SMTP server address)");
  // SMTP commands and mail headers end at a line break, so a value containing one would spill over
  // into a line of its own.
  for (const auto* v : {&provider, &host, &user, &password, &from})
    if (v->find_first_of("\r\n") != std::string::npos)
      return SkillResult::failure("Email settings must not contain line breaks");
  const SmtpPreset* preset = find_preset(provider);
  Json saved = Json::object();
  saved["provider"] = provider;
  // The host given in the call wins over the preset's. Provider "163" with neither host nor port
  // gives smtp.163.com and 465; "custom" with a host and no port gives 587.
  saved["smtp_host"] = host.empty() && preset ? preset->host : host;
  saved["smtp_port"] = port != 0 ? port : preset ? preset->port : 587;
  saved["smtp_user"] = user;
  saved["smtp_password"] = password;
  if (core::looks_masked(password)) {
    // The masked form config_load answered keeps the stored password, for the
    // same server and mailbox only: it never goes to another one.
    const Json stored = load_config(config_path());
    // load_config has already deciphered this value, so it is the clear password, and save_config
    // enciphers it afresh. Host and mailbox are compared character by character, so even a change
    // of case asks for the password again.
    const std::string kept = email_field(stored, "smtp_password");
    if (kept.empty() || email_field(stored, "smtp_host") != saved["smtp_host"].get<std::string>() ||
        email_field(stored, "smtp_user") != user)
      return SkillResult::failure("smtp_password is the masked form of a stored password: give the password itself "
                                  "(a stored one is kept only for the same server and mailbox)");
    saved["smtp_password"] = kept;
  }
  saved["smtp_from"] = from.empty() ? user : from;
  if (auto it = params.find("use_tls"); it != params.end() && it->is_boolean()) saved["use_tls"] = it->get<bool>();
  else saved["use_tls"] = preset ? preset->use_tls : true;
  // Comes from the preset alone, so a custom server is saved with false.
  saved["use_ssl"] = preset ? preset->use_ssl.value_or(false) : false;
  // Catches a misspelt or empty provider given without a host; "custom" without one was refused
  // further up.
  if (saved["smtp_host"].get<std::string>().empty())
    return SkillResult::failure(
        "smtp_host is not set. Please give a provider (such as qq, gmail or 163) or fill in smtp_host yourself.");
  // Every agent's mail goes where this file says: a server the outbound
  // guard refuses is not saved.
  SmtpTransport probe = options_.transport;
  // Only the verdict matters here. The address put into `probe` is dropped, and each later send
  // goes through guard_server again.
  if (auto refusal = guard_server(saved["smtp_host"].get<std::string>(), saved["smtp_port"].get<long long>(), probe))
    return SkillResult::failure(*refusal);
  save_config(saved, config_path());
  std::string msg = email_listing("✅ Email settings saved:", saved, preset ? preset->display_name : "Custom");
  msg += "\n\nRun action='test' to send a test message.";
  return email_ok(msg, email_json_text(email_masked(saved)));
}

SkillResult EmailSkill::action_load() const {
  std::error_code ec;
  const Json saved = load_config(config_path());
  // No file, a file that could not be read and an empty object all get this same answer, as a
  // success and not an error. The administrator's section is not looked at, so settings made there
  // do not show up here.
  if (!fs::exists(config_path(), ec) || saved.empty())
    return email_ok("No email settings yet. Please use action='setup_guide' to see the setup steps.", "{}");
  const std::string provider = email_field(saved, "provider");
  // A preset shows its display name, an unknown provider the name it was saved under, and an empty
  // one "Custom".
  const std::string label = email_display(provider, provider.empty() ? std::string("Custom") : provider);
  return email_ok(email_listing("📧 Current email settings:", saved, label), email_json_text(email_masked(saved)));
}

// Answers from the preset table alone and reads no settings, so it works before anything is
// configured. The JSON output holds just host and port; the TLS flags and hints are left out.
SkillResult EmailSkill::action_providers() const {
  std::vector<std::string> l = {"📧 Supported email providers:"};
  Json out = Json::object();
  for (const auto& [key, p] : SMTP_PRESETS()) {
    l.push_back("  " + email_pad(p.display_name, 14) + " provider='" + key + "'  (" + p.host + ":" +
                std::to_string(p.port) + ")");
    out[key] = Json{{"host", p.host}, {"port", p.port}};
  }
  l.push_back("  " + email_pad("Custom", 14) + " provider='custom'  (set smtp_host yourself)");
  l.push_back("");
  l.push_back("To set one up: email(action='config_save', provider='qq', smtp_user='...', smtp_password='...')");
  return email_ok(text::join(l, "\n"), email_json_text(out));
}

// Sends a real message with the merged settings, taking only the provider and the recipient from
// the call.
SkillResult EmailSkill::action_test(const Json& params) const {
  ResolveArgs a;
  a.provider = tp::text(params, "provider");
  const Json cfg = resolve(a);
  std::vector<std::string> missing;
  // Port and sender need no test, since the merge supplies 587 for the one and the mailbox for the
  // other.
  for (const char* k : {"smtp_host", "smtp_user", "smtp_password"})
    if (cfg[k].get<std::string>().empty()) missing.push_back(k);
  if (!missing.empty())
    return SkillResult::failure("Cannot test: the settings are incomplete (" + text::join(missing, ", ") +
                                ").\n\n📋 Setup guide:\n" + setup_guide_text());
  OutgoingMail mail;
  mail.to = text::strip(tp::text(params, "to"));
  // Without a recipient the mailbox writes to itself, which shows that sending works without
  // bothering anyone else.
  if (mail.to.empty()) mail.to = cfg["smtp_user"].get<std::string>();
  mail.subject = "Corvane Email Test";
  // This runs on the worker pool, where tests may overlap; localtime_r fills a local tm, while
  // localtime would share one static buffer between threads.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The format gives 19 characters for a four-digit year, so 32 bytes leave room for the closing
  // zero.
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  mail.body = "This is a test message from Corvane.\n\nSMTP server: " + cfg["smtp_host"].get<std::string>() + ":" +
              std::to_string(cfg["smtp_port"].get<long long>()) + "\nSender: " + cfg["smtp_from"].get<std::string>() +
              "\nTime: " + when + "\n";
  SmtpTransport transport = options_.transport;
  if (auto refusal = guard_server(cfg["smtp_host"].get<std::string>(), cfg["smtp_port"].get<long long>(), transport))
    return SkillResult::failure(*refusal);
  try {
    const std::string sent = send_email_core(mail, cfg, transport);
    const std::string msg = "✅ Test email sent to " + mail.to +
                            ", please check the inbox (including the spam folder).\n" + sent;
    return email_ok(msg, msg);
  } catch (const EmailConfigError& e) {
    // A settings error from the send goes out in its own words, without the "Test failed" prefix.
    // This handler must stay ahead of the general one, which would otherwise take it.
    return SkillResult::failure(e.what());
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("❌ Test failed: ") + e.what());
  }
}

}  // namespace corvane::tools::email
