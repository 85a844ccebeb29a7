// Files sent with a message stay part of the conversation, through the built
// program: the turn that brings a file reads its text, later turns (streamed,
// plain, after a restart) name it with the place it is stored at, the agent
// answering there reads it with its tools and commands, and no other agent
// does. In a group the same holds for every member answering there.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/office_fixtures.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "scripted_model.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNotesName = "kestrel notes.txt";
constexpr const char* kNotesText = "The launch code word is AMBER-HERON-7";
constexpr const char* kPdfName = "brief.pdf";
constexpr const char* kPdfText = "Budget line ORCHID-42";

// A one-page PDF whose page shows `line`.
std::string pdf_with(const std::string& line) {
  const std::string stream = "BT /F1 12 Tf 72 720 Td (" + line + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream"};
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

Json attached(const std::string& name, const std::string& type, const std::string& bytes) {
  // As a browser sends them: no size.
  return Json{{"name", name}, {"type", type}, {"data", platform::base64::encode(bytes)}};
}

// Every text of a model request's messages, joined.
std::string request_text(const RecordedRequest& r) {
  std::string out;
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const auto& m : body["messages"]) out += FakeModelServer::text_of(m.value("content", Json(""))) + "\n";
  return out;
}

// The newest user message of a model request.
std::string newest_user_text(const RecordedRequest& r) {
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return {};
  const Json& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->value("role", "") == "user") return FakeModelServer::text_of(it->value("content", Json("")));
  return {};
}

class ConversationFiles : public ScriptedProgramTest {
 protected:
  void SetUp() override {
    ScriptedProgramTest::SetUp();
    // pdftotext and the shell's programs.
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
  }

  // The model request of the turn that asked `words` (its first call; the
  // program's own requests, such as a title, offer no tools).
  std::string turn_request(const std::string& words) {
    for (const auto& r : model_.server.requests())
      if (newest_user_text(r).find(words) != std::string::npos && r.body.find("\"tools\"") != std::string::npos)
        return request_text(r);
    ADD_FAILURE() << "no model request asked " << words;
    return {};
  }

  // A streamed chat turn, read to its end.
  std::string stream_chat(const Json& body) {
    auto reply = stream_chat_to_end(body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("\"done\""), std::string::npos) << reply.body;
    return reply.body;
  }

  // The stored places of the files a list of records (`_files` of a history
  // row) names, by name.
  static std::map<std::string, std::string> stored_places(const Json& files) {
    std::map<std::string, std::string> out;
    if (files.is_array())
      for (const auto& f : files) out[f.value("name", "")] = f.value("stored_path", "");
    return out;
  }

  // The user row of a session's history that lists files.
  Json row_with_files(const std::string& sid) {
    auto r = get("/api/sessions/" + sid + "/messages");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& row : Json::parse(r.body, nullptr, false))
      if (row.value("role", "") == "user" && row.contains("_files")) return row;
    ADD_FAILURE() << "no user row with files in " << r.body;
    return Json::object();
  }

  // The places are files of the uploads store holding what was sent.
  void expect_stored(const std::map<std::string, std::string>& places) {
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{{kNotesName, kNotesText}}) {
      auto it = places.find(name);
      ASSERT_NE(it, places.end()) << name;
      ASSERT_FALSE(it->second.empty()) << name;
      EXPECT_TRUE(platform::fs::is_within(data() / "uploads", it->second)) << it->second;
      EXPECT_EQ(platform::fs::read_file(it->second).value_or(""), text) << it->second;
    }
  }
};

