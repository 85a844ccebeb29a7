/*
 * Builds message records, converts them to and from JSON, and produces the exact text that is
 * signed. Signing and verifying both go through signing_input, so the two sides agree only if its
 * output is identical byte for byte. Missing ids and timestamps must be filled in before signing,
 * since both are part of that text. For the relay, the clear fields and the signature are packed
 * together into one payload.
 */
#include "communication/message.hpp"

#include <chrono>

#include "communication/crypto.hpp"
#include "platform/text.hpp"

namespace corvane::communication {

namespace {

void message_quote(std::string& out, const std::string& s) {
  static constexpr char digits[] = "0123456789abcdef";
  auto u16 = [&](unsigned v) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out.push_back(digits[(v >> sh) & 15]);
  };
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = platform::text::decode_next(s, pos);
    switch (cp) {
      // Each continue here moves on to the next character of the while loop, so a short escape is
      // not followed by the generic output below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7e) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xffff) {
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      u16(0xd800 + (v >> 10));
      u16(0xdc00 + (v & 0x3ff));
    } else {
      u16(static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

// Missing and null values give the fallback, while other non-string values are kept as their JSON
// text, so a numeric id 42 becomes "42".
std::string message_str(const Json& d, const char* key, std::string fallback = {}) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string new_message_id() {
  std::string hex = to_hex(random_bytes(8));
  hex[12] = '4';
  return hex;
}

double epoch_seconds(const platform::Clock* clock) {
  auto now = clock ? clock->now() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

// A timestamp of exactly 0 counts as missing. Values already set are kept, so calling this twice
// changes nothing more.
void Message::fill_defaults(const platform::Clock* clock) {
  if (id.empty()) id = new_message_id();
  if (timestamp == 0) timestamp = epoch_seconds(clock);
}

Message Message::make(std::string from, std::string to, std::string content, std::string msg_type,
                      const platform::Clock* clock) {
  Message m;
  m.from_agent = std::move(from);
  m.to_agent = std::move(to);
  m.content = std::move(content);
  m.msg_type = std::move(msg_type);
  m.fill_defaults(clock);
  return m;
}

Json Message::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["from_agent"] = from_agent;
  d["to_agent"] = to_agent;
  d["content"] = content;
  d["timestamp"] = timestamp;
  d["encrypted"] = encrypted;
  d["signature"] = signature;
  d["msg_type"] = msg_type;
  return d;
}

// Input that is not an object yields a message with defaults only, and a timestamp or encrypted
// flag of the wrong type is ignored.
Message Message::from_dict(const Json& d, const platform::Clock* clock) {
  Message m;
  if (d.is_object()) {
    m.id = message_str(d, "id");
    m.from_agent = message_str(d, "from_agent");
    m.to_agent = message_str(d, "to_agent");
    m.content = message_str(d, "content");
    if (auto it = d.find("timestamp"); it != d.end() && it->is_number()) m.timestamp = it->get<double>();
    if (auto it = d.find("encrypted"); it != d.end() && it->is_boolean()) m.encrypted = it->get<bool>();
    m.signature = message_str(d, "signature");
    m.msg_type = message_str(d, "msg_type", "text");
  }
  m.fill_defaults(clock);
  return m;
}

std::string Message::to_json() const { return platform::json::dumps(to_dict(), -1, false); }

// Key order, spacing and the short names "from", "to" and "type" are part of the signed format;
// changing any of them makes existing signatures fail. The encrypted flag is not covered.
std::string signing_input(const std::string& id, const std::string& from, const std::string& to,
                          const std::string& content, double timestamp, const std::string& msg_type) {
  std::string out = "{\"content\": ";
  message_quote(out, content);
  out += ", \"from\": ";
  message_quote(out, from);
  out += ", \"id\": ";
  message_quote(out, id);
  out += ", \"timestamp\": ";
  out += platform::json::float_repr(timestamp);
  out += ", \"to\": ";
  message_quote(out, to);
  out += ", \"type\": ";
  message_quote(out, msg_type);
  out += "}";
  return out;
}

// Call this last: changing any covered field afterwards invalidates the signature.
void sign_message(Message& m, const std::string& seed) {
  m.signature = to_hex(sign(seed, signing_input(m.id, m.from_agent, m.to_agent, m.content, m.timestamp, m.msg_type)));
}

bool verify_message(const Message& m, const std::string& ed_public) {
  try {
    std::string sig = from_hex(m.signature);
    // A channel may relabel msg_type on receipt, so the type that was signed is used when it is
    // recorded.
    const std::string& type = m.signed_type.empty() ? m.msg_type : m.signed_type;
    return verify(ed_public, signing_input(m.id, m.from_agent, m.to_agent, m.content, m.timestamp, type), sig);
  } catch (const std::exception&) {
    return false;
  }
}

// Sender and recipient are left out; the receiver takes them from the envelope when it rebuilds
// the signed text.
Json sealed_payload(const Message& m) {
  Json p = Json::object();
  p["content"] = m.content;
  p["timestamp"] = m.timestamp;
  p["msg_type"] = m.msg_type;
  p["msg_id"] = m.id;
  p["signature"] = m.signature;
  return p;
}

}  // namespace corvane::communication
