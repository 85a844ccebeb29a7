/*
 * Holds the config helper prompt to the server's route table, so a route that the prompt names but
 * the server lacks fails a test. Both sides are first brought to one shape, in which a path
 * parameter is a bare {}, and are then compared as "METHOD path" strings. The reference table and
 * the example calls in the prompt are read separately, each with a minimum count.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "admin/agents.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"

namespace corvane::test {
namespace {

// "/api/agents/{name:[^/]+}/soul" and "/api/agents/{path}/soul" compare equal.
std::string prompt_route_shape(const std::string& path) {
  std::string out;
  int depth = 0;
  for (char c : path) {
    // Only the outermost brace writes {}, so a quantifier inside a parameter's pattern, as in
    // {id:[0-9]{4}}, still gives a single {}.
    if (c == '{') {
      if (depth++ == 0) out += "{}";
    } else if (c == '}') {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

TEST(ConfigHelperPrompt, ReferenceRowsNameRealRoutes) {
  std::set<std::string> routes;
  for (const auto& r : web::route_table()) routes.insert(std::string(r.method) + " " + prompt_route_shape(r.path));

  const std::string prompt = admin::CONFIG_HELPER_PROMPT;
  static const std::regex row(R"(^\| ([A-Z/]+) \| (/[^ ]*) \|)");
  std::istringstream in(prompt);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    ++rows;
    // A row may list several methods in one cell: GET/PUT is split, and each method must have its
    // own route.
    for (const auto& method : platform::text::split(m[1].str(), "/"))
      EXPECT_TRUE(routes.count(method + " " + prompt_route_shape(m[2].str()))) << method << " " << m[2].str();
  }
  // The reference is read at all (a changed table layout would read as none).
  EXPECT_GT(rows, 50);
  // The examples' calls name real routes too.
  static const std::regex call(R"#(admin-api\(method="([A-Z]+)", path="([^"]+)")#");
  int calls = 0;
  for (std::sregex_iterator it(prompt.begin(), prompt.end(), call), end; it != end; ++it, ++calls) {
    // Examples carry concrete values, so a segment of digits or Sales becomes {}: /api/x/12/y
    // turns into /api/x/{}/y. The lookahead leaves the next slash unread, which lets two such
    // segments in a row both match.
    std::string path = std::regex_replace((*it)[2].str(), std::regex(R"(/(\d+|Sales)(?=/|$))"), "/{}");
    EXPECT_TRUE(routes.count((*it)[1].str() + " " + path)) << (*it)[0].str();
  }
  EXPECT_GE(calls, 10);
  EXPECT_NE(prompt.find("# ⚠️ Most Important Rule: You must use the admin-api tool for all operations!"), std::string::npos);
  EXPECT_NE(prompt.find("⚠️ Deletion is irreversible, you must confirm with the user before proceeding!"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
