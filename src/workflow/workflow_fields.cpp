/*
 * Checks a route body's workflow fields and puts the accepted ones into stored form. A table pairs
 * keys with the kind of value they take; workflow_body_refusal walks it and answers with the first
 * misfit as text, then looks at the owner, which has rules of its own. normalized_workflow_body
 * belongs after that check: it changes spelling only and leaves alone what it cannot read.
 */
#include "workflow/workflow_fields.hpp"

#include "data/permissions.hpp"
#include "platform/text.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::workflow {

namespace {

enum class WorkflowFieldKind { text, list, object, object_or_null, flag, count, text_or_null };

// `wanted` completes the sentence "<key> must be <wanted>, not <type>", so it has to read as a
// noun phrase.
struct WorkflowFieldRule {
  const char* key;
  WorkflowFieldKind kind;
  const char* wanted;
};

// The fields a definition keeps (the store's columns) and what each holds.
constexpr WorkflowFieldRule kWorkflowFields[] = {
    {"name", WorkflowFieldKind::text, "a text"},
    {"description", WorkflowFieldKind::text, "a text"},
    {"steps", WorkflowFieldKind::list, "a list of steps"},
    {"variables", WorkflowFieldKind::object, "an object of variables"},
    {"enabled", WorkflowFieldKind::flag, "true or false"},
    {"schedule", WorkflowFieldKind::text, "a text"},
    {"schedule_config", WorkflowFieldKind::object_or_null, "an object (or null for no schedule)"},
    {"alarm_id", WorkflowFieldKind::text, "a text"},
    {"last_status", WorkflowFieldKind::text, "a text"},
    {"last_run_at", WorkflowFieldKind::text_or_null, "a text or null"},
    {"run_count", WorkflowFieldKind::count, "a whole number of at least 0"},
};

bool workflow_field_fits(const Json& v, WorkflowFieldKind kind) {
  switch (kind) {
    case WorkflowFieldKind::text:
      return v.is_string();
    case WorkflowFieldKind::list:
      return v.is_array();
    case WorkflowFieldKind::object:
      return v.is_object();
    case WorkflowFieldKind::object_or_null:
      return v.is_object() || v.is_null();
    case WorkflowFieldKind::flag:
      // bool_field reads a field of an object, so the bare value is wrapped in one.
      // normalized_workflow_body uses the same helper, so what passes here can be converted there.
      return web::bool_field(Json{{"v", v}}, "v").has_value();
    case WorkflowFieldKind::count:
      // 0 and 7 fit; -1 and 2.0 do not. The unsigned test also admits values too large for the
      // signed read.
      return (v.is_number_integer() && v.get<std::int64_t>() >= 0) || v.is_number_unsigned();
    case WorkflowFieldKind::text_or_null:
      return v.is_string() || v.is_null();
  }
  return false;
}

}  // namespace

std::optional<std::string> workflow_body_refusal(const Json& body, const std::string& owner, bool moving) {
  if (!body.is_object()) return std::string("the body must be a JSON object");
  for (const auto& rule : kWorkflowFields) {
    auto it = body.find(rule.key);
    // Absent fields pass, so a partial update is fine, and keys outside the table are not judged
    // here.
    if (it == body.end() || workflow_field_fits(*it, rule.kind)) continue;
    return std::string(rule.key) + " must be " + rule.wanted + ", not " + web::json_type_name(*it);
  }
  if (auto it = body.find("agent_path"); it != body.end()) {
    // The type test comes first because get_ref throws on a value that is not a string.
    if (!it->is_string() || platform::text::strip(it->get_ref<const std::string&>()).empty())
      return "agent_path must be the agent path of the workflow's owner (a non-empty text such as \"3\"), not " +
             web::json_type_name(*it);
    // same_agent compares agents, not spellings, so another accepted form of the owner's name
    // passes.
    if (!moving && !data::same_agent(it->get_ref<const std::string&>(), owner))
      return "agent_path names agent " + data::agent_reference(it->get_ref<const std::string&>()) +
             ", but this route makes workflows of agent " + data::agent_reference(owner) +
             ": make it with POST /api/workflows/" + data::agent_reference(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

Json normalized_workflow_body(Json body) {
  if (!body.is_object()) return body;
  if (auto it = body.find("agent_path"); it != body.end() && it->is_string())
    *it = data::agent_reference(it->get_ref<const std::string&>());
  // A value bool_field cannot read stays as it was.
  if (auto it = body.find("enabled"); it != body.end())
    if (auto flag = web::bool_field(body, "enabled")) *it = *flag;
  return body;
}

}  // namespace corvane::workflow
