// What makes a text a model, a console user or a command-line user reads
// unreadable: full-width punctuation inside English sentences, and words run
// together (the leftovers of word-by-word translation).
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/regex.hpp"

namespace corvane::test {

// The problems of one text, each a short description; empty when readable.
inline std::vector<std::string> readable_text_problems(const std::string& text) {
  std::vector<std::string> out;
  static const platform::Regex full_width(R"([，。（）：；！？、【】「」])");
  if (full_width.contains(text)) out.push_back("full-width punctuation");
  // Fragments that word-by-word translation left behind; none is an English word.
  static const std::vector<std::string> glued{
      "notClose",     "currentlyretry", "networkunstable", "alreadyActivate", "notWait",       "usageGuide",
      "usagekey",     "behaviorguide",  "Commandreference", "aretask",        "amemory",       "pleaseOutput",
      "pleaseprocess", "Toolinvocation", "calluse",          "innerSet",       "Returnrestore", "ClassLike",
      "ResultQuantity", "keywordOr",    "Validationcode",   "autoFallback",   "supportedImage", "taskalready",
      "toolresult",   "authorityAgent", "whenfront",        "thehas",         "nohas",         "iswhether"};
  for (const auto& g : glued)
    if (text.find(g) != std::string::npos) out.push_back("'" + g + "'");
  // A lower-case letter straight before an upper-case one, outside the known
  // product names and code names, is another sign of two words run together.
  // (A word right after a backslash is an escape written out, such as "\nBody".)
  static const platform::Regex camel(R"((?<!\\)\b[A-Za-z]*[a-z][A-Z][A-Za-z]*\b)");
  static const std::vector<std::string> names{
      "DuckDuckGo", "YouTube", "NetEase",    "arXiv",     "PowerShell", "EastMoney", "PowerPoint",
      "JavaScript", "macOS",   "GitHub",     "OpenAI",    "DeepSeek",   "WeChat",    "iPhone",
      "DevTools",   "WebSocket", "ClawHub",  "LinkedIn",  "TikTok",     "BibTeX",    "LaTeX",
      "McDonald",   "SerpAPI", "WhatsApp",   "DingTalk",  "OAuth",      "JSONPath",  "XPath",
      "PostgreSQL", "MySQL",   "SQLite",     "iOS",       "IntelliJ",   "VSCode",    "TypeScript",
      "NodeJS",     "vLLM",    "LocalAI"};
  for (const auto& m : camel.find_all(text)) {
    const std::string word = m.str(0);
    bool known = false;
    for (const auto& n : names) known = known || word == n;
    if (!known) out.push_back("'" + word + "'");
  }
  return out;
}

// Every "description" and "title" text of a tool schema, with where it sits.
inline void schema_texts(const Json& node, const std::string& where,
                         std::vector<std::pair<std::string, std::string>>& out) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if ((it.key() == "description" || it.key() == "title") && it.value().is_string())
        out.emplace_back(where + "." + it.key(), it.value().get<std::string>());
      else
        schema_texts(it.value(), where + "." + it.key(), out);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) schema_texts(node[i], where + "[" + std::to_string(i) + "]", out);
  }
}

}  // namespace corvane::test
