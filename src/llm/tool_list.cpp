#include "llm/tool_list.hpp"

namespace corvane::llm {

namespace pj = platform::json;

const std::string& ToolList::text() const {
  std::call_once(written_, [this] { text_ = pj::dumps(schemas_); });
  return text_;
}

namespace {

// About what the JSON text of `value` takes, escapes aside.
std::size_t text_size(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  std::size_t size = 8;
  if (value.is_array()) {
    for (const auto& item : value) size += text_size(item) + 2;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) size += it.key().size() + 4 + text_size(it.value());
  }
  return size;
}

}  // namespace

std::string request_body_text(const Json& body, const ToolList* tools) {
  if (!tools || !body.is_object()) return pj::dumps(body);
  auto slot = body.find("tools");
  if (slot == body.end() || !slot->is_null()) return pj::dumps(body);
  // The members in their order, as dumps writes an object on one line,
  // into room for all of them (and the escapes of a long prompt's lines):
  // a body of many kilobytes is not copied again as it grows.
  const pj::DumpOptions options;
  const std::size_t rest = text_size(body);
  std::string out;
  out.reserve(tools->text().size() + rest + rest / 16 + 256);
  out += "{";
  bool first = true;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    pj::dump_to(out, Json(it.key()), options);
    out += ": ";
    if (it == slot) {
      out += tools->text();
    } else {
      pj::dump_to(out, it.value(), options);
    }
  }
  out += "}";
  return out;
}

}  // namespace corvane::llm