TEST_F(ConversationFiles, FilesSentOnTheStreamStayInTheConversationOfTheAgentThatAnswersThere) {
  start(model_.server);
  const std::string reader = make_agent("Reader", "local");
  const std::string other = make_agent("Other", "local");
  ASSERT_FALSE(reader.empty());
  ASSERT_FALSE(other.empty());
  set_rights(reader, rights(true));
  set_rights(other, rights(true));
  const std::string sid = "sess_notes";

  stream_chat({{"message", "Keep these for later"},
               {"sid", sid},
               {"agent_path", reader},
               {"files", Json::array({attached(kNotesName, "text/plain", kNotesText),
                                      attached(kPdfName, "application/pdf", pdf_with(kPdfText)),
                                      // Where a file lies is not the sender's to say.
                                      {{"name", "forged.txt"},
                                       {"type", "text/plain"},
                                       {"data", platform::base64::encode("forged")},
                                       {"stored_path", "/etc/hostname"}}})}});
  // The turn that brought them read their text.
  const std::string first = turn_request("Keep these for later");
  EXPECT_NE(first.find(kNotesText), std::string::npos) << first;
  EXPECT_NE(first.find(kPdfText), std::string::npos) << first;

  // The history shows each file with the place it is stored at.
  auto places = stored_places(row_with_files(sid)["_files"]);
  expect_stored(places);
  const std::string notes = places[kNotesName], pdf = places[kPdfName];
  ASSERT_FALSE(pdf.empty());
  EXPECT_NE(places["forged.txt"], "/etc/hostname");
  EXPECT_EQ(platform::fs::read_file(places["forged.txt"]).value_or(""), "forged");
  const std::string notes_note = std::string("[Attached: ") + kNotesName + " (" + notes + ")]";
  const std::string pdf_note = std::string("[Attached: ") + kPdfName + " (" + pdf + ")]";

  struct Ask {
    const char* what;
    bool streamed;
    std::string tool;
    Json args;
    const char* found;
  };
  const std::vector<Ask> asks = {
      {"streamed, the text file read by a command", true, "command", {{"command", "cat '" + notes + "'"}}, kNotesText},
      {"plain, the PDF read by its tool", false, "pdf-read", {{"path", pdf}}, kPdfText},
  };
  int n = 0;
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.what);
    const std::string key = "ask" + std::to_string(++n);
    model_.script(key, ask.tool, ask.args);
    const std::string words = "RUN " + key + " what is the launch code word in my notes?";
    if (ask.streamed) {
      stream_chat({{"message", words}, {"sid", sid}, {"agent_path", reader}});
    } else {
      auto r = call_api("POST", "/api/chat", Json{{"message", words}, {"sid", sid}, {"agent_path", reader}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // The later turn's request names both files and where they are.
    const std::string request = turn_request(words);
    EXPECT_NE(request.find(notes_note), std::string::npos) << request;
    EXPECT_NE(request.find(pdf_note), std::string::npos) << request;
    EXPECT_EQ(request.find("/etc/hostname"), std::string::npos) << request;
    // The extracted text stays with the turn that brought it.
    EXPECT_EQ(request.find(kPdfText), std::string::npos) << request;
    // The agent answering there reads the file there.
    const std::string result = model_.tool_result(key);
    EXPECT_NE(result.find(ask.found), std::string::npos) << result;
  }

  // Another agent is not handed the conversation's files.
  const std::string refused = turn(other, "pdf-read", {{"path", pdf}});
  EXPECT_NE(refused.find("[Permission]"), std::string::npos) << refused;
  EXPECT_EQ(refused.find(kPdfText), std::string::npos) << refused;

  // After a restart the history and the next turn still name them.
  stop();
  start(model_.server);
  EXPECT_EQ(stored_places(row_with_files(sid)["_files"]), places);
  model_.script("after", "command", {{"command", "cat '" + notes + "'"}});
  stream_chat({{"message", "RUN after the restart, the code word?"}, {"sid", sid}, {"agent_path", reader}});
  const std::string later = turn_request("RUN after the restart");
  EXPECT_NE(later.find(notes_note), std::string::npos) << later;
  EXPECT_NE(model_.tool_result("after").find(kNotesText), std::string::npos) << model_.tool_result("after");
  stop();
}

// A Word document sent with a message reaches the model whole and in its
// order: the figure in its table where the table stands, a table inside a
// cell in its cell, a cell's two paragraphs on one line, and the sender in
// its header, as docx-read shows them.
TEST_F(ConversationFiles, AWordDocumentReachesTheModelWithItsTablesHeaderAndFooter) {
  const fs::path letter = tmp_ / "letter.docx";
  using data::testing::docx_paragraph_xml;
  data::testing::write_docx(
      letter,
      docx_paragraph_xml("", "Please find the quarterly figures below.") +
          "<w:tbl><w:tr><w:tc>" + docx_paragraph_xml("", "Quarter") + "</w:tc><w:tc>" +
          docx_paragraph_xml("", "Revenue") + "</w:tc></w:tr><w:tr><w:tc>" + docx_paragraph_xml("", "Q3") +
          "</w:tc><w:tc>" + docx_paragraph_xml("", "4711 kEUR") + docx_paragraph_xml("", "audited") +
          data::testing::docx_tables_xml({{{"July", "1500"}, {"August", "1611"}}}) + "</w:tc></w:tr></w:tbl>" +
          docx_paragraph_xml("", "Kind regards."),
      "Sender: Harbour Freight Ltd", "Page 1 of 1");
  start(model_.server);
  stream_chat({{"message", "Who sent this, and what was the Q3 revenue?"},
               {"sid", "sess_letter"},
               {"files", Json::array({attached("letter.docx",
                                               "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                               platform::fs::read_file(letter).value_or(""))})}});
  const std::string request = turn_request("Who sent this");
  for (const char* part : {"Sender: Harbour Freight Ltd", "Page 1 of 1"})
    EXPECT_NE(request.find(part), std::string::npos) << part << "\n" << request;
  EXPECT_NE(request.find("Please find the quarterly figures below.\n\n[Table 1]\nQuarter | Revenue\n"
                         "-----------------\nQ3 | 4711 kEUR / audited / [table: July, 1500; August, 1611]\n"
                         "Kind regards."),
            std::string::npos)
      << request;
  stop();
}

// An agent whose commands run in the light sandbox reads its conversation's
// files there, read-only, and nothing else of the uploads store.
TEST_F(ConversationFiles, ASandboxedAgentsCommandsReadItsConversationsFilesOnly) {
  start(model_.server);
  auto executor = call_api("GET", "/api/executor", Json());
  ASSERT_EQ(executor.status, 200) << executor.body;
  if (platform::json::parse(executor.body).value_or(Json::object()).value("docker_available", false))
    GTEST_SKIP() << "sandboxes run in containers on this host";
  const std::string boxed = make_agent("Boxed", "sandbox");
  const std::string other = make_agent("Other", "local");
  set_rights(boxed, rights(true));
  set_rights(other, rights(true));
  // A file of another conversation, another agent's.
  stream_chat({{"message", "mine alone"},
               {"sid", "sess_other"},
               {"agent_path", other},
               {"files", Json::array({attached("private.txt", "text/plain", "SECRET-OF-OTHER")})}});
  const std::string foreign = stored_places(row_with_files("sess_other")["_files"])["private.txt"];
  ASSERT_FALSE(foreign.empty());

  stream_chat({{"message", "Keep these for later"},
               {"sid", "sess_boxed"},
               {"agent_path", boxed},
               {"files", Json::array({attached(kNotesName, "text/plain", kNotesText)})}});
  const std::string notes = stored_places(row_with_files("sess_boxed")["_files"])[kNotesName];
  ASSERT_FALSE(notes.empty());
  model_.script("boxed", "command",
                {{"command", "cat '" + notes + "'; cat '" + foreign + "'; echo changed >> '" + notes + "'"}});
  stream_chat({{"message", "RUN boxed read my notes"}, {"sid", "sess_boxed"}, {"agent_path", boxed}});
  const std::string result = model_.tool_result("boxed");
  if (result.find("Sandbox unavailable") != std::string::npos) GTEST_SKIP() << "bwrap cannot isolate on this host";
  EXPECT_NE(result.find(kNotesText), std::string::npos) << result;
  EXPECT_EQ(result.find("SECRET-OF-OTHER"), std::string::npos) << result;
  EXPECT_EQ(platform::fs::read_file(notes).value_or(""), kNotesText);

  // A member of a group reads the group's files the same way.
  auto created = call_api("POST", "/api/groups",
                          Json{{"name", "Boxed readers"}, {"owner", boxed}, {"members", Json::array({boxed})}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string gid = Json::parse(created.body)["group"].value("id", "");
  auto sent = call_api("POST", "/api/groups/" + gid + "/messages",
                       Json{{"message", "Group notes"},
                            {"files", Json::array({attached("group.txt", "text/plain", "GROUP-WORD-9")})}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string group_file;
  for (const auto& m : Json::parse(call_api("GET", "/api/groups/" + gid + "/messages", Json()).body, nullptr, false))
    if (m.value("content", "") == "Group notes") group_file = stored_places(m["_files"])["group.txt"];
  ASSERT_FALSE(group_file.empty());
  model_.script("gboxed", "command", {{"command", "cat '" + group_file + "'; cat '" + foreign + "'"}});
  ASSERT_EQ(call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "RUN gboxed read it"}}).status, 200);
  const std::string in_group = model_.tool_result("gboxed");
  EXPECT_NE(in_group.find("GROUP-WORD-9"), std::string::npos) << in_group;
  EXPECT_EQ(in_group.find("SECRET-OF-OTHER"), std::string::npos) << in_group;
  stop();
}

// A group's files reach its members' turns as a streamed chat's do, and its
// history names them for the members' later turns, plain and streamed.
TEST_F(ConversationFiles, AGroupsFilesReachItsMembersAndStayInItsHistory) {
  start(model_.server);
  const std::string member = make_agent("Member", "local");
  set_rights(member, rights(true));
  auto created = call_api("POST", "/api/groups",
                          Json{{"name", "Readers"}, {"owner", member}, {"members", Json::array({member})}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string gid = Json::parse(created.body)["group"].value("id", "");
  ASSERT_FALSE(gid.empty()) << created.body;

  auto sent = call_api("POST", "/api/groups/" + gid + "/messages",
                       Json{{"message", "Keep these for later"},
                            {"files", Json::array({attached(kNotesName, "text/plain", kNotesText)})}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The history shows the file with its place.
  auto group_files = [&] {
    auto r = call_api("GET", "/api/groups/" + gid + "/messages", Json());
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& m : Json::parse(r.body, nullptr, false))
      if (m.value("content", "") == "Keep these for later") return stored_places(m["_files"]);
    ADD_FAILURE() << r.body;
    return std::map<std::string, std::string>();
  };
  auto places = group_files();
  expect_stored(places);
  const std::string notes = places[kNotesName];
  // The member's turn read the file's text, with its place.
  const std::string first = turn_request("Keep these for later");
  EXPECT_NE(first.find(kNotesText), std::string::npos) << first;
  EXPECT_NE(first.find("File path: " + notes), std::string::npos) << first;

  const std::string note = std::string("[Attached: ") + kNotesName + " (" + notes + ")]";
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    const std::string key = streamed ? "gs" : "gp";
    model_.script(key, "command", {{"command", "cat '" + notes + "'"}});
    const std::string words = "RUN " + key + " what is the code word?";
    if (streamed) {
      platform::HttpRequest r;
      r.method = "POST";
      r.url = url("/api/groups/" + gid + "/messages/stream");
      r.set_json(Json{{"message", words}});
      r.timeout = 120s;
      auto reply = platform::http_request_sync(std::move(r));
      EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
      auto r = call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", words}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    const std::string request = turn_request(words);
    EXPECT_NE(request.find(note), std::string::npos) << request;
    EXPECT_NE(model_.tool_result(key).find(kNotesText), std::string::npos) << model_.tool_result(key);
  }

  stop();
  start(model_.server);
  EXPECT_EQ(group_files(), places);
  stop();
}

// A file entry without its data would be stored as nothing, yet be listed
// with its message (in a group, announced to every member): the streamed chat
// and both group routes refuse it, naming the file; a file with its data is
// stored and announced.
TEST_F(ConversationFiles, AFileWithoutItsDataIsRefusedNamingIt) {
  start(model_.server);
  const std::string member = make_agent("Member", "local");
  auto created = call_api("POST", "/api/groups",
                          Json{{"name", "Posters"}, {"owner", member}, {"members", Json::array({member})}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string gid = Json::parse(created.body)["group"].value("id", "");
  ASSERT_FALSE(gid.empty()) << created.body;
  const Json bare = Json::array({{{"name", "x.txt"}, {"type", "text/plain"}, {"size", 5}}});
  const std::size_t asked = model_.server.request_count();
  for (const std::string& route :
       {std::string("/api/chat/stream"), "/api/groups/" + gid + "/messages", "/api/groups/" + gid + "/messages/stream"}) {
    SCOPED_TRACE(route);
    auto r = call_api("POST", route, Json{{"message", "see x"}, {"sid", "sess_bare"}, {"files", bare}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("x.txt"), std::string::npos) << r.body;
  }
  EXPECT_EQ(model_.server.request_count(), asked);
  EXPECT_EQ(get("/api/sessions/sess_bare/messages").status, 404);
  auto kept = call_api("GET", "/api/groups/" + gid + "/messages", Json());
  for (const auto& m : Json::parse(kept.body, nullptr, false)) EXPECT_NE(m.value("sender", ""), "user") << kept.body;

  auto sent = call_api("POST", "/api/groups/" + gid + "/messages",
                       Json{{"message", "see x"}, {"files", Json::array({attached("x.txt", "text/plain", "hello")})}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string request = turn_request("see x");
  EXPECT_NE(request.find("[User sent 1 file(s): x.txt]"), std::string::npos) << request;
  EXPECT_NE(request.find("hello"), std::string::npos) << request;
  stop();
}

}  // namespace
}  // namespace corvane::test
