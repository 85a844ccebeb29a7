/*
 * Checks how a list of candidate models is built from configuration and then tried in order until
 * one of them gives an answer. The first tests are pure: they build chains from an agent record
 * and a config, reorder them for pictures, and derive a model client from an entry. The later ones
 * share a fixture whose fake reply host stands in for the real agent: it hands out scripted
 * replies from the front of a list and records the message and overrides of each attempt. Tests
 * therefore fill the script first, run the chain, and then read the recorded attempts. Near the
 * end the same chain runs against a loopback provider and through the streaming entry point.
 */
#include "chat/model_chain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "agents/frame_sink.hpp"
#include "core/config.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"
#include "chat/agent_turn_fakes.hpp"
#include "chat/streamed_agent_turn.hpp"

namespace corvane::chat {
namespace {

// Makes a library entry that takes text alone, is enabled and is no global fallback unless told
// otherwise. Provider, key and address stay at their defaults, so a test that depends on them sets
// them itself.
core::ModelEntry lib(std::string id, std::vector<std::string> modes = {"text"}, bool fallback = false,
                    bool enabled = true) {
  core::ModelEntry m;
  m.id = id;
  m.name = "Model " + id;
  // Left empty on purpose: the chain builder then uses the id as the model name, which the first
  // build test checks with "p".
  m.model = "";
  m.input_modes = std::move(modes);
  m.is_global_fallback = fallback;
  m.enabled = enabled;
  return m;
}

// Order and duplicates survive here, so comparing the result checks both at once.
std::vector<std::string> ids(const ModelChain& chain) {
  std::vector<std::string> out;
  for (auto& e : chain) out.push_back(e.id);
  return out;
}

TEST(ModelChainBuild, PrimaryThenBackupsWithDuplicates) {
  core::AppConfig cfg;
  cfg.models_library = {lib("p"), lib("b1"), lib("b2")};
  // The backup list arrives as a string holding JSON. Of its five items the unknown "zz", the
  // blank and the number 3 are dropped without an error, while "b1" is kept both times, which
  // gives p, b1, b1.
  Json record = {{"model_id", "p"}, {"model", ""}, {"backup_model_ids", R"(["b1", "zz", "b1", "  ", 3])"}};
  auto chain = build_model_chain(cfg, record, "1");
  EXPECT_EQ(ids(chain), (std::vector<std::string>{"p", "b1", "b1"}));
  EXPECT_FALSE(chain[0].is_backup);
  EXPECT_TRUE(chain[1].is_backup);
  EXPECT_EQ(chain[0].model, "p");  // the id stands in for an empty model name
  // The backup list may also be a real array, and the record may lack the "model" field
  // altogether.
  Json as_list = {{"model_id", "p"}, {"backup_model_ids", Json::array({"b2"})}};
  EXPECT_EQ(ids(build_model_chain(cfg, as_list, "1")), (std::vector<std::string>{"p", "b2"}));
}

TEST(ModelChainBuild, FallbackOrder) {
  core::AppConfig cfg;
  cfg.llm.api_key = "k";
  cfg.llm.model = "gm";
  // The disabled fallback stands first in the library, so choosing "g" shows that disabled entries
  // are passed over and not merely that the first flagged one wins.
  cfg.models_library = {lib("off", {"text"}, true, false), lib("g", {"text"}, true)};
  Json unknown = {{"model_id", "nope"}, {"model", ""}};
  EXPECT_EQ(ids(build_model_chain(cfg, unknown, "1")), std::vector<std::string>{"g"});

  // A record that names a model beats the global fallback even when its id is unknown. The entry
  // gets an empty id and no provider, since no library model backs it.
  Json free_model = {{"model_id", "nope"}, {"model", "my-model"}};
  auto chain = build_model_chain(cfg, free_model, "1");
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].id, "");
  EXPECT_EQ(chain[0].name, "my-model");
  EXPECT_FALSE(chain[0].provider.has_value());

