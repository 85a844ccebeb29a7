#pragma once
// Tool schemas offered to many model calls (every turn of an agent until its
// settings change): the list, and its JSON text written once. A request body
// that carries the list takes the text as it is instead of copying and
// writing the schemas again for every call.

#include <mutex>
#include <string>

#include "platform/json.hpp"

namespace corvane::llm {

class ToolList {
 public:
  explicit ToolList(Json schemas) : schemas_(std::move(schemas)) {}
  ToolList(const ToolList&) = delete;
  ToolList& operator=(const ToolList&) = delete;

  const Json& schemas() const { return schemas_; }
  // Nothing to offer: not an array, or an empty one.
  bool empty() const { return !schemas_.is_array() || schemas_.empty(); }
  // json::dumps(schemas()), written on first use; safe from any thread.
  const std::string& text() const;

 private:
  Json schemas_;
  mutable std::once_flag written_;
  mutable std::string text_;
};

// The JSON text of a request body (json::dumps(body)), except that a null
// "tools" member is written as `tools`'s text: the body holds a placeholder
// where the shared list goes. Without `tools` it is json::dumps(body).
std::string request_body_text(const Json& body, const ToolList* tools);

}  // namespace corvane::llm
