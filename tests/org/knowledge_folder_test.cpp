/*
 * Exercises the organisation manager without a server: first its knowledge folder in a fresh
 * temporary home, then the profile text it reads and edits. The folder tests share one manager,
 * which must be initialised before it takes uploads, and compare its answers with the files on
 * disk and with the index that records who uploaded what. The profile tests pass text through the
 * parse and edit functions, and the output of one edit is often the input of the next.
 */
#include "org/knowledge_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "org/organization_manager.hpp"
#include "platform/fs.hpp"
#include "support/outside_links.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the manager goes before the temporary home that holds
// its data.
class OrgKnowledgeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<TempHome>();
    mgr = std::make_unique<org::OrganizationManager>(home->path() / "data");
    mgr->initialize();
    dir = mgr->get_knowledge_dir();
  }
  std::unique_ptr<TempHome> home;
  std::unique_ptr<org::OrganizationManager> mgr;
  fs::path dir;
};

TEST_F(OrgKnowledgeFolder, UploadNamesAndExtensions) {
  struct Case {
    const char* name;
    bool ok;
    const char* message;
  };
  // The extension check ignores case, and a name without an extension passes. Two dots are refused
  // even inside a name, as in `plan..2.md`. The index file's name is reserved at the top of the
  // folder only, so the same name below `sub` is an ordinary upload.
  const Case cases[] = {
      {"README", true, "Upload successful"},
      {"tool.exe", false, "Unsupported file type: .exe"},
      {"NOTES.MD", true, "Upload successful"},
      {"plan..2.md", false, "Invalid filename"},
      {"/etc/passwd.txt", false, "Invalid filename"},
      {"knowledge_index.json", false, "Invalid filename"},
      {"sub/knowledge_index.json", true, "Upload successful"},
      {"", false, "Invalid filename"},
      {"sub/", false, "Invalid filename"},
  };
  for (const auto& c : cases) {
    Json r = mgr->upload_file(c.name, "text", "3");
    EXPECT_EQ(r["ok"], c.ok) << c.name;
    EXPECT_EQ(r["message"], c.message) << c.name;
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "sub" / "knowledge_index.json"));
}

TEST_F(OrgKnowledgeFolder, SymlinkOutsideIsNotFollowed) {
  fs::create_directories(home->path() / "outside");
  fs::create_directory_symlink(home->path() / "outside", dir / "link");
  EXPECT_EQ(mgr->upload_file("link/x.md", "bad")["message"], "Invalid filename");
  // The refusal alone would not prove that nothing was written through the link, so the target
  // folder is checked too.
  EXPECT_FALSE(fs::exists(home->path() / "outside" / "x.md"));
  // Written by its real path, so that the read and the delete below have an existing target and
  // cannot fail merely because the file is absent.
  platform::fs::atomic_write(home->path() / "outside" / "secret.md", "s");
  EXPECT_FALSE(mgr->read_knowledge_file("link/secret.md"));
  EXPECT_EQ(mgr->delete_file("link/secret.md")["message"], "Invalid path");
  EXPECT_TRUE(fs::exists(home->path() / "outside" / "secret.md"));
}

// Links are entries of their own (type "link", size 0), never followed: the
// outside file's size and the names behind a folder link stay out of sight.
TEST_F(OrgKnowledgeFolder, ListingShowsLinksWithoutFollowingThem) {
  OutsideLinks::lay(dir, home->path() / "outside");
  Json list = mgr->list_knowledge_files();
  EXPECT_FALSE(OutsideLinks::leaks(list.dump())) << list.dump(2);
  std::map<std::string, Json> by_path;
  for (const auto& e : list) by_path[e["path"].get<std::string>()] = e;
  // The map folds equal paths into one entry, so equal sizes mean that no path was listed twice.
  // This has to come before the lookups below, because `operator[]` adds an entry for a path it
  // does not find.
  EXPECT_EQ(by_path.size(), list.size()) << list.dump(2);
  for (const char* link : {"out_file.md", "out_dir", "sub/out_nested.md", "sub/in_link.md"}) {
    ASSERT_TRUE(by_path.count(link)) << link << "\n" << list.dump(2);
    EXPECT_EQ(by_path[link]["type"], "link") << link;
    EXPECT_EQ(by_path[link]["size"], 0) << link;
  }
  for (const auto& e : list) EXPECT_NE(e["size"], OutsideLinks::kOutsideSize) << e.dump();
  EXPECT_EQ(by_path["inside.md"]["type"], "file");
  EXPECT_EQ(by_path["inside.md"]["size"], 8);
  EXPECT_EQ(by_path["sub"]["file_count"], 2);
}

