#pragma once
// Helpers shared by the registry's source files (not part of its interface).

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <string_view>

#include "data/store_error.hpp"
#include "platform/json.hpp"

namespace corvane::data::detail {

// How the registry names itself in its StoreError messages.
inline constexpr std::string_view kRegistryStore = "agent registry";

// Python-style truth value of a JSON value.
bool truthy(const Json& v);

// JSON text as the registry writes it: ", " / ": " separators, non-ASCII as itself.
std::string json_text(const Json& v);

// Binds a JSON value by its type: text, integer, real, null; lists and maps as JSON text.
void bind_json(SQLite::Statement& st, int index, const Json& v);

// The current row as column name -> value.
Json row_to_json(SQLite::Statement& st);

// Host local time, ISO 8601 with a six-digit fraction (left out when zero), no offset.
std::string local_iso_now();

// Value of `key` in `map`, or `fallback` when the key is absent.
const Json& value_or(const Json& map, const char* key, const Json& fallback);

// The key an agent's alarms, workflows, runs and secrets are kept under: the
// main agent's under "1", whichever of its spellings ("default",
// "main_agent") the caller used, so a reader never misses a row that was
// written under another of them. Any other text is kept as it is.
std::string owner_key(const std::string& agent_path);

}  // namespace corvane::data::detail
