/*
 * Pins down the behaviour of the regex wrapper: matching and groups, flags, find-all, template and
 * callback replacement, splitting, escaping and error reporting. A test compiles a pattern, runs
 * it over a UTF-8 subject and compares the resulting match or list of strings with literal values.
 * Positions are byte offsets into the whole subject. One compiled pattern is also searched from
 * several threads at once.
 */
#include "platform/regex.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using V = std::vector<std::string>;

TEST(Regex, NamedAndNumberedGroups) {
  // Named and plain groups share one numbering by opening parenthesis: user is 1, host is 2, the
  // optional colon part is 3 and its digits are 4. Both spellings of a named group are accepted.
  Regex re(R"((?P<user>\w+)@(?<host>[\w.]+)(:(\d+))?)");
  auto m = re.search("mail: joe@example.com now");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "joe@example.com");
  EXPECT_EQ(m->group("user"), "joe");
  EXPECT_EQ(m->group("host"), "example.com");
  EXPECT_EQ(m->group(2), "example.com");
  EXPECT_FALSE(m->matched(4));
  EXPECT_EQ(m->start(4), Regex::npos);
  EXPECT_EQ(m->group(4), "");
  // The end is exclusive: "mail: " takes bytes 0 to 5 and the 15-byte address runs from 6 up to
  // 21. After "joe@" the host starts at 6 + 4 = 10. size() is 5 because it counts the whole match
  // as well as the four groups.
  EXPECT_EQ(m->span(), (std::pair<std::size_t, std::size_t>{6, 21}));
  EXPECT_EQ(m->start("host"), 10u);
  EXPECT_EQ(m->size(), 5u);
  EXPECT_EQ(m->groups(), (V{"joe", "example.com", "", ""}));
  EXPECT_EQ(re.group_count(), 4u);
  EXPECT_EQ(re.group_names(), (V{"user", "host"}));
  EXPECT_THROW(m->group("nope"), std::out_of_range);
}

TEST(Regex, UnicodeClassesAndCaseless) {
  Regex word(R"(\w+)");
  EXPECT_EQ(word.find_all_text("你好 world، مرحبا"), (V{"你好", "world", "مرحبا"}));
  Regex digits(R"(\d+)");
  EXPECT_EQ(digits.find_all_text("a٣٤b12"), (V{"٣٤", "12"}));
  Regex caseless("straße|ÄRGER", Regex::IgnoreCase);
  EXPECT_TRUE(caseless.contains("STRAßE"));
  EXPECT_TRUE(caseless.contains("ärger"));
  // Byte offsets, not code-point offsets.
  auto m = Regex("世").search("你好世界");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 6u);
}

TEST(Regex, MatchFullmatchAndFlags) {
  Regex re("a|ab");
  EXPECT_EQ(re.match("abc")->group(), "a");
  EXPECT_FALSE(re.match("xab"));
  // The second argument moves the point where match is anchored, so the pattern that failed at "x"
  // succeeds at offset 1.
  EXPECT_TRUE(re.match("xab", 1));
  EXPECT_EQ(re.fullmatch("ab")->group(), "ab");  // backtracks to the longer branch
  EXPECT_FALSE(re.fullmatch("abc"));

  EXPECT_EQ(Regex("^b", Regex::Multiline).find_all_text("a\nb\nb"), (V{"b", "b"}));
  EXPECT_TRUE(Regex("a.b", Regex::DotAll).contains("a\nb"));
  EXPECT_FALSE(Regex("a.b").contains("a\nb"));
  EXPECT_TRUE(Regex("a  b # comment", Regex::Extended).contains("ab"));
  // The result is still counted from the start of the subject: searching from 2 finds the "b" at
  // 3. A start beyond the end gives no match instead of an error.
  EXPECT_EQ(Regex("b").search("abab", 2)->start(), 3u);
  EXPECT_FALSE(Regex("b").search("ab", 5));
}

TEST(Regex, FindAllHandlesEmptyMatchesLikePython) {
  EXPECT_EQ(Regex("").find_all_text("ab"), (V{"", "", ""}));
  // The four results are an empty match at 0, "xx" at 1 to 3, an empty match at 3 directly after
  // it, and one at the end, 4.
  EXPECT_EQ(Regex("x*").find_all_text("axxb"), (V{"", "xx", "", ""}));
  EXPECT_EQ(Regex("(\\d)(\\w)").find_all_text("1a 2b", 2), (V{"a", "b"}));
  auto all = Regex("\\d").find_all("中1文2");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].start(), 7u);
}

