// Client behaviour that needs no network: provider-client creation, request
// settings, pricing and usage totals.
#include <gtest/gtest.h>

#include "llm/llm_client.hpp"

namespace corvane::llm {
namespace {

// Fields other than the provider keep their LLMSettings defaults, so tests built on this also pin
// those defaults.
LLMSettings with_provider(std::string provider) {
  LLMSettings s;
  s.provider = std::move(provider);
  return s;
}

TEST(LLMClientSetup, ProviderClientDefaults) {
  LLMClient ollama(with_provider("ollama"));
  ASSERT_TRUE(ollama.ensure_client());
  EXPECT_EQ(ollama.base_url, "http://localhost:11434");
  EXPECT_EQ(ollama.provider_client()->dialect, Dialect::ollama);

  LLMSettings z = with_provider("zhipu");
  z.api_key = "k";
  // An empty model and "gpt-4" both end up as "glm-4-flash" once ensure_client() has returned, and
  // the substitute is written to the client's own model field, where later requests and usage
  // figures will see it.
  for (const char* model : {"", "gpt-4"}) {
    z.model = model;
    LLMClient zhipu(z);
    ASSERT_TRUE(zhipu.ensure_client());
    EXPECT_EQ(zhipu.model, "glm-4-flash");
    EXPECT_EQ(zhipu.base_url, "https://open.bigmodel.cn/api/paas/v4/");
  }

  LLMSettings a = with_provider("anthropic");
  a.model = "";
  a.api_key = "plain";
  // With both keys given, the provider-specific one in extra wins: "special" reaches the provider
  // client and "plain" does not.
  a.extra["anthropic_api_key"] = "special";
  LLMClient anthropic(a);
  ASSERT_TRUE(anthropic.ensure_client());
  EXPECT_EQ(anthropic.model, "claude-3-sonnet-20240229");
  EXPECT_EQ(anthropic.provider_client()->api_key, "special");
  EXPECT_EQ(anthropic.provider_client()->base_url, "https://api.anthropic.com");

  // An explicit base_url is taken as it stands. No timeout is set here, so the 120 seconds checked
  // below is a default.
  LLMSettings d = with_provider("deepseek");
  d.base_url = "http://127.0.0.1:9/v1";
  LLMClient deepseek(d);
  ASSERT_TRUE(deepseek.ensure_client());
  EXPECT_EQ(deepseek.provider_client()->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(deepseek.provider_client()->timeout_seconds, 120);
}

// Failure shows in three ways at once: a false return, a message through the optional
// out-parameter, and a null provider_client(). Callers must therefore check the result before
// using the pointer.
TEST(LLMClientSetup, MissingKeysAreReportedNotThrown) {
  std::string error;
  LLMClient anthropic(with_provider("anthropic"));
  EXPECT_FALSE(anthropic.ensure_client(&error));
  EXPECT_EQ(error, "Anthropic API Key not set");
  EXPECT_EQ(anthropic.provider_client(), nullptr);
}

TEST(LLMClientSetup, ResetDropsTheProviderClient) {
  LLMSettings s = with_provider("openai");
  s.base_url = "http://127.0.0.1:1/v1";
  LLMClient c(s);
  ASSERT_TRUE(c.ensure_client());
  // The provider client keeps the URL it was built with, so changing the public field has no
  // effect on it until reset_client() drops it and ensure_client() builds another.
  c.base_url = "http://127.0.0.1:2/v1";
  EXPECT_EQ(c.provider_client()->base_url, "http://127.0.0.1:1/v1");
  c.reset_client();
  ASSERT_TRUE(c.ensure_client());
  EXPECT_EQ(c.provider_client()->base_url, "http://127.0.0.1:2/v1");
}

TEST(LLMClientSettings, OrderToolsFormatAndOverrides) {
  LLMClient c;
  ChatOptions opts;
  opts.tools = Json::parse(R"([{"type": "function", "function": {"name": "shell"}}])");
  opts.response_format = Json{{"type", "json_object"}};
  // The temperature override replaces the default value in its original position, while
  // presence_penalty, which is not among the standard keys, is appended last. The key list below
  // therefore depends on Json keeping insertion order.
  opts.settings = Json{{"temperature", 0}, {"presence_penalty", 0.3}};
  Json s = c.build_request_settings({Message::user("hi")}, opts);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "tools", "tool_choice",
                                            "response_format", "presence_penalty"}));
  EXPECT_EQ(s["temperature"], 0);
  EXPECT_EQ(s["messages"], Json::parse(R"([{"role": "user", "content": "hi"}])"));

