/*
 * Builds decks with PPTCreateSkill and checks them from two sides: the XML parts inside the saved
 * package, and the text PPTReadSkill returns. Each deck is described as JSON, dumped to a string
 * and passed through the fixture's run(), and relative output paths land in agent_dir(3). What
 * could not be drawn does not fail the call: it is listed in the message, so several tests compare
 * the message tail word for word. Input that yields no slide at all is an error, and then no file
 * may be left behind.
 */
#include "tools/office/ppt_skills.hpp"

#include "office_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::tools::office {
namespace {

namespace fs = std::filesystem;

using PptSkillsTest = OfficeTest;

// The number counts written slides from 1, not entries of the input list. When an entry is skipped
// the two drift apart: in the layout test the summary is entry 4 but slide 3.
std::string ppt_slide(const fs::path& file, int n) {
  return package_part(file, "ppt/slides/slide" + std::to_string(n) + ".xml");
}

TEST_F(PptSkillsTest, DeckHasItsSizeNumbersAndReadableText) {
  PPTCreateSkill create;
  Json slides = Json::array({
      {{"type", "cover"}, {"title", "Plan"}, {"subtitle", "2026"}, {"author", "Ann"}},
      {{"type", "toc"}, {"items", {"Intro", "Numbers"}}},
      {{"type", "section"}, {"title", "Intro"}},
      {{"title", "Facts"}, {"body", {"one", "two"}}, {"table", {{"headers", {"h"}}, {"rows", {{"cell"}}}}}},
  });
  auto made = run(create, {{"slides", slides.dump()}, {"output_path", "deck.pptx"}});
  ASSERT_TRUE(made.success) << made.error;
  fs::path out = agent_dir(3) / "deck.pptx";
  EXPECT_EQ(made.message, "PPT generated: " + out.string() + " (4 slides)");
  // The whole object is compared, so a deck with nothing left out must not carry a "not_added"
  // key.
  EXPECT_EQ(made.data, (Json{{"path", out.string()}, {"slides", 4}, {"theme", "professional"}}));
  EXPECT_NE(part(out, "ppt/presentation.xml").find("<p:sldSz cx=\"12191695\" cy=\"6858000\"/>"), std::string::npos);
  std::string types = part(out, "[Content_Types].xml");
  for (const char* p : {"/ppt/presentation.xml", "/ppt/slides/slide4.xml", "/ppt/slideLayouts/slideLayout1.xml",
                        "/ppt/slideMasters/slideMaster1.xml", "/ppt/theme/theme1.xml"})
    EXPECT_NE(types.find(p), std::string::npos) << p;
  EXPECT_NE(part(out, "ppt/slides/_rels/slide1.xml.rels").find("slideLayout1.xml"), std::string::npos);

  PPTReadSkill read;
  auto got = run(read, {{"path", "deck.pptx"}});
  ASSERT_TRUE(got.success) << got.error;
  // The cover is the one slide here without a page number, though it still counts towards the
  // total, so the next slide reads 2/4. The table on slide 4 leaves no trace in this text: neither
  // "h" nor "cell" is expected.
  EXPECT_EQ(got.output,
            "--- Slide 1 ---\nPlan\n2026\nAnn\n"
            "--- Slide 2 ---\n2/4\nDirectory\n1.  Intro\n2.  Numbers\n"
            "--- Slide 3 ---\n3/4\nIntro\n"
            "--- Slide 4 ---\n4/4\nFacts\n\xE2\x97\x8F  one\n\xE2\x97\x8F  two");
  EXPECT_EQ(got.message, "PPT read: deck.pptx (4 slides)");
  // The section background lies under the page number.
  std::string section = ppt_slide(out, 3);
  // Shapes are painted in document order, so the rectangle must come first in the XML or it would
  // cover the number.
  EXPECT_LT(section.find("Rectangle"), section.find("3/4"));
  // The limit counts the heading too: "--- Slide " is exactly 10 characters, and the ellipsis is
  // added on a line of its own beyond the limit.
  auto cut = run(read, {{"path", "deck.pptx"}, {"max_chars", 10}});
  EXPECT_EQ(cut.output, "--- Slide \n...");
}

TEST_F(PptSkillsTest, LayoutLimitsAndSkippedEntries) {
  PPTCreateSkill create;
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back("p" + std::to_string(i));
  // The bare 5 is the entry that gets skipped. The ten items overflow the content slide (8 fit, 2
  // are reported) and the summary (6 fit, 4 are reported), while the table of contents takes all
  // ten.
  Json slides = Json::array({{{"type", "cover"}}, 5, {{"type", "content"}, {"body", ten}},
                             {{"type", "summary"}, {"points", ten}}, {{"type", "toc"}, {"items", ten}},
                             {{"body", "just text"}}});
  auto made = run(create, {{"slides", slides.dump()}, {"output_path", "l.pptx"}});
  ASSERT_TRUE(made.success) << made.error;
  // Slides are counted and numbered as written; what did not fit is named.
  EXPECT_TRUE(made.message.ends_with(
      "(5 slides; skipped 1 entry that is no slide object (at 2); not added: slide 2: 2 body items not shown (room "
      "for 8), slide 3: 4 points not shown (room for 6))"))
      << made.message;
  EXPECT_EQ(made.data["slides"], 5);
  fs::path out = agent_dir(3) / "l.pptx";
  // The trailing space matters: without it the enclosing p:sldIdLst element would be counted as
  // well.
  EXPECT_EQ(count_of(part(out, "ppt/presentation.xml"), "<p:sldId "), 5u);
  EXPECT_NE(ppt_slide(out, 2).find(">2/5<"), std::string::npos);
  EXPECT_EQ(count_of(ppt_slide(out, 2), "\xE2\x97\x8F  "), 8u);
  EXPECT_EQ(count_of(ppt_slide(out, 3), "\xE2\x9C\x93  "), 6u);
  EXPECT_EQ(count_of(ppt_slide(out, 4), ".  p"), 10u);
  PPTReadSkill read;
  // A body given as text is shown as well.
  EXPECT_TRUE(run(read, {{"path", "l.pptx"}}).output.ends_with("--- Slide 5 ---\n5/5\n\xE2\x97\x8F  just text"));

  EXPECT_TRUE(run(create, {{"slides", "[oops"}, {"output_path", "x.pptx"}}).error.starts_with("slides JSON Parse failed: "));
  // A JSON string in place of the list is accepted and becomes a deck of one slide with that text.
  auto single = run(create, {{"slides", "\"Only a title\""}, {"output_path", "one.pptx"}});
  EXPECT_EQ(single.data["slides"], 1);
  EXPECT_TRUE(run(read, {{"path", "one.pptx"}}).output.ends_with("Only a title"));
}

TEST_F(PptSkillsTest, TablesImagesAndThemes) {
  fs::path img = agent_dir(3) / "tall.png";
  // No skill has written anything yet in this test, so the folder for the picture is made by hand.
  fs::create_directories(img.parent_path());
  platform::fs::atomic_write(img, png_header(100, 400));
  PPTCreateSkill create;
  // Json::array is spelled out because nlohmann's brace syntax turns a list of pairs that start
  // with a string into an object: {{"a", 1}, {"b", 2}} would become {"a":1,"b":2} instead of two
  // rows.
  Json rows2 = Json::array({Json::array({"a", 1}), Json::array({"b", 2})});
  Json rows20 = Json::array();
  for (int i = 0; i < 20; ++i) rows20.push_back(Json::array({i}));
  Json slides = Json::array({
      {{"table", {{"headers", {"x", "y"}}, {"rows", {{"1", 2, 3}, {"4"}, {"5", "6"}}}}}},
      {{"table", {{"headers", {"x"}}, {"rows", rows2}}}},
      {{"table", {{"headers", {"x"}}, {"rows", rows20}}}},
      {{"image", {{"path", "missing.png"}, {"caption", "Only caption"}}}},
      {{"image", {{"path", "tall.png"}}}},
      {{"type", "cover"}, {"title", "Dark"}},
  });
  auto made = run(create, {{"slides", slides.dump()}, {"output_path", "t.pptx"}, {"theme", "dark"}});
  ASSERT_TRUE(made.success) << made.error;
  fs::path out = agent_dir(3) / "t.pptx";
  // The picture that is missing is named, and so is the widened table.
  EXPECT_TRUE(made.message.ends_with("(6 slides; not added: slide 4: image 'missing.png' (file does not exist); "
                                     "slide 1: table widened from 2 to 3 columns to keep every cell; slide 2: table "
                                     "widened from 1 to 2 columns to keep every cell)"))
      << made.message;
  // Only content that was lost is listed here. The widened tables kept their cells, so they appear
  // in the message but not in this list.
  EXPECT_EQ(made.data["not_added"], Json::array({"slide 4: image 'missing.png' (file does not exist)"}));
  std::string t3 = ppt_slide(out, 1);
  // 3 data rows: the first and third carry the light colour; a row wider than
  // the headers widens the table to 3 columns.
  EXPECT_EQ(count_of(t3, "<a:srgbClr val=\"2D3748\"/></a:solidFill></a:tcPr>"), 3u + 3u + 3u);  // header + rows 1, 3
  EXPECT_NE(t3.find(">3<"), std::string::npos);
  // The header and two data rows make three table rows, 1828800 EMU high at 914400 EMU to the
  // inch.
  EXPECT_NE(ppt_slide(out, 2).find("<a:ext cx=\"10698480\" cy=\"1828800\"/>"), std::string::npos);  // 2.0 in
  // With the header this table has 21 rows. At the height per row of the previous slide it would
  // need 14 in, so the height does not simply grow with the row count.
  EXPECT_NE(ppt_slide(out, 3).find("<a:ext cx=\"10698480\" cy=\"4572000\"/>"), std::string::npos);  // 5.0 in
  std::string caption = ppt_slide(out, 4);
  EXPECT_NE(caption.find("Only caption"), std::string::npos);
  EXPECT_EQ(caption.find("ImageLoad failed"), std::string::npos);
  // A tall picture is fitted into its box: 4.4 in high, 1.1 in wide, centred.
  std::string tall = ppt_slide(out, 5);
  // The 100 by 400 picture keeps its 1:4 ratio, so a height of 4.4 in gives a width of 1.1 in. The
  // left edge at 5.95 in plus half the width puts its middle at 6.5 in.
  EXPECT_NE(tall.find("<a:off x=\"5440680\" y=\"1645920\"/><a:ext cx=\"1005840\" cy=\"4023360\"/>"), std::string::npos);
  EXPECT_NE(part(out, "[Content_Types].xml").find("image/png"), std::string::npos);
  // Dark theme: dark slide background, white text on the dark banner colour.
  std::string cover = ppt_slide(out, 6);
  EXPECT_NE(cover.find("<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"1A202C\"/>"), std::string::npos);
  EXPECT_NE(cover.find("<a:srgbClr val=\"2D3748\"/></a:solidFill><a:ln>"), std::string::npos);
  // The a:ln after the fill ties the match to a shape's own fill, so this colour may still be used
  // for text.
  EXPECT_EQ(cover.find("E2E8F0\"/></a:solidFill><a:ln>"), std::string::npos);

  // Other themes keep the primary colour as the banner and the white page.
  auto plain = run(create, {{"slides", R"([{"type":"section","title":"S"}])"}, {"output_path", "p.pptx"}, {"theme", "nature"}});
  ASSERT_TRUE(plain.success);
  std::string sec = ppt_slide(agent_dir(3) / "p.pptx", 1);
  EXPECT_NE(sec.find("<a:srgbClr val=\"22543D\"/></a:solidFill><a:ln>"), std::string::npos);
  EXPECT_EQ(sec.find("<p:bg>"), std::string::npos);
}

TEST_F(PptSkillsTest, UnknownSlideTypesAreNamed) {
  PPTCreateSkill create;
  auto made = run(create, {{"slides", R"([{"type":"chart","title":"Lost"},{"type":"section","title":"Kept"}])"},
                           {"output_path", "u.pptx"}});
  ASSERT_TRUE(made.success) << made.error;
  EXPECT_TRUE(made.message.ends_with("(2 slides; not added: slide 1: unknown type 'chart' (only its page number "
                                     "was drawn))"))
      << made.message;
  // A string is taken as a title only when it is the whole input. Inside a list it is no slide
  // object, and a list without a single one is refused.
  EXPECT_EQ(run(create, {{"slides", "[1, \"two\"]"}, {"output_path", "n.pptx"}}).error,
            "No entry of slides is a slide object, so no presentation was made");
  EXPECT_FALSE(fs::exists(agent_dir(3) / "n.pptx"));
}

TEST_F(PptSkillsTest, ReadFailures) {
  PPTReadSkill read;
  EXPECT_EQ(run(read, {{"path", "none.pptx"}}).error, "File does not exist: none.pptx");
  fs::create_directories(agent_dir(3));
  platform::fs::atomic_write(agent_dir(3) / "old.ppt", "binary");
  // The file exists here, so the failure comes from opening its content and carries a different
  // message from the missing file above.
  EXPECT_TRUE(run(read, {{"path", "old.ppt"}}).error.starts_with("PPT Read failed: "));
  PPTCreateSkill create;
  EXPECT_EQ(run(create, {{"slides", "[]"}, {"output_path", "e.pptx"}}).error,
            "The slide list is empty, so no presentation was made");
  EXPECT_FALSE(fs::exists(agent_dir(3) / "e.pptx"));
  auto a = run(create, {{"slides", R"([{"type":"section","title":"A"}])"}, {"output_path", ""}});
  auto b = run(create, {{"slides", R"([{"type":"section","title":"B"}])"}, {"output_path", ""}});
  ASSERT_TRUE(a.success && b.success);
  // An empty output path asks for a generated name. Two calls in quick succession must still get
  // different files, or the second deck would replace the first.
  EXPECT_NE(a.data["path"], b.data["path"]);
  EXPECT_TRUE(fs::path(a.data["path"].get<std::string>()).filename().string().starts_with("ppt_"));
}

}  // namespace
}  // namespace corvane::tools::office
