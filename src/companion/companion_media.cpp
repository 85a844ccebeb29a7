// The companion's perception subcommands: text in images (Tesseract), image
// analysis by the configured model when it accepts images, and speech to text
// through the speech-to-text cascade.

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <ostream>
#include <string_view>

#include <unistd.h>

#include "companion/companion.hpp"
#include "core/service_file.hpp"
#include "llm/image_model.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/mime.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "speech/speech_settings.hpp"
#include "speech/stt.hpp"
#include "tools/program_folder.hpp"
#include "tools/secret_files.hpp"

// Tesseract parallelises with OpenMP. Its parallel loops name their own
// thread count, which omp_set_num_threads does not cap: only the thread limit
// does, and the runtime reads it from the environment as it starts
// (restart_ocr_with_one_thread below).

namespace corvane::companion {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<core::AppConfig> media_config(const Context& ctx) {
  if (ctx.config) return ctx.config();
  return core::get_config_shared()->config_ptr();
}

bool readable_file(const std::string& path, std::ostream& err) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    err << "File does not exist: " << path << "\n";
    return false;
  }
  // What is read here goes to a model or an engine: never the service's own secrets.
  if (auto refusal = tools::secret_file_refusal(path)) {
    err << *refusal << "\n";
    return false;
  }
  return true;
}

// "ch"/"zh"/"chi_sim" -> Simplified Chinese and English; "en" -> English.
std::string tesseract_languages(std::string lang) {
  lang = platform::text::ascii_lower(lang);
  if (lang.empty() || lang == "ch" || lang == "zh" || lang == "chi_sim" || lang == "cn") return "chi_sim+eng";
  if (lang == "en" || lang == "eng") return "eng";
  return lang;
}

std::filesystem::path media_config_dir(const Context& ctx) {
  return !ctx.config_dir.empty() ? ctx.config_dir : core::get_config_shared()->config_dir();
}

// The running service, which holds the model choice and the keys (the
// environment of this child carries neither).
std::optional<std::string> service_api_of(const Context& ctx) {
  if (ctx.service_api) return ctx.service_api();
  return core::service_api(media_config_dir(ctx));
}

// A JSON request to the service; nullopt when no service answers there (then
// the configuration file's model is used directly).
std::optional<platform::HttpResponse> ask_service(const std::string& api, const std::string& path, const Json& body,
                                                  const Context& ctx) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = api + path;
  req.set_json(body);
  // The run's own credential: these routes answer it whether or not the
  // service asks its local callers for the API token.
  if (!ctx.run_credential.empty()) req.set_bearer(ctx.run_credential);
  req.timeout = std::chrono::seconds(300);
  auto resp = platform::http_request_sync(std::move(req));
  if (resp.status == 0) return std::nullopt;
  return resp;
}

std::string error_of(const platform::HttpResponse& resp) {
  auto doc = platform::json::parse(resp.body);
  if (doc && doc->is_object()) {
    std::string e = platform::json::string_or(*doc, "error");
    if (!e.empty()) return e;
  }
  return "the service answered HTTP " + std::to_string(resp.status);
}

}  // namespace

void restart_ocr_with_one_thread(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "ocr" || omp_get_thread_limit() == 1) return;
  // Set already and still not in force: the runtime did not read it; starting
  // again would only loop.
  if (const char* set = std::getenv("OMP_THREAD_LIMIT"); set && std::string_view(set) == "1") return;
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  ::execv("/proc/self/exe", argv);
  // Not restarted: the OCR command says why it does not recognise.
}

int ocr_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Context& ctx) {
  if (args.empty() || args.size() > 2) {
    err << "Usage: corvane-ai ocr <image> [ch|en]\n";
    return 2;
  }
  const std::string& path = args[0];
  if (!readable_file(path, err)) return 1;
  const std::string langs = tesseract_languages(args.size() > 1 ? args[1] : "");
  PIX* image = pixRead(path.c_str());
  if (!image) {
    err << "Not an image this build can read: " << path << "\n";
    return 1;
  }
  if (omp_get_thread_limit() != 1) {
    pixDestroy(&image);
    err << "OCR runs only in a process started with OMP_THREAD_LIMIT=1 (corvane-ai ocr starts itself so)\n";
    return 1;
  }
  TessBaseAPI* api = TessBaseAPICreate();
  const char* data_dir = ctx.tessdata_dir.empty() ? nullptr : ctx.tessdata_dir.c_str();
  if (TessBaseAPIInit3(api, data_dir, langs.c_str()) != 0) {
    TessBaseAPIDelete(api);
    pixDestroy(&image);
    err << "OCR is not available: the Tesseract language data '" << langs
        << "' is not installed (Debian packages tesseract-ocr-eng and tesseract-ocr-chi-sim)\n";
    return 1;
  }
  TessBaseAPISetImage2(api, image);
  char* found = TessBaseAPIGetUTF8Text(api);
  std::string textv = found ? found : "";
  if (found) TessDeleteText(found);
  TessBaseAPIEnd(api);
  TessBaseAPIDelete(api);
  pixDestroy(&image);
  textv = platform::text::strip(textv);
  if (textv.empty()) {
    out << "No text found in the image.\n";
    return 0;
  }
  out << textv << "\n";
  return 0;
}