  // An empty tool array and a null response format leave their keys out altogether, rather than
  // sending empty values.
  Json plain = c.build_request_settings({}, ChatOptions{Json::array(), "auto", nullptr, Json::object(), nullptr});
  EXPECT_FALSE(plain.contains("tools"));
  EXPECT_FALSE(plain.contains("response_format"));
}

// With reasoning on, OpenAI-style providers get at least 8192 tokens: 1000 and 4096 rise to 8192,
// while 10240 is already above the floor and stays. Anthropic and Ollama ignore the flag here and
// keep 4096. The effort string is set in every case, so its presence alone must not add the
// setting.
TEST(LLMClientSettings, ReasoningRaisesTokenLimitForOpenAIStyleProviders) {
  struct Case {
    const char* provider;
    long long max_tokens;
    bool reasoning;
    bool expect_effort;
    long long expect_max_tokens;
  } cases[] = {
      {"openai", 4096, true, true, 8192},    {"openai", 10240, true, true, 10240},
      {"zhipu", 1000, true, true, 8192},     {"deepseek", 4096, false, false, 4096},
      {"anthropic", 4096, true, false, 4096}, {"ollama", 4096, true, false, 4096},
  };
  for (const auto& c : cases) {
    LLMSettings s = with_provider(c.provider);
    s.max_tokens = c.max_tokens;
    s.reasoning = c.reasoning;
    s.reasoning_effort = "high";
    LLMClient client(s);
    Json settings = client.build_request_settings({Message::user("x")}, {});
    EXPECT_EQ(settings.contains("reasoning_effort"), c.expect_effort) << c.provider;
    if (c.expect_effort) {
      EXPECT_EQ(settings["reasoning_effort"], "high");
    }
    EXPECT_EQ(settings["max_tokens"], c.expect_max_tokens) << c.provider;
  }
}

// Price keys match anywhere in the model name, and the longest match wins:
// "gpt-4o-mini-2024-07-18" gets the mini price, not that of a shorter key such as "gpt-4".
// Matching is case-sensitive, so "GPT-4" falls back to the same 2 and 8 as the unlisted "llama3".
TEST(LLMClientUsage, PricesByLongestContainedKey) {
  struct Case {
    const char* model;
    double input;
    double output;
  } cases[] = {
      {"gpt-4o-mini-2024-07-18", 0.15, 0.6}, {"glm-4-flash", 0.1, 0.1}, {"gpt-4-0613", 30.0, 60.0},
      {"my-gpt-4-turbo", 10.0, 30.0},        {"llama3", 2.0, 8.0},      {"GPT-4", 2.0, 8.0},
      {"claude-3.5-sonnet-x", 3.0, 15.0},
  };
  for (const auto& c : cases) {
    // A million tokens on one side and none on the other makes the result equal that side's price
    // per million.
    EXPECT_DOUBLE_EQ(LLMClient::estimate_cost(1'000'000, 0, c.model), c.input) << c.model;
    EXPECT_DOUBLE_EQ(LLMClient::estimate_cost(0, 1'000'000, c.model), c.output) << c.model;
  }
}

TEST(LLMClientUsage, TotalsReadEitherNamingAndReset) {
  LLMSettings s;
  s.model = "gpt-4o";
  LLMClient c(s);
  // The reported total of 9999 is ignored; the total is the sum 1000 + 500 = 1500. The cost of
  // 0.0075 is what 2.50 and 10 dollars per million tokens come to.
  c.record_usage(Json{{"prompt_tokens", 1000}, {"completion_tokens", 500}, {"total_tokens", 9999}});
  Json stats = c.get_usage_stats();
  EXPECT_EQ(stats["total_tokens_used"], 1500);
  EXPECT_DOUBLE_EQ(stats["total_cost_usd"].get<double>(), 0.0075);
  EXPECT_EQ(stats["call_count"], 1);

  // The other naming adds to the same counters, giving 1010 and 505. The model argument applies to
  // this call only, so the statistics still name the client's own "gpt-4o".
  c.record_usage(Json{{"input_tokens", 10}, {"output_tokens", 5}}, "claude-3-haiku");
  stats = c.get_usage_stats();
  EXPECT_EQ(stats["total_prompt_tokens"], 1010);
  EXPECT_EQ(stats["total_completion_tokens"], 505);
  EXPECT_EQ(stats["model"], "gpt-4o");
  EXPECT_EQ(stats["provider"], "openai");

  c.reset_usage();
  stats = c.get_usage_stats();
  EXPECT_EQ(stats["total_tokens_used"], 0);
  EXPECT_EQ(stats["call_count"], 0);
  EXPECT_EQ(stats["total_cost_usd"], 0.0);
}

}  // namespace
}  // namespace corvane::llm
