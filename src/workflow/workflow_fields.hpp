#pragma once
// The fields a workflow's definition takes from a route body, checked whole
// before the store changes: a field of the wrong type (an owner given as a
// number, steps given as text, a schedule given as a word) is refused naming
// it, never stored or read as a default.

#include <optional>
#include <string>

#include "platform/json.hpp"

namespace corvane::workflow {

// Why `body` cannot be taken as a workflow's fields (the text names the
// field), or nothing. `moving`: the body may name a new owner
// (`agent_path`, a non-blank text); otherwise `agent_path`, when given,
// names the route's own agent `owner`.
std::optional<std::string> workflow_body_refusal(const Json& body, const std::string& owner, bool moving);

// The body with what a check admitted in the forms the store keeps: the
// owner as its agent path, `enabled` as true or false.
Json normalized_workflow_body(Json body);

}  // namespace corvane::workflow
