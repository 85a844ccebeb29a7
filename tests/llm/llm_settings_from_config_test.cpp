/*
 * Checks which values of a config file's "llm" section reach an LLMClient through
 * settings_from_config(). The fixture clears the overriding environment variables, then the test
 * writes the file under a temporary home, constructs InstalledConfig and only then reads the
 * settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/config.hpp"
#include "llm/llm_client.hpp"
#include "support/installed_config.hpp"
#include "support/temp_home.hpp"

namespace corvane::llm {
namespace {

class SettingsFromConfigTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    // Environment overrides would win over the file.
    for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CORVANE_LLM_PROVIDER", "CORVANE_LLM_API_KEY",
                             "CORVANE_LLM_BASE_URL", "CORVANE_LLM_MODEL", "CORVANE_LLM_TEMPERATURE",
                             "CORVANE_LLM_MAX_TOKENS", "CORVANE_ANTHROPIC_API_KEY"})
      ::unsetenv(name);
  }
};

TEST_F(SettingsFromConfigTest, TakeTheLlmSectionWithoutReasoning) {
  std::filesystem::create_directories(home() / ".corvane");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the configuration is installed.
  std::ofstream(home() / ".corvane" / "config.json") << R"({"llm": {
    "provider": "anthropic", "api_key": "k1", "base_url": "http://127.0.0.1:9", "model": "claude-x",
    "temperature": 0.2, "max_tokens": 999, "timeout": 33, "max_retries": 5, "reasoning": true,
    "anthropic_api_key": "ak", "context_window": 64000}})";

  corvane::test::InstalledConfig config;
  auto client = std::make_shared<LLMClient>(settings_from_config());
  EXPECT_EQ(client->provider, "anthropic");
  EXPECT_EQ(client->api_key, "k1");
  EXPECT_EQ(client->base_url, "http://127.0.0.1:9");
  EXPECT_EQ(client->model, "claude-x");
  EXPECT_DOUBLE_EQ(client->temperature, 0.2);
  EXPECT_EQ(client->max_tokens, 999);
  EXPECT_EQ(client->timeout, 33);
  EXPECT_EQ(client->max_retries, 5);
  EXPECT_EQ(client->context_window, 64000);
  // This key has no field of its own and travels in extra.
  EXPECT_EQ(client->extra["anthropic_api_key"], "ak");
  // The file says true, yet the flag is not carried over, so reasoning stays off for clients built
  // this way.
  EXPECT_FALSE(client->reasoning);
}

}  // namespace
}  // namespace corvane::llm
