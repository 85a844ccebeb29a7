// Who a group message mentions: the tokens read from a text and the members
// they name, as pure functions of the text, the group and the members' names.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "org/group_mentions.hpp"
#include "org/group_records.hpp"

namespace corvane::test {
namespace {

using Tokens = std::vector<std::string>;
using Paths = std::set<std::string>;

TEST(GroupMentionTokens, TableOfTexts) {
  struct Case {
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"no mention here", {}},
      {"hi @Writer", {"writer"}},
      {"@WRITER and @writer", {"writer", "writer"}},
      // A name with a space: the token ends at the space.
      {"@Ann Lee please", {"ann"}},
      // ASCII and full-width stop characters end a token.
      {"@writer, @tester: @3; @4! @5? (@6)", {"writer", "tester", "3", "4", "5", "6"}},
      {"@writer，@tester：@3；@4！@5？@6、@7）@8》@9」", {"writer", "tester", "3", "4", "5", "6", "7", "8", "9"}},
      {"@writer。then", {"writer"}},
      // An ASCII full stop is no stop character: it stays in the token.
      {"ask @writer.", {"writer."}},
      // A character that is neither space nor stop joins the token.
      {"@Writer你好", {"writer你好"}},
      {"@all", {"all"}},
      {"@所有人 @大家", {"所有人", "大家"}},
      // A lone "@" is no mention.
      {"@ alone", {}},
      {"ends with @", {}},
      {"@@writer", {"@writer"}},
      // Nothing is special about an "@" inside a word: an address's domain
      // and a URL path segment are read as tokens like any other.
      {"mail ann@writer.com", {"writer.com"}},
      {"mail bob@writer", {"writer"}},
      {"see https://example.com/@writer", {"writer"}},
      {"tab\t@writer\nnext", {"writer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(org::group_mention_tokens(c.text), c.tokens) << c.text;
}

TEST(GroupMentionTokens, AllWords) {
  for (const char* w : {"all", "allperson", "所有人", "大家"}) EXPECT_TRUE(org::is_group_all_word(w)) << w;
  // The check takes a lower-cased token, whole.
  for (const char* w : {"ALL", "allx", "al", "everyone", ""}) EXPECT_FALSE(org::is_group_all_word(w)) << w;
}

// Members: "3" named Writer; "4" with the nickname tess; "agents/ann" named
// "Ann Lee"; "5" named Mo, muted; "6" named Tess.
org::Group mention_group() {
  org::Group g;
  g.id = "g1";
  auto add = [&](std::string path, std::string nickname, bool muted) {
    org::GroupMember m;
    m.agent_path = std::move(path);
    m.nickname = std::move(nickname);
    m.muted = muted;
    g.add_member(std::move(m), 1.0);
  };
  add("3", "", false);
  add("4", "tess", false);
  add("agents/ann", "", false);
  add("5", "", true);
  add("6", "", false);
  return g;
}

const std::map<std::string, std::string> kMentionNames = {
    {"3", "Writer"}, {"4", ""}, {"agents/ann", "Ann Lee"}, {"5", "Mo"}, {"6", "Tess"}};

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the resolver finds for each token among `names` (path -> name): a
// path first, then a name exactly one agent holds.
org::MentionTargets targets_of(const std::vector<std::string>& tokens,
                               const std::map<std::string, std::string>& names = kMentionNames) {
  org::MentionTargets found;
  for (const auto& token : tokens) {
    std::optional<std::string> agent;
    if (names.count(token)) agent = token;
    int holders = 0;
    if (!agent)
      for (const auto& [path, name] : names)
        if (!name.empty() && lowered(name) == token && ++holders == 1) agent = path;
    if (holders > 1) agent.reset();
    found[token] = agent;
  }
  return found;
}

TEST(GroupMentionsOf, TableOfTexts) {
  const org::Group g = mention_group();
  struct Case {
    std::string text;
    bool all;
    Paths agents;
  } cases[] = {
      {"plain text", false, {}},
      {"@Writer please", false, {"3"}},
      {"@WRITER：look", false, {"3"}},
      // Ids (agent paths) match, in any case.
      {"@3 and @AGENTS/ANN", false, {"3", "agents/ann"}},
      // A name with a space cannot be mentioned by it: only "ann" is read.
      {"@Ann Lee hi", false, {}},
      // A token an agent's name answers to names that agent, never a member
      // whose nickname it also is.
      {"@tess", false, {"6"}},
      // A muted member is still mentioned; the turn leaves it out later.
      {"@mo", false, {"5"}},
      {"@nobody here", false, {}},
      {"@writers go", false, {}},
      {"@Writer你好", false, {}},
      {"ask @writer.", false, {}},
      {"@writer @Writer @3", false, {"3"}},
      {"@all please report", true, {}},
      {"@大家 report", true, {}},
      {"@ALL, report", true, {}},
      {"@allx hi", false, {}},
      // Tokens after an all-word are not read; those before it stay.
      {"@3 then @all then @4", true, {"3"}},
      {"mail ann@writer.com", false, {}},
      // An "@" inside an address or a URL path is taken as a mention.
      {"mail bob@writer", false, {"3"}},
      {"see https://example.com/@3", false, {"3"}},
  };
  for (const auto& c : cases) {
    const auto tokens = org::group_mention_tokens(c.text);
    auto m = org::group_mentions_of(tokens, g, targets_of(tokens));
    EXPECT_EQ(m.all, c.all) << c.text;
    EXPECT_EQ(m.agents, c.agents) << c.text;
  }
}

TEST(GroupMentionsOf, EachTokenNamesTheAgentTheResolverFound) {
  const org::Group g = mention_group();
  // Tokens the resolver found nothing for name only a member whose nickname
  // they are, when exactly one member has it.
  auto m = org::group_mentions_of({"writer", "tess", "3"}, g, {});
  EXPECT_EQ(m.agents, (Paths{"4"}));
  // An agent found who is not in the group names nobody.
  m = org::group_mentions_of({"zed"}, g, {{"zed", "9"}});
  EXPECT_TRUE(m.agents.empty());
  // A token resolved to an agent names that agent only, whatever nickname
  // or name a member holds: an agent named "1" or "Writer" catches nothing
  // meant for the agent the token resolved to.
  m = org::group_mentions_of({"writer"}, g, {{"writer", "6"}});
  EXPECT_EQ(m.agents, (Paths{"6"}));
}

TEST(GroupMentionedMember, ActiveMemberNamed) {
  const org::Group g = mention_group();
  struct Case {
    std::string token;
    std::string path;  // "" when none
  } cases[] = {
      {"writer", "3"},     {"3", "3"},   {"agents/ann", "agents/ann"},
      {"tess", "6"},       // the agent named Tess, not the member nicknamed tess
      {"mo", ""},          // muted
      {"5", ""},           // muted, by id
      {"ann lee", "agents/ann"},  // a whole name given as one token
      {"Writer", ""},      // tokens come lower-cased
      {"all", ""},         {"nobody", ""},
  };
  for (const auto& c : cases) {
    const org::GroupMember* m = org::group_mentioned_member(c.token, g, targets_of({c.token}));
    EXPECT_EQ(m ? m->agent_path : std::string(), c.path) << c.token;
  }
}

}  // namespace
}  // namespace corvane::test
