#include "llm/tool_list.hpp"

namespace corvane::llm {

namespace pj = platform::json;

const std::string& ToolList::text() const {
  std::call_once(written_, [this] { text_ = pj::dumps(schemas_); });
  return text_;
}

std::string request_body_text(const Json& body, const ToolList* tools) {
  if (!tools || !body.is_object()) return pj::dumps(body);
  auto slot = body.find("tools");
  if (slot == body.end() || !slot->is_null()) return pj::dumps(body);
  // The members in their order, as dumps writes an object on one line.
  const pj::DumpOptions options;
  std::string out = "{";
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