int analyze_image_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                          const Context& ctx) {
  if (args.empty()) {
    err << "Usage: corvane-ai analyze-image <image> [prompt]\n";
    return 2;
  }
  const std::string& path = args[0];
  if (!readable_file(path, err)) return 1;
  std::string prompt;
  for (std::size_t i = 1; i < args.size(); ++i) prompt += (i > 1 ? " " : "") + args[i];
  if (prompt.empty()) prompt = "Describe this image in detail: what it shows, any text in it, and anything notable.";

  auto bytes = platform::fs::read_file(path);
  if (!bytes) {
    err << "Cannot read file: " << path << "\n";
    return 1;
  }
  std::string mime = platform::mime::type_for(path, "image/png");

  if (auto api = service_api_of(ctx)) {
    Json body = {{"image", platform::base64::encode(*bytes)}, {"mime", mime}, {"prompt", prompt}};
    if (auto resp = ask_service(*api, "/api/companion/analyze-image", body, ctx)) {
      auto doc = platform::json::parse(resp->body);
      if (resp->status == 200 && doc && doc->is_object()) {
        out << platform::json::string_or(*doc, "text") << "\n";
        return 0;
      }
      err << error_of(*resp) << "\n";
      return 1;
    }
  }

  // No service runs: the configuration file's model, with the keys stored there.
  auto cfg = media_config(ctx);
  if (!cfg) {
    err << "Image analysis is not available: the configuration cannot be read\n";
    return 1;
  }
  auto chosen = llm::image_model(*cfg);
  if (!chosen) {
    // In a sandbox the configuration read here is not the service's: its
    // model may well read images, it is only out of reach.
    if (ctx.in_sandbox)
      err << "Image analysis is not available inside the sandbox: the model the service is configured with and its "
             "keys stay outside it, and a command in the sandbox cannot reach the service. Analyse the image "
             "outside the sandbox (an agent in local execution mode), or use corvane-ai ocr to read the text in "
             "the image.\n";
    else
      err << llm::no_image_model_text(*cfg) << "\n";
    return 1;
  }
  llm::LLMSettings s = std::move(chosen->settings);
  Json content = Json::array();
  content.push_back({{"type", "text"}, {"text", prompt}});
  content.push_back(
      {{"type", "image_url"}, {"image_url", {{"url", "data:" + mime + ";base64," + platform::base64::encode(*bytes)}}}});
  s.max_retries = 1;
  llm::LLMClient client(std::move(s));
  llm::LLMResponse reply;
  try {
    reply = platform::run_until_complete(client.chat({llm::Message::user(std::move(content))}));
  } catch (const std::exception& e) {
    err << "Image analysis failed: " << e.what() << "\n";
    return 1;
  }
  if (!reply.success) {
    err << "Image analysis failed: " << reply.error << "\n";
    return 1;
  }
  out << platform::text::strip(reply.content) << "\n";
  return 0;
}

int transcribe_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const Context& ctx) {
  if (args.empty() || args.size() > 2) {
    err << "Usage: corvane-ai transcribe <audio> [zh|en|ja]\n";
    return 2;
  }
  const std::string& path = args[0];
  if (!readable_file(path, err)) return 1;
  if (auto api = service_api_of(ctx)) {
    auto audio = platform::fs::read_file(path);
    if (!audio) {
      err << "Cannot read file: " << path << "\n";
      return 1;
    }
    std::string format = platform::text::ascii_lower(fs::path(path).extension().string());
    if (!format.empty() && format.front() == '.') format.erase(0, 1);
    Json body = {{"audio", platform::base64::encode(*audio)}, {"format", format.empty() ? "wav" : format}};
    if (auto resp = ask_service(*api, "/api/voice-stt", body, ctx)) {
      auto doc = platform::json::parse(resp->body);
      if (resp->status == 200 && doc && doc->is_object()) {
        out << platform::json::string_or(*doc, "text") << "\n";
        return 0;
      }
      err << error_of(*resp) << "\n";
      return 1;
    }
  }

  // No service runs: the engines of this program, with the configuration file's keys.
  auto cfg = media_config(ctx);
  const fs::path config_dir = media_config_dir(ctx);
  auto settings = speech::load_speech_settings(config_dir, tools::program_folder());
  speech::SttCredentials creds;
  if (cfg) creds = {cfg->llm.api_key, cfg->llm.base_url};
  auto& runner = platform::system_command_runner();
  speech::SpeechRecognizer recognizer(runner, speech::make_stt_engines(settings, [creds] { return creds; }, true));
  speech::SttResult r = platform::run_until_complete(
      recognizer.transcribe(path, std::nullopt, "", args.size() > 1 ? args[1] : "zh"));
  if (!r.success) {
    err << r.error << "\n";
    return 1;
  }
  out << r.output << "\n";
  return 0;
}

}  // namespace corvane::companion
