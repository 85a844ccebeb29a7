// A picture in a conversation whose model takes no pictures, through the
// built program: the picture itself is answered by the library's image
// model, and every later turn, plain or streamed, goes on with the
// conversation's own model, which reads the picture as its "[Attached: ...]"
// line. A model that takes pictures is shown it again. The model server here
// refuses, as many do, a picture sent to a model that takes none.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::test::FakeModelServer;
using corvane::test::ModelDialect;
using corvane::test::ModelReply;
using corvane::test::RecordedRequest;

constexpr const char* kPicture = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";

// Whether a chat request shows the model a picture.
bool shows_picture(const Json& body) {
  for (const auto& m : body.value("messages", Json::array()))
    if (m.contains("content") && m["content"].is_array())
      for (const auto& part : m["content"])
        if (part.value("type", "") == "image_url") return true;
  return false;
}

// The newest user message of a chat request, as text.
std::string newest_user_text(const Json& body) {
  const Json messages = body.value("messages", Json::array());
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->value("role", "") == "user") return FakeModelServer::text_of(it->value("content", Json("")));
  return {};
}

// Answers every request with the model's name; a picture sent to a model
// that takes none is refused with 400.
class StrictPictureModel {
 public:
  explicit StrictPictureModel(std::set<std::string> takes_pictures) : takes_pictures_(std::move(takes_pictures)) {
    server.http().route("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  }

  // The turn requests (those offering tools) whose newest user message holds `words`.
  std::vector<Json> turn_requests(const std::string& words) const {
    std::vector<Json> out;
    for (const auto& r : server.requests()) {
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("tools") && newest_user_text(body).find(words) != std::string::npos)
        out.push_back(std::move(body));
    }
    return out;
  }

  FakeModelServer server;

 private:
  corvane::test::FakeResponse answer(const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string model = body.is_object() ? body.value("model", "") : "";
    if (shows_picture(body) && !takes_pictures_.contains(model))
      return FakeModelServer::render(ModelDialect::openai,
                                     ModelReply::fail(400, "Model " + model + " does not accept image input"), model,
                                     stream);
    return FakeModelServer::render(ModelDialect::openai, ModelReply::say("answered by " + model), model, stream);
  }

  std::set<std::string> takes_pictures_;
};

class PictureReplay : public corvane::test::WebProgramTest {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    auto entry = [this](const char* id, Json modes) {
      return Json{{"id", id},
                  {"name", id},
                  {"provider", "openai"},
                  {"model", std::string(id) + "-model"},
                  {"api_key", "k"},
                  {"base_url", model.server.openai_base_url()},
                  {"input_modes", std::move(modes)},
                  {"is_global_fallback", false}};
    };
    fs::create_directories(tmp_ / ".corvane");
    platform::fs::write_private_file(
        tmp_ / ".corvane" / "config.json",
        Json{{"models_library", Json::array({entry("plain", {"text"}), entry("eyes", {"text", "image"})})}}.dump());
    start(model.server);
  }

  // A streamed chat turn read to its end: its body.
  std::string stream_chat(const Json& body) {
    auto reply = stream_chat_to_end(body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  std::string make_agent(const std::string& name, const std::string& model_id) {
    auto r = call_api("POST", "/api/agents", Json{{"name", name}, {"model_id", model_id}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false).value("path", "");
  }

  StrictPictureModel model{{"eyes-model"}};
};

TEST_F(PictureReplay, LaterTurnsAfterAPictureGoOnWithATextModelAndShowItToAPictureModel) {
  struct Case {
    const char* what;
    std::string agent;          // "": agent 1
    bool model_takes_pictures;  // the conversation's own model
  };
  const Case cases[] = {
      {"agent 1 on the configured text model", "", false},
      {"an agent bound to a text model", make_agent("Texty", "plain"), false},
      {"an agent bound to a picture model", make_agent("Seer", "eyes"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "sess_pic" + std::to_string(++n);
    Json first{{"message", "what is on picture " + std::to_string(n) + "?"},
               {"sid", sid},
               {"images", Json::array({{{"name", "image.png"}, {"type", "image/png"}, {"data", kPicture}}})}};
    if (!c.agent.empty()) first["agent_path"] = c.agent;
    const std::string seen = stream_chat(first);
    EXPECT_NE(seen.find("answered by eyes-model"), std::string::npos) << seen;

    // The session's row names where the picture is kept.
    auto rows = call_api("GET", "/api/sessions/" + sid + "/messages", Json());
    ASSERT_EQ(rows.status, 200) << rows.body;
    std::string stored;
    for (const auto& row : Json::parse(rows.body, nullptr, false))
      if (row.value("role", "") == "user" && row.contains("images"))
        stored = row["images"][0].value("stored_path", "");
    ASSERT_FALSE(stored.empty()) << rows.body;
    const std::string note = "[Attached: image.png (" + stored + ")]";

    // Three more turns, streamed and plain.
    for (int turn = 1; turn <= 3; ++turn) {
      const bool streamed = turn != 2;
      const std::string words = "later question " + std::to_string(turn) + " of " + sid;
      SCOPED_TRACE(words);
      Json body{{"message", words}, {"sid", sid}};
      if (!c.agent.empty()) body["agent_path"] = c.agent;
      if (streamed) {
        const std::string reply = stream_chat(body);
        EXPECT_NE(reply.find("answered by"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("\"error\""), std::string::npos) << reply;
      } else {
        auto reply = call_api("POST", "/api/chat", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Json answer = Json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(answer.value("error", false)) << reply.body;
        EXPECT_NE(answer.value("response", "").find("answered by"), std::string::npos) << reply.body;
      }
      const auto requests = model.turn_requests(words);
      ASSERT_EQ(requests.size(), 1u) << "one model call answers the turn";
      const Json& request = requests.front();
      // The conversation's own model answers, not the image model.
      const std::string answered_by = request.value("model", "");
      if (!c.model_takes_pictures) {
        EXPECT_NE(answered_by, "eyes-model");
      }
      if (!c.agent.empty()) {
        EXPECT_EQ(answered_by, c.model_takes_pictures ? "eyes-model" : "plain-model");
      }
      EXPECT_EQ(shows_picture(request), c.model_takes_pictures) << request.dump();
      EXPECT_NE(request.dump().find(note), std::string::npos) << request.dump();
    }
  }
  stop();
}

}  // namespace
}  // namespace corvane::app