TEST_F(OrgKnowledgeFolder, ListingNestedFilesAndIndex) {
  ASSERT_EQ(mgr->upload_file("policies/leave.md", "Leave: 20 days", "2")["path"], "policies/leave.md");
  platform::fs::atomic_write(dir / "policies" / "image.png", "x");  // left out below a folder
  platform::fs::atomic_write(dir / "top.bin", "xy");                // listed at the top
  Json list = mgr->list_knowledge_files();
  // Three entries: the folder, `leave.md` and `top.bin`. The index file the upload wrote is not
  // listed, and `image.png` is missing here as well as from the folder's `file_count` of 1.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["type"], "dir");
  EXPECT_EQ(list[0]["path"], "policies");
  EXPECT_EQ(list[0]["file_count"], 1);
  EXPECT_EQ(list[1]["path"], "policies/leave.md");
  EXPECT_EQ(list[1]["uploaded_by"], "2");
  EXPECT_EQ(list[2]["name"], "top.bin");
  // This file was put on disk without an upload, so the index has no uploader for it.
  EXPECT_EQ(list[2]["uploaded_by"], "");
  EXPECT_EQ(list[2]["size"], 2);

  Json index = org::load_knowledge_index(dir);
  // "Leave: 20 days" is 14 bytes long.
  EXPECT_EQ(index["policies/leave.md"]["size"], 14);
  EXPECT_EQ(index["policies/leave.md"]["filename"], "leave.md");

  // Uploading again replaces the file and its entry.
  mgr->upload_file("policies/leave.md", "Leave: 25 days", "4");
  // Both texts are 14 bytes long, so the size could not show the replacement; the content and the
  // uploader do.
  EXPECT_EQ(*mgr->read_knowledge_file("policies/leave.md"), "Leave: 25 days");
  EXPECT_EQ(org::load_knowledge_index(dir)["policies/leave.md"]["uploaded_by"], "4");
}

TEST_F(OrgKnowledgeFolder, Deletion) {
  mgr->upload_file("policies/leave.md", "a");
  mgr->upload_file("policies/travel.md", "b");
  mgr->upload_file("keep.md", "c");
  EXPECT_EQ(mgr->delete_file("knowledge_index.json")["message"], "Not allowed to delete index file");
  // "." stands for the knowledge folder itself, which must not be deletable as if it were an
  // entry.
  EXPECT_EQ(mgr->delete_file(".")["message"], "Invalid path");
  EXPECT_EQ(mgr->delete_file("../x")["message"], "Invalid path");
  EXPECT_EQ(mgr->delete_file("nope.md")["message"], "File does not exist: nope.md");
  Json r = mgr->delete_file("policies");
  EXPECT_EQ(r, (Json{{"ok", true}, {"message", "Deleted 2 files"}, {"deleted_count", 2}}));
  // Deleting a folder also drops the index entries of the files below it and leaves the others
  // alone.
  Json index = org::load_knowledge_index(dir);
  EXPECT_FALSE(index.contains("policies/leave.md"));
  EXPECT_TRUE(index.contains("keep.md"));
}

TEST_F(OrgKnowledgeFolder, DamagedIndexStartsEmpty) {
  // Text that does not parse as JSON must not block uploads: the index restarts empty and then
  // holds just `a.md`.
  platform::fs::atomic_write(dir / org::kKnowledgeIndexFile, "{broken");
  EXPECT_EQ(mgr->upload_file("a.md", "x")["ok"], true);
  EXPECT_EQ(org::load_knowledge_index(dir).size(), 1u);
}