TEST(Regex, ReplaceWithTemplates) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    std::size_t count;
    const char* expected;
  };
  // A count of 0 replaces every match. In the "x*" row the "x" at 2 and the empty match at 3 each
  // give a dash, hence the double dash before "d".
  const Case cases[] = {
      {R"((\w+)@(\w+))", "joe@host x", R"(\2 at \1\n)", 0, "host at joe\n x"},
      {R"((?P<k>\w+)=(?P<v>\w+))", "a=1, b=2", R"(\g<v>:\g<k>)", 0, "1:a, 2:b"},
      {R"(\d)", "1 2 3", "#", 2, "# # 3"},
      {"x*", "abxd", "-", 0, "-a-b--d-"},
      {"a|(b)", "ab", R"([\1])", 0, "[][b]"},  // a group that did not take part gives nothing
      {"o", "foo", R"(\\ \g<0> \-)", 0, R"(f\ o \-\ o \-)"},
      {"文", "中文字", "[\\g<0>]", 0, "中[文]字"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex(c.pattern).replace(c.subject, c.replacement, c.count), c.expected) << c.pattern;
}

TEST(Regex, ReplaceRejectsBadTemplates) {
  Regex re("(a)");
  // Four separate template errors: a group number above the group count, an unknown name, an
  // unknown letter escape, and a lone trailing backslash.
  EXPECT_THROW(re.replace("a", R"(\2)"), std::invalid_argument);
  EXPECT_THROW(re.replace("a", R"(\g<name>)"), std::invalid_argument);
  EXPECT_THROW(re.replace("a", R"(\d)"), std::invalid_argument);
  EXPECT_THROW(re.replace("a", "\\"), std::invalid_argument);
}

TEST(Regex, ReplaceWithCallback) {
  Regex re(R"(\d+)");
  std::string out = re.replace("a1b22c333", [](const Regex::Match& m) { return std::to_string(m.group().size()); });
  EXPECT_EQ(out, "a1b2c3");
  EXPECT_EQ(re.replace("1 2 3", [](const Regex::Match&) { return std::string("x"); }, 1), "x 2 3");
  auto m = Regex(R"((\w+)-(\w+))").search("left-right");
  EXPECT_EQ(m->expand(R"(\2-\1)"), "right-left");
}

TEST(Regex, SplitLikePython) {
  EXPECT_EQ(Regex(R"(\s+)").split(" a b "), (V{"", "a", "b", ""}));
  EXPECT_EQ(Regex(R"((,)\s*)").split("a, b,c"), (V{"a", ",", "b", ",", "c"}));
  // Empty matches split too. The cuts fall at 0, at the "x", and at 2, 3 and 4, which leaves an
  // empty piece at both ends and one between the "x" and "b".
  EXPECT_EQ(Regex("x*").split("axbc"), (V{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex(",").split("a,b,c", 1), (V{"a", "b,c"}));
  EXPECT_EQ(Regex("[，、]").split("甲，乙、丙"), (V{"甲", "乙", "丙"}));
}

TEST(Regex, BadPatternThrowsWithMessage) {
  try {
    Regex re("(unclosed");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Regex("a{2,1}"), std::invalid_argument);
  EXPECT_THROW(Regex("[z-a]"), std::invalid_argument);
}

TEST(Regex, EscapeMatchesLiterally) {
  // Spaces and "#" are escaped as well, because Extended mode would otherwise skip the space and
  // read the rest as a comment.
  EXPECT_EQ(Regex::escape("a.b*c d-e#f~"), R"(a\.b\*c\ d\-e\#f\~)");
  std::string tricky = "1+1=2? (yes) [ok] {x} ^$|\\ 中文";
  EXPECT_TRUE(Regex(Regex::escape(tricky)).fullmatch(tricky));
  EXPECT_TRUE(Regex(Regex::escape(tricky), Regex::Extended).fullmatch(tricky));
}

TEST(Regex, InvalidSubjectBytesMatchNothingButDoNotFail) {
  std::string subject = "ab\xff" "cd";
  EXPECT_EQ(Regex("\\w+").find_all_text(subject), (V{"ab", "cd"}));
  EXPECT_FALSE(Regex("b.c").contains(subject));
  EXPECT_EQ(Regex("c").search(subject)->start(), 3u);
}

TEST(Regex, SharedAcrossThreads) {
  const Regex re(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the totals are read after
  // the joins.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string s = "id " + std::to_string(t) + "-" + std::to_string(i);
        auto m = re.search(s);
        if (m && m->group(1) == std::to_string(t) && m->group(2) == std::to_string(i)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 500);
}

}  // namespace
}  // namespace corvane::platform
