/*
 * Runs the knowledge-folder tools against real files and links and compares the JSON they answer.
 * The fixture makes a folder under its home and builds a dispatcher over it; each test then lays
 * out files, sends tool calls through that dispatcher and reads the success, error, output and
 * structured fields. Many expected texts are matched whole, so a change to a tool's wording,
 * sorting or size rounding shows up here. Two tests use another dispatcher: one over the service's
 * own folder, one with no folder set.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dispatcher_fixture.hpp"
#include "platform/text.hpp"
#include "support/outside_links.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so a dispatcher replaced inside one test
// does not reach the next.
class KnowledgeToolsTest : public test::DispatcherTest {
 protected:
  KnowledgeToolsTest() {
    kb = home.path() / "org" / "knowledge";
    fs::create_directories(kb);
    ToolDispatcherOptions o;
    o.knowledge_base_dir = kb.string();
    // Lists one level and appends the limits it was handed, which lets a test read from the tool's
    // output what depth and item count reached this callback.
    o.dir_tree = [](const fs::path& root, int depth, int items) {
      std::vector<std::string> lines;
      for (const auto& e : fs::directory_iterator(root)) lines.push_back(e.path().filename().string());
      lines.push_back("depth=" + std::to_string(depth) + " items=" + std::to_string(items));
      return lines;
    };
    dispatcher = std::make_unique<ToolDispatcher>(std::move(o));
  }
  // Parent folders are made first, because opening an ofstream does not create them. Binary mode
  // keeps line endings as written, and the temporary stream closes at the end of its statement, so
  // the content is on disk before a tool looks for it.
  fs::path put(const std::string& rel, const std::string& content) {
    const fs::path p = kb / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Meant for calls that should be refused: without an "error" field the lookup yields null, and
  // turning that into a string throws, which fails the test.
  std::string err(const std::string& tool, Json params) { return run_call(call(tool, std::move(params)))["error"]; }
  fs::path kb;
};

TEST_F(KnowledgeToolsTest, NotesStayInsideTheFolderAndAreFound) {
  Json a = run_call(call("save_knowledge", {{"content", "Use WAL mode for SQLite"}, {"category", "../db/notes"}}));
  Json b = run_call(call("save_knowledge", {{"content", "Second note"}, {"category", "../db/notes"}}));
  ASSERT_TRUE(a["success"].get<bool>()) << a.dump();
  ASSERT_TRUE(b["success"].get<bool>()) << b.dump();
  EXPECT_NE(a["output"], b["output"]);  // same second, same category: both kept
  std::vector<fs::path> notes;
  for (const auto& e : fs::directory_iterator(kb)) notes.push_back(e.path());
  ASSERT_EQ(notes.size(), 2u);
  for (const auto& n : notes) {
    EXPECT_TRUE(n.filename().string().starts_with("kb_")) << n;
    // The slashes of the category become underscores in the file name, so "../db/notes" ends up as
    // ".._db_notes" behind a separating underscore. The dots may stay, since without a slash they
    // no longer climb out of the folder.
    EXPECT_NE(n.filename().string().find("_.._db_notes"), std::string::npos) << n;
  }
  EXPECT_FALSE(fs::exists(kb.parent_path() / "db"));
  const std::string said = a["output"];
  const std::string prefix = "Knowledge saved to knowledge base (";
  ASSERT_TRUE(said.starts_with(prefix));
  // The file name sits between the prefix and one closing character: for "...base (kb_x.md)" the
  // substring starts after the bracket and drops the last character, leaving "kb_x.md".
  std::ifstream in(kb / said.substr(prefix.size(), said.size() - prefix.size() - 1));
  std::string body((std::istreambuf_iterator<char>(in)), {});
  // The heading keeps the category as the caller gave it; only the file name is altered.
  EXPECT_EQ(body, "# ../db/notes\n\nUse WAL mode for SQLite\n");

  // Both files hold the phrase, yet the count below stays 1: this search passes over subfolders
  // and the upper-case extension, while the case of the query itself does not matter.
  put("sub/deep.md", "wal mode too");
  put("UPPER.MD", "wal mode upper");
  Json found = run_call(call("search_knowledge", {{"query", "WAL MODE"}}));
  EXPECT_EQ(found["count"], 1);
  EXPECT_TRUE(found["output"].get<std::string>().starts_with("1. [kb_")) << found.dump();
  EXPECT_EQ(run_call(call("search_knowledge", {{"query", "nothing-like-this"}}))["output"],
            "No knowledge found related to 'nothing-like-this'");

  // Requests of an agent chat write to that agent's own folder.
  const fs::path agent_kb = home.path() / "agent7" / "knowledge";
  auto c = call("save_knowledge", {{"content", "agent note"}});
  // The folder carried by the request wins over the one in the dispatcher's options. Nothing here
  // creates it beforehand, so the save has to.
  c.request.knowledge_dir = agent_kb.string();
  ASSERT_TRUE(run_call(c)["success"].get<bool>());
  EXPECT_EQ(std::distance(fs::directory_iterator(agent_kb), fs::directory_iterator()), 1);
}

TEST_F(KnowledgeToolsTest, ContainmentAndRefusals) {
  // This sibling's path begins with the same characters as the knowledge folder's, so comparing
  // paths as plain strings would wrongly let it in.
  fs::create_directories(home.path() / "org" / "knowledge_evil");
  put("a.txt", "x");
  // The link's own path lies inside the folder but leads out to the home directory, so the check
  // has to follow links before it compares.
  fs::create_symlink(home.path(), kb / "escape");
  for (const std::string bad : {"..", "../knowledge_evil", "/etc", "escape", "sub/../../knowledge_evil"}) {
    EXPECT_EQ(err("kb_list_dir", {{"path", bad}}), "Path exceeds knowledge base scope") << bad;
    // These files need not exist: the scope refusal comes before any "File not found", so the
    // answer does not tell what lies outside.
    EXPECT_EQ(err("kb_read_file", {{"path", bad + "/a.txt"}}), "Path exceeds knowledge base scope") << bad;
    EXPECT_EQ(err("kb_doc_structure", {{"path", bad + "/a.txt"}}), "Path exceeds knowledge base scope") << bad;
  }
  // Dots that lead back to the folder itself are accepted, even though "sub" does not exist here.
  EXPECT_TRUE(run_call(call("kb_list_dir", {{"path", "sub/.."}}))["success"].get<bool>());
  EXPECT_EQ(err("kb_read_file", {{"path", "missing.txt"}}), "File not found: missing.txt");
  EXPECT_EQ(err("kb_read_file", Json::object()), "Missing path parameter");
  EXPECT_EQ(err("kb_glob_files", {{"pattern", " "}}), "Missing pattern parameter");
  EXPECT_EQ(err("kb_glob_content", Json::object()), "Missing keyword parameter");
  EXPECT_EQ(err("kb_list_dir", {{"path", "nope"}}), "Directory not found: nope");
  // A fractional limit is an error and is not cut down to 1.
  EXPECT_TRUE(err("kb_glob_content", {{"keyword", "x"}, {"max_results", 1.5}}).starts_with("Failed to search content: "));

  ToolDispatcher bare;
  for (const char* tool : {"kb_list_dir", "kb_file_structure", "kb_glob_files", "search_knowledge"}) {
    std::optional<Json> out;
    // Both a query and a pattern are passed, so a tool needing either has it and the missing
    // folder is what gets reported. The call is spawned by hand because run_call uses the
    // fixture's dispatcher.
    platform::spawn("bare", test::dispatch_into(&bare, call(tool, {{"query", "q"}, {"pattern", "*"}}), &out));
    ASSERT_TRUE(test::pump_until([&] { return out.has_value(); }));
    EXPECT_EQ((*out)["error"], "Knowledge base directory not configured") << tool;
  }
}

TEST_F(KnowledgeToolsTest, ListingCountsSizesAndTree) {
  for (const char* f : {"docs/a.md", "docs/b.md", "docs/c.md", "docs/.hidden/d.md", "docs/.hidden/e.md"}) put(f, "x");
  put("docs/.dotfile", "x");
  put("big.txt", std::string(1500, 'a'));
  put("exact.txt", std::string(1024, 'a'));
  put(".secret", "x");
  Json r = run_call(call("kb_list_dir", Json::object()));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  // Folders and files are sorted together by name, and ".secret" is left out. 1500 bytes round
  // down to 1KB, while exactly 1024 still shows in bytes. The 5 for docs is a, b and c plus the
  // two files in .hidden: the count enters hidden folders but skips the file named .dotfile.
  EXPECT_EQ(r["output"], "📄 big.txt (1KB)\n📁 docs/ (5 files)\n📄 exact.txt (1024B)");
  EXPECT_EQ(r["entries"][1], (Json{{"name", "docs"}, {"type", "dir"}, {"file_count", 5}, {"path", "docs"}}));
  EXPECT_EQ(run_call(call("kb_list_dir", {{"path", "docs"}}))["entries"][0]["path"], "docs/a.md");

  Json tree = run_call(call("kb_file_structure", {{"max_depth", 2}}));
  // The depth comes from the call; the 100 items are the default when the call names none.
  EXPECT_NE(tree["output"].get<std::string>().find("depth=2 items=100"), std::string::npos);
}

// Links are shown as links by their own names: no size, summary or file
// count of what they point to, and no walk into a linked folder.
TEST_F(KnowledgeToolsTest, LinksAreListedNotFollowed) {
  corvane::test::OutsideLinks::lay(kb, home.path() / "outside");
  Json top = run_call(call("kb_list_dir", Json::object()));
  ASSERT_TRUE(top["success"].get<bool>()) << top.dump();
  EXPECT_FALSE(corvane::test::OutsideLinks::leaks(top.dump())) << top.dump(2);
  // Links count as files in a folder's total: both entries of sub/ are links, as its own listing
  // shows next.
  EXPECT_EQ(top["output"], "📄 inside.md (8B)\n🔗 out_dir (link)\n🔗 out_file.md (link)\n📁 sub/ (2 files)");
  EXPECT_EQ(top["entries"][1], (Json{{"name", "out_dir"}, {"type", "link"}, {"path", "out_dir"}}));
  Json sub = run_call(call("kb_list_dir", {{"path", "sub"}}));
  EXPECT_EQ(sub["output"], "🔗 in_link.md (link)\n🔗 out_nested.md (link)");
  EXPECT_EQ(sub["entries"][0]["path"], "sub/in_link.md");

  Json glob = run_call(call("kb_glob_files", {{"pattern", "*.md"}}));
  EXPECT_FALSE(corvane::test::OutsideLinks::leaks(glob.dump())) << glob.dump(2);
  EXPECT_EQ(glob["output"],
            "Found 4 matching files:\n  inside.md (8B)\n  out_file.md (link)\n  sub/in_link.md (link)\n"
            "  sub/out_nested.md (link)");
  EXPECT_EQ(glob["matches"][1], (Json{{"name", "out_file.md"}, {"path", "out_file.md"}, {"type", "link"}}));
  // Comparing with an empty array also requires the field to be present, since a missing one would
  // read as null.
  EXPECT_EQ(run_call(call("kb_glob_content", {{"keyword", "Outside title"}}))["results"], Json::array());
  EXPECT_EQ(run_call(call("search_knowledge", {{"query", "Outside title"}}))["output"],
            "No knowledge found related to 'Outside title'");
}

// A knowledge folder set to the service's own folder hands out none of its
// secrets: not read, not searched, not outlined.
TEST_F(KnowledgeToolsTest, TheServicesSecretsAreNeverKnowledge) {
  const fs::path own = temp_home.path() / ".corvane";
  fs::create_directories(own / "data");
  std::ofstream(own / "config.json") << R"({"smtp": {"smtp_password": "hunter2-secret"}})";
  std::ofstream(own / "secrets.md") << "hunter2-secret";
  // A harmless name over a protected file: the refusal must depend on where the link leads, though
  // it quotes the name that was asked for.
  fs::create_symlink(own / "config.json", own / "notes.md");
  ToolDispatcherOptions o;
  o.knowledge_base_dir = own.string();
  dispatcher = std::make_unique<ToolDispatcher>(std::move(o));
  const std::string refusal = "[Permission] The service's own secret files are never handed to a tool: ";
  EXPECT_EQ(err("kb_read_file", {{"path", "config.json"}}), refusal + "config.json");
  EXPECT_EQ(err("kb_read_file", {{"path", "notes.md"}}), refusal + "notes.md");
  EXPECT_EQ(err("kb_doc_structure", {{"path", "config.json"}}), refusal + "config.json");
  const Json content = run_call(call("kb_glob_content", {{"keyword", "hunter2"}}));
  const Json search = run_call(call("search_knowledge", {{"query", "hunter2"}}));
  // An ordinary note there is still knowledge.
  EXPECT_EQ(content["results"].size(), 1u) << content.dump(2);
  // The same secret text is in config.json and reachable through notes.md, but only secrets.md is
  // returned. Protection goes by which file it is, not by its name or content.
  EXPECT_EQ(content["results"][0]["path"], "secrets.md");
  EXPECT_NE(search["output"].get<std::string>().find("[secrets.md]"), std::string::npos) << search.dump(2);
  EXPECT_EQ(search["output"].get<std::string>().find("notes.md"), std::string::npos) << search.dump(2);
}

TEST_F(KnowledgeToolsTest, ReadingTextBySlicesAndSizeLimits) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\r\n";
  put("notes/100.txt", hundred);
  Json slice = run_call(call("kb_read_file", {{"path", "notes/100.txt"}, {"offset", 10}, {"limit", 5}}));
  EXPECT_EQ(slice["output"], "line 10\nline 11\nline 12\nline 13\nline 14\n");
  EXPECT_EQ(slice["showing_lines"], "10-14");
  EXPECT_EQ(slice["total_lines"], 100);
  EXPECT_EQ(run_call(call("kb_read_file", {{"path", "notes/100.txt"}}))["showing_lines"], "1-100");

  // One byte over 500 * 1024 = 512000. The size in the message is rounded down, which is why it
  // reads the same as the limit.
  put("big.txt", std::string(512001, 'a'));
  EXPECT_EQ(err("kb_read_file", {{"path", "big.txt"}}), "File too large (500KB), max supported 500KB");
  // PDF files get the higher limit of 2048KB. These bytes are no real PDF, so size has to be
  // judged before parsing.
  put("huge.pdf", std::string(3 * 1024 * 1024, 'a'));
  EXPECT_EQ(err("kb_read_file", {{"path", "huge.pdf"}}), "File too large (3072KB), max supported 2048KB");

  put("table.csv", "a,b\n1,2\n3,4\n");
  Json csv = run_call(call("kb_read_file", {{"path", "table.csv"}}));
  ASSERT_TRUE(csv["success"].get<bool>()) << csv.dump();
  EXPECT_EQ(csv["unit_name"], "rows");

  put("readme.md", "# Title\n\n## Part\ntext\n");
  Json outline = run_call(call("kb_doc_structure", {{"path", "readme.md"}}));
  ASSERT_TRUE(outline["success"].get<bool>()) << outline.dump();
  EXPECT_TRUE(outline["output"].get<std::string>().starts_with("📄 Text File: readme.md\n")) << outline.dump();
}

TEST_F(KnowledgeToolsTest, GlobSearchesStopAtTheirLimits) {
  put("a/report.md", "budget line\nother\nBUDGET again");
  put("a/b/plan.txt", "budget");
  put("c/notes.yaml", "budget: 1");
  put("c/data.bin", "budget");
  put("d/x.json", "{\"budget\": 2}");
  put("d/y.py", "budget = 3");
  put(".hidden/budget.md", "budget");
  put(".top-budget.md", "no match here");

  Json two = run_call(call("kb_glob_content", {{"keyword", "Budget"}, {"max_results", 2}}));
  ASSERT_EQ(two["results"].size(), 2u) << two.dump();
  EXPECT_EQ(two["results"][0]["path"], "a/report.md");
  EXPECT_EQ(two["results"][0]["total_matches"], 2);
  // Each match is a pair of line number, counted from 1, and the line's text in its original case.
  EXPECT_EQ(two["results"][0]["matches"][1], (Json::array({3, "BUDGET again"})));
  EXPECT_TRUE(two["output"].get<std::string>().starts_with(
      "Found 2 files containing 'Budget':\n\n📄 a/report.md (2 matches)\n  L1: budget line\n  L3: BUDGET again"));
  Json all = run_call(call("kb_glob_content", {{"keyword", "budget"}}));
  EXPECT_EQ(all["results"].size(), 5u);  // not the .bin file, not the hidden folder

  for (int i = 0; i < 35; ++i) put("many/f" + std::to_string(i) + ".log", "");
  // 35 files match, whatever the case of the extension, and the list stops at 30.
  EXPECT_EQ(run_call(call("kb_glob_files", {{"pattern", "*.LOG"}}))["matches"].size(), 30u);
  Json glob = run_call(call("kb_glob_files", {{"pattern", "*budget*"}}));
  EXPECT_EQ(glob["matches"].size(), 1u);  // files starting with "." count, hidden folders are skipped
  EXPECT_EQ(glob["matches"][0]["path"], ".top-budget.md");
  // Patterns are held against the file name alone, so one with a slash finds nothing although
  // a/report.md exists.
  EXPECT_EQ(run_call(call("kb_glob_files", {{"pattern", "a/*.md"}}))["output"], "No files matching 'a/*.md' found");
  // "[!a-o]" takes one character outside a to o and "?" takes exactly one, so "plan.txt" matches
  // through its p and x.
  EXPECT_EQ(run_call(call("kb_glob_files", {{"pattern", "[!a-o]lan.t?t"}}))["matches"].size(), 1u);
}

}  // namespace
}  // namespace corvane::tools