  // With no library and no record, the config's own LLM settings supply the single entry, under
  // the id "default".
  cfg.models_library.clear();
  auto def = build_model_chain(cfg, std::nullopt, "1");
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].id, "default");
  EXPECT_EQ(def[0].model, "gm");

  // Removing the key takes away the last source of a model, so the build throws instead of
  // returning an empty chain. The message names the agent it was asked for, here '7'.
  cfg.llm.api_key.clear();
  try {
    build_model_chain(cfg, std::nullopt, "7");
    FAIL() << "expected a configuration error";
  } catch (const ModelChainConfigError& e) {
    std::string msg = e.what();
    EXPECT_TRUE(msg.starts_with("Agent '7' has no model"));
    // The message names the ways to set a model, and no document that does not exist.
    for (const char* way : {"corvane --setup", "CORVANE_LLM_API_KEY", "PUT /api/llm"})
      EXPECT_NE(msg.find(way), std::string::npos) << way;
    EXPECT_EQ(msg.find("docs/"), std::string::npos);
  }
}

// Each case starts from a fresh config, applies its own changes, and builds a chain with no agent
// record and an empty library, so the entry can come from the global settings alone.
TEST(ModelChainBuild, TheGlobalModelSpeaksWithItsProvidersOwnKey) {
  struct Case {
    std::string what;
    std::function<void(core::AppConfig&)> set;
    std::optional<std::string> key;  // nullopt: no chain
    std::string base_url;
  };
  const std::vector<Case> cases{
      {"anthropic beside an openai key",
       [](core::AppConfig& c) {
         // Both keys are set and the Anthropic one must win. The address stays at the config's
         // default because the case sets none; the provider decides the key here, not the base
         // address.
         c.llm.provider = "anthropic";
         c.llm.api_key = "sk-openai";
         c.llm.anthropic_api_key = "ak";
       },
       "ak", core::kDefaultOpenAIBaseUrl},
      {"anthropic with the general key only",
       [](core::AppConfig& c) {
         // Without an Anthropic key the general key is used for that provider.
         c.llm.provider = "anthropic";
         c.llm.api_key = "ak-general";
       },
       "ak-general", core::kDefaultOpenAIBaseUrl},
      {"ollama from its own fields",
       [](core::AppConfig& c) {
         // Ollama needs no key, so an empty one is accepted, and the address comes from its own
         // field and not from base_url.
         c.llm.provider = "ollama";
         c.llm.ollama_base_url = "http://127.0.0.1:11434";
       },
       "", "http://127.0.0.1:11434"},
      {"keyless custom server",
       [](core::AppConfig& c) {
         // A custom provider with an address counts as configured without a key. The openai
         // provider with the same address does not, as the next case but one shows.
         c.llm.provider = "custom";
         c.llm.base_url = "http://127.0.0.1:8000/v1";
       },
       "", "http://127.0.0.1:8000/v1"},
      {"openai without a key", [](core::AppConfig& c) { c.llm.base_url = "http://127.0.0.1:8000/v1"; }, std::nullopt, ""},
      {"anthropic key under the openai provider", [](core::AppConfig& c) { c.llm.anthropic_api_key = "ak"; },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    core::AppConfig cfg;
    c.set(cfg);
    // Cases without an expected key must throw. A base address alone does not configure openai,
    // and a key for Anthropic does not count for it either.
    if (!c.key) {
      EXPECT_THROW(build_model_chain(cfg, std::nullopt, "1"), ModelChainConfigError) << c.what;
      continue;
    }
    auto chain = build_model_chain(cfg, std::nullopt, "1");
    // Stops the test here on a wrong size, since the next lines read the first element.
    ASSERT_EQ(chain.size(), 1u) << c.what;
    EXPECT_EQ(chain[0].api_key, *c.key) << c.what;
    EXPECT_EQ(chain[0].base_url, c.base_url) << c.what;
  }

  // A library model of Anthropic without a key of its own borrows the Anthropic key.
  core::AppConfig cfg;
  cfg.llm.api_key = "sk-openai";
  cfg.llm.anthropic_api_key = "ak";
  // Flagged as the global fallback so that it is picked without an agent record. Two keys are on
  // offer, and the general "sk-openai" must not be handed to an Anthropic model.
  auto claude = lib("claude", {"text"}, true);
  claude.provider = "anthropic";
  cfg.models_library = {claude};
  EXPECT_EQ(build_model_chain(cfg, std::nullopt, "1")[0].api_key, "ak");
}

// Covers the three outcomes for a message with pictures: a picture model already in the chain
// moves to the front, one is borrowed from the library, or the chain stays as it was.
TEST(ModelChainImages, ReordersOrAddsVisionModel) {
  core::AppConfig cfg;
  cfg.models_library = {lib("A"), lib("B", {"text", "image"}), lib("C"), lib("V", {"image"})};
  ModelChain abc = {ModelChainEntry::from_library(cfg.models_library[0], cfg, false),
                    ModelChainEntry::from_library(cfg.models_library[1], cfg, true),
                    ModelChainEntry::from_library(cfg.models_library[2], cfg, true)};
  // B alone in the chain takes images, so it moves ahead while A and C keep their relative order.
  // Without pictures the same chain is left untouched.
  EXPECT_EQ(ids(reorder_model_chain_for_images(abc, true, cfg)), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(ids(reorder_model_chain_for_images(abc, false, cfg)), (std::vector<std::string>{"A", "B", "C"}));

  // Chain A has no picture model, so one is added in front. B and V both qualify, and B wins by
  // coming first in the library. The entry is marked auto_vision, which later makes the reply
  // carry a hint to the user.
  ModelChain a = {abc[0]};
  auto with_v = reorder_model_chain_for_images(a, true, cfg);
  EXPECT_EQ(ids(with_v), (std::vector<std::string>{"B", "A"}));  // first image model of the library
  EXPECT_TRUE(with_v[0].auto_vision);
  EXPECT_TRUE(with_v[0].is_backup);

  // With no picture model anywhere the text model is still tried, so the chain does not become
  // empty.
  cfg.models_library = {lib("A")};
  EXPECT_EQ(ids(reorder_model_chain_for_images(a, true, cfg)), std::vector<std::string>{"A"});
}

// Checks which values of an attempt's client come from the chain entry and which are filled in
// from the shared client.
TEST(ModelChainClient, EntryValuesOverSharedClient) {
  llm::LLMSettings s;
  s.provider = "anthropic";
  s.api_key = "shared-key";
  s.base_url = "http://127.0.0.1:1";
  s.model = "shared";
  s.timeout = 33;
  s.max_retries = 1;
  s.context_window = 1000;
  s.extra["api_type"] = "anthropic-messages";
  llm::LLMClient shared(s);
  // Only the name and model are set, so provider, key, limits and the extra settings must all come
  // from the shared client.
  ModelChainEntry free_entry;
  free_entry.name = "m";
  free_entry.model = "m";
  auto c = make_attempt_client(free_entry, &shared);
  EXPECT_EQ(c->model, "m");
  EXPECT_EQ(c->provider, "anthropic");
  EXPECT_EQ(c->api_key, "shared-key");
  EXPECT_EQ(c->context_window, 1000);
  EXPECT_EQ(c->timeout, 33);
  EXPECT_EQ(c->extra["api_type"], "anthropic-messages");
  // The attempt gets a client object of its own, so setting its model does not change the shared
  // one.
  EXPECT_NE(c.get(), &shared);

  // The shared client's Anthropic key (which the client prefers to api_key)
  // goes with its model, never to an entry that brings its own key.
  shared.extra["anthropic_api_key"] = "ak-shared";
  EXPECT_EQ(make_attempt_client(free_entry, &shared)->extra.value("anthropic_api_key", ""), "ak-shared");
  // Bringing its own key is the one difference from free_entry. If the shared Anthropic key came
  // along it would be preferred over "ak-entry", and the request would go out under the wrong key.
  ModelChainEntry own = free_entry;
  own.api_key = "ak-entry";
  auto o = make_attempt_client(own, &shared);
  EXPECT_FALSE(o->extra.contains("anthropic_api_key"));
  EXPECT_EQ(o->api_key, "ak-entry");

  ModelChainEntry full = free_entry;
  full.context_window = 64000;
  full.api_type = "openai-completions";
  full.base_url = "http://127.0.0.1:2";
  // A null shared client is allowed; the entry's own values are then enough to build the client.
  auto d = make_attempt_client(full, nullptr);
  EXPECT_EQ(d->context_window, 64000);
  EXPECT_EQ(d->extra["api_type"], "openai-completions");
  EXPECT_EQ(d->base_url, "http://127.0.0.1:2");
}

// The plain chain over scripted turn replies.
struct PlainChainFixture : ::testing::Test {
  corvane::test::TempDir dir;
  core::AppConfig cfg;
  ChatServices services;
  // The script: each turn takes the reply at the front, so tests list replies in the order the
  // models are asked.
  std::vector<TurnReply> replies;
  // The message and overrides of each attempt in order, kept for the checks after the run. Its
  // size is the number of models asked.
  std::vector<std::pair<std::string, agents::RequestOverrides>> turns;
  // While this is set, each turn throws, not just the first one.
  bool throw_on_first = false;

  void SetUp() override {
    services.data_dir = dir.path();
    // The config is copied anew at each request, so a test may still change cfg after SetUp and
    // the chain will see it.
    services.models = chat::model_access([this] { return std::make_shared<core::AppConfig>(cfg); }, [] { return std::make_shared<llm::LLMClient>(); });
    services.host = testing::fake_reply_host([this](std::string msg, std::string, agents::RequestOverrides ov) {
      return turn(std::move(msg), std::move(ov));
    });
  }
  // Plays the agent's plain turn. When the script has run out it returns a default TurnReply
  // instead of failing, so a test that cares about the number of attempts must check the size of
  // turns.
  platform::Task<TurnReply> turn(std::string msg, agents::RequestOverrides ov) {
    // Recorded before the throw, so an attempt that ends in an exception is counted too.
    turns.emplace_back(msg, ov);
    if (throw_on_first) throw std::runtime_error("boom");
    TurnReply r = replies.empty() ? TurnReply{} : replies.front();
    if (!replies.empty()) replies.erase(replies.begin());
    co_return r;
  }
  // Uses one string as id, name and model, so a check on any of the three tells which entry was
  // used. Provider, address and key are left unset.
  ModelChain chain_of(std::initializer_list<const char*> names) {
    ModelChain c;
    for (auto* n : names) {
      ModelChainEntry e;
      e.id = n;
      e.name = n;
      e.model = n;
      c.push_back(e);
    }
    return c;
  }
  std::string run(const ModelChain& chain, Json images = Json::array(), Json files = Json::array()) {
    return run_reply(chain, std::move(images), std::move(files)).text;
  }
  // Runs the chain to its end on the calling thread, with session "s1", agent path "1" and the
  // persona "PROMPT"; the tests look for these values in the recorded overrides.
  TurnReply run_reply(const ModelChain& chain, Json images = Json::array(), Json files = Json::array()) {
    return platform::run_until_complete(
        try_model_chain_inner(services, chain, "hi", "s1", "1", "PROMPT", "", std::move(images), std::move(files)));
  }
};

// A failed attempt, or one without any text, moves on to the next model; a
// model's answer is an answer whatever it begins with.
TEST_F(PlainChainFixture, MovesOnForAFailureAndNeverForAnAnswersText) {
  // The flag says whether the second model must be asked. The warning sign appears both in a
  // failure and in an answer, so the decision has to rest on the kind of reply and on blank text,
  // not on how the text begins.
  const std::pair<TurnReply, bool> cases[] = {
      {TurnReply::failure("LLM call failed (retried 5 times): 500"), true},
      {TurnReply::failure("⚠️ model a does not support images, switching..."), true},
      {TurnReply::answer(""), true},
      {TurnReply::answer(" \n "), true},
      {TurnReply::answer("⚠️ Email sending is not configured yet (no SMTP settings)."), false},
      {TurnReply::answer("❌ That file does not exist."), false},
      {TurnReply::answer("fine answer"), false}};
  for (const auto& [first, moves_on] : cases) {
    turns.clear();
    // The second reply is always scripted; when the first one is accepted it stays unused, and the
    // next case overwrites the script.
    replies = {first, TurnReply::answer("second")};
    TurnReply out = run_reply(chain_of({"a", "b"}));
    EXPECT_EQ(out.text, moves_on ? "second" : first.text) << first.text;
    EXPECT_FALSE(out.failed) << first.text;
    EXPECT_EQ(turns.size(), moves_on ? 2u : 1u);
    // Only an attempt a later model backs up is told so.
    EXPECT_TRUE(turns[0].second.backup_follows);
    // The second model is the last of the chain, so nothing follows it.
    if (turns.size() == 2) {
      EXPECT_FALSE(turns[1].second.backup_follows);
    }
  }
  // When both attempts fail, the result is marked as failed, gives the number of models tried and
  // quotes the last error, "two", not the first.
  replies = {TurnReply::failure("LLM call failed: one"), TurnReply::failure("LLM call failed: two")};
  TurnReply all = run_reply(chain_of({"a", "b"}));
  EXPECT_EQ(all.text, "All models failed to respond (total: 2). Last error: LLM call failed: two");
  EXPECT_TRUE(all.failed);
}

// The conversation's earlier pictures go again to each attempt whose own
// model takes pictures, and to no other.
TEST_F(PlainChainFixture, EarlierPicturesGoAgainToEachAttemptWhoseModelTakesThem) {
  const std::vector<std::string> eyes{"text", "image"}, text_only{"text"};
  struct Case {
    const char* what;
    std::vector<std::string> first, second;
    bool first_reads, second_reads;
  } cases[] = {
      {"both take pictures", eyes, eyes, true, true},
      {"a text backup behind a picture model", eyes, text_only, true, false},
      {"a picture backup behind a text model", text_only, eyes, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    turns.clear();
    // The first attempt fails in each case so that the second model is asked as well and both
    // flags can be read.
    replies = {TurnReply::failure("LLM call failed: 500"), TurnReply::answer("ok")};
    ModelChain chain = chain_of({"a", "b"});
    chain[0].input_modes = c.first;
    chain[1].input_modes = c.second;
    run(chain);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].second.model_reads_images, c.first_reads);
    EXPECT_EQ(turns[1].second.model_reads_images, c.second_reads);
  }
}

TEST_F(PlainChainFixture, EachAttemptGetsItsOwnClientAndPersona) {
  // The failure makes the chain go on, which gives two sets of overrides to compare.
  replies = {TurnReply::failure("❌"), TurnReply::answer("ok")};
  run(chain_of({"a", "b"}));
  ASSERT_EQ(turns.size(), 2u);
  auto& [m1, ov1] = turns[0];
  auto& [m2, ov2] = turns[1];
  // The override holds a callable that yields the client of that attempt, so the two attempts must
  // report different models.
  EXPECT_EQ(ov1.llm()->model, "a");
  EXPECT_EQ(ov2.llm()->model, "b");
  EXPECT_EQ(ov1.agent_prompt, "PROMPT");
  EXPECT_EQ(ov1.agent_path, "1");
  EXPECT_EQ(ov1.request.session_id, "s1");
}

TEST_F(PlainChainFixture, AttachmentNamesPrefixTheMessage) {
  replies = {TurnReply::answer("ok")};
  // The second image has no name and is listed as "Image", yet it still counts, hence "2
  // image(s)". The file line comes before the image line, and the user's own text comes last.
  run(chain_of({"a"}), Json::array({{{"name", "x.png"}}, Json::object()}), Json::array({{{"name", "f.txt"}}}));
  EXPECT_EQ(turns[0].first, "[User sent 1 file(s): f.txt]\n\n[User sent 2 image(s): x.png, Image]\n\nhi");
}

// An exception is not a failed reply: it leaves the chain at once and reaches the caller, and the
// second model is not asked.
TEST_F(PlainChainFixture, ErrorEndsTheChain) {
  throw_on_first = true;
  EXPECT_THROW(run(chain_of({"a", "b"})), std::runtime_error);
  EXPECT_EQ(turns.size(), 1u);
}

TEST_F(PlainChainFixture, AutoVisionReplyCarriesHint) {
  replies = {TurnReply::answer("seen")};
  auto chain = chain_of({"v"});
  // Set by hand, as the reordering for pictures would do. The hint shows the entry's display name
  // "Vision", not its id "v".
  chain[0].auto_vision = true;
  chain[0].name = "Vision";
  EXPECT_EQ(run(chain), "💡 The bound model does not support images, so this was handled by Vision instead.\n\nseen");
}

// A plain turn that asks the attempt's model client once.
platform::Task<TurnReply> provider_turn(std::string msg, agents::RequestOverrides ov) {
  auto client = ov.llm();
  // One try per model. With more, the first model's retry would take the queued "from second"
  // reply, and the fallback would not be exercised.
  client->max_retries = 1;
  std::vector<llm::Message> messages;
  messages.emplace_back("user", Json(msg));
  llm::ChatOptions options;  // named: a defaulted argument in co_await trips this compiler
  llm::LLMResponse r = co_await client->chat(std::move(messages), std::move(options));
  // A failed call becomes a failure reply, not an exception, because an exception would end the
  // chain before the backup is asked.
  if (!r.success) co_return TurnReply::failure(std::string("LLM call failed (retried 1 times): ") + r.error);
  co_return TurnReply::answer(r.content);
}

// The model client of each attempt really reaches the provider: the first
// model answers 500, the second answers.
TEST_F(PlainChainFixture, FirstModelFailingFallsBackToSecondAgainstFakeProvider) {
  corvane::test::FakeModelServer provider;
  provider.enqueue(corvane::test::ModelReply::fail(500, "down"));
  provider.enqueue(corvane::test::ModelReply::say("from second"));
  // Replaces the scripted host from SetUp, so the replies now come from the loopback provider in
  // the order they were queued.
  services.host = testing::fake_reply_host([](std::string msg, std::string, agents::RequestOverrides ov) {
    return provider_turn(std::move(msg), std::move(ov));
  });
  auto chain = chain_of({"first", "second"});
  for (auto& e : chain) {
    e.provider = "openai";
    e.base_url = provider.openai_base_url();
    e.api_key = "k";
  }
  EXPECT_EQ(run(chain), "from second");
  auto reqs = provider.requests();
  // Exactly two requests: one for the failing model and one for its backup, with no retry in
  // between.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json()["model"], "first");
  EXPECT_EQ(reqs[1].json()["model"], "second");
}

// Streamed chain over a scripted streaming turn (no main agent: the plain
// turn answers and one text frame is written per attempt).
struct ChainFrameSink : agents::FrameSink {
  std::vector<std::string> frames;
  platform::Task<void> write(std::string bytes) override {
    frames.push_back(std::move(bytes));
    co_return;
  }
};

TEST_F(PlainChainFixture, StreamedChainFailureTexts) {
  ChainFrameSink sink;
  // Runs one streamed turn as session "s1". The sink is shared by all the runs below, so its
  // frames pile up; the checks look at the returned reply alone.
  auto stream = [&](const ModelChain& chain, Json images) {
    return platform::run_until_complete(try_model_chain_stream(
        services, chain, testing::stream_request("hi", "s1", "1", std::move(images)), sink));
  };
  // Every model answering with nothing (or blanks) is a failed turn, as in the plain chain.
  for (const auto& empty : {std::vector<TurnReply>{TurnReply::answer(""), TurnReply::answer("")},
                            std::vector<TurnReply>{TurnReply::answer("  \n"), TurnReply::answer("")}}) {
    replies = empty;
    TurnReply out = stream(chain_of({"a", "b"}), Json::array());
    EXPECT_EQ(out.text, "All models failed to respond (total: 2). Last error: every model gave an empty reply");
    EXPECT_TRUE(out.failed);
  }
  // A blank answer or a failure is no answer: the next model is asked. An
  // answer beginning with a warning sign is an answer.
  replies = {TurnReply::answer(" "), TurnReply::answer("ok")};
  EXPECT_EQ(stream(chain_of({"a", "b"}), Json::array()).text, "ok");
  replies = {TurnReply::failure("⚠️ x"), TurnReply::answer("ok")};
  EXPECT_EQ(stream(chain_of({"a", "b"}), Json::array()).text, "ok");
  replies = {TurnReply::answer("⚠️ Careful: this deletes the folder."), TurnReply::answer("second")};
  TurnReply warned = stream(chain_of({"a", "b"}), Json::array());
  EXPECT_EQ(warned.text, "⚠️ Careful: this deletes the folder.");
  EXPECT_FALSE(warned.failed);

  Json img = Json::array({{{"name", "p.png"}, {"data", "AAAA"}}});
  // Two picture models, one of them disabled. The expected text breaks off right after "Model V1",
  // so the disabled model must not be offered to the user.
  cfg.models_library = {lib("V1", {"image"}), lib("off", {"image"}, false, false)};
  replies = {TurnReply::failure("⚠️ model a does not support images, switching...")};
  std::string listed = stream(chain_of({"a"}), img).text;
  EXPECT_NE(listed.find("📋 Image-capable models in the model library: Model V1\n\n"), std::string::npos) << listed;
  // With an empty library there is nothing to list, so the same failure produces a different
  // explanation.
  cfg.models_library.clear();
  replies = {TurnReply::failure("⚠️ model a does not support images, switching...")};
  EXPECT_TRUE(stream(chain_of({"a"}), img).text.starts_with("⚠️ The bound model does not support image recognition, and the model library"));
}

}  // namespace
}  // namespace corvane::chat