TEST(OrgProfile, TemplateFieldsAndHeadings) {
  TempHome home;
  // Never initialised: reading falls back to the template and an empty list, while an upload is
  // refused.
  org::OrganizationManager before(home.path() / "data");
  EXPECT_EQ(before.get_org_info(), org::kOrgInfoTemplate);
  EXPECT_EQ(before.list_knowledge_files(), Json::array());
  EXPECT_EQ(before.upload_file("a.md", "x")["message"], "Knowledge base not initialized");

  org::OrganizationManager mgr(home.path() / "data");
  mgr.initialize();
  auto empty = mgr.get_org_info_structured();
  // The template's placeholder comments read back as empty values, not as text.
  for (const char* k : {"name", "description", "contact", "website"}) EXPECT_EQ(empty[k], "") << k;

  ASSERT_TRUE(mgr.update_org_info_from_fields("Acme", "We build\ntools", "a@b.c", "https://acme.test"));
  auto f = mgr.get_org_info_structured();
  EXPECT_EQ(f["name"], "Acme");
  EXPECT_EQ(f["description"], "We build\ntools");
  EXPECT_EQ(f["contact"], "a@b.c");
  EXPECT_EQ(f["website"], "https://acme.test");
  const std::string text = mgr.get_org_info();
  // Saving from the fields writes the text anew, without the Team Members section that the
  // template has.
  EXPECT_EQ(text.find("## Team Members"), std::string::npos);
  EXPECT_NE(text.find("## Core Values\n\n<!-- Fill in core values here -->\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("## Notes\n\n<!-- Fill in other notes here -->\n"));

  // Headings match in any case and by more than one wording. "Company name" also sets the name, so
  // the later "Second" replaces "First", and its one-line comment is cut off. The unknown heading
  // "Other" ends the website section, which keeps "z" out of it.
  auto g = org::OrganizationManager::parse_structured(
      "## ORGANIZATION NAME\nFirst\n## Company name\nSecond <!-- note -->\n## Links URL\nx.test\n## Other\nz");
  EXPECT_EQ(g["name"], "Second");
  EXPECT_EQ(g["website"], "x.test");
  // A comment that spans two lines is not removed and stays part of the value.
  auto multi = org::OrganizationManager::parse_structured("## Name\n<!-- open\nclose -->");
  EXPECT_EQ(multi["name"], "<!-- open\nclose -->");
}

TEST(OrgProfile, EditingOneFieldKeepsTheRestOfTheText) {
  std::string user = org::kOrgInfoTemplate;
  // 33 is the length of the placeholder, so exactly that text is replaced.
  user.replace(user.find("<!-- Fill in core values here -->"), 33, "Honesty first.");
  std::string edited = org::OrganizationManager::edit_profile_fields(user, {{"name", "Acme"}});
  // The edited section gets blank lines around its value, while an untouched one keeps its text
  // directly under the heading.
  EXPECT_NE(edited.find("## Organization Name\n\nAcme\n\n## Organization Overview\n"), std::string::npos) << edited;
  EXPECT_NE(edited.find("## Core Values\nHonesty first.\n"), std::string::npos);
  EXPECT_NE(edited.find("## Team Members\n"), std::string::npos);
  EXPECT_TRUE(edited.ends_with("## Notes\n<!-- Fill in other notes here -->\n"));

  // Fields without a section get one before the notes; the values read back.
  edited = org::OrganizationManager::edit_profile_fields(edited, {{"contact", "a@b.c"}, {"website", "acme.test"}});
  EXPECT_NE(edited.find("## Contact Info\n\na@b.c\n\n## Website\n\nacme.test\n\n## Notes\n"), std::string::npos)
      << edited;
  auto f = org::OrganizationManager::parse_structured(edited);
  EXPECT_EQ(f["name"], "Acme");
  EXPECT_EQ(f["description"], "");
  EXPECT_EQ(f["contact"], "a@b.c");
  EXPECT_EQ(f["website"], "acme.test");

  // Clearing a field puts its placeholder back; a profile without notes grows at the end.
  edited = org::OrganizationManager::edit_profile_fields(edited, {{"name", ""}});
  EXPECT_EQ(org::OrganizationManager::parse_structured(edited)["name"], "");
  EXPECT_EQ(org::OrganizationManager::edit_profile_fields("# Org\n", {{"website", "w.test"}}),
            "# Org\n\n## Website\n\nw.test\n");
  // An empty profile gets its first section without a leading blank line.
  EXPECT_EQ(org::OrganizationManager::edit_profile_fields("", {{"name", "N"}}), "## Organization Name\n\nN\n");
}

}  // namespace
}  // namespace corvane::test
