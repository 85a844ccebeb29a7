/*
 * Runs the two reading tools, which go through the same stages: permission check, parameters, a
 * guarded request under a time limit, decoding, and a result holding readable output beside
 * structured data. The page reader detects the charset from the bytes and passes the HTML to
 * read_html_page; the URL reader goes by the declared charset and tries the body as JSON first.
 * Failed requests end as SkillResult failures whose text comes from read_failure_text or the
 * general advice, and the log gets the address in redacted form.
 */
#include "browser/search/web_read_skill.hpp"

#include <spdlog/logger.h>

#include <exception>

#include "browser/search/page_reading.hpp"
#include "browser/search/result_pages.hpp"
#include "core/utils.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
using tools::SkillResult;

namespace {

// This wait covers the whole awaited unit, which for a page includes decoding; the request carries
// a limit of its own besides.
constexpr std::chrono::seconds kReadWait{60};
constexpr double kReadRequestLimit = 30;

// When `response` is not ok, `html` is empty and `decoded` false, so the response has to be
// checked first.
struct ReadFetchedPage {
  GuardedResponse response;
  std::string html;
  bool decoded = false;
};

// Absent and null give the fallback. A value of another type gives its JSON text, so a body passed
// as the object {"a":1} is sent as that JSON.
std::string reading_param_text(const Json& params, const char* key, std::string fallback = "") {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The page's request and decoding, awaited as one unit under the tool's wait.
platform::Task<ReadFetchedPage> read_fetch_and_decode(GuardedRequest request, std::shared_ptr<spdlog::logger> log) {
  ReadFetchedPage page;
  // Taken now because the request is moved away on the next line, while the log line below still
  // needs the address.
  std::string shown = redact_url(request.url);
  page.response = co_await safe_request(std::move(request), log);
  if (!page.response.ok()) co_return page;
  const std::string& body = page.response.response->body;
  std::string error;
  try {
    // Decoding a large body is processor work, so it goes to offload. The lambda borrows the body
    // from `page`, which must therefore stay in place until this co_await has finished.
    page.html = co_await platform::offload([&] { return decode_detected(body); });
    page.decoded = true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The response stays ok when decoding fails; the caller learns of it from `decoded` alone.
  if (!page.decoded) log->error("web-read failed to read the response content ({}): {}", shown, error);
  co_return page;
}

// What a result says when the body stopped at the download limit.
std::string read_cut_note(std::size_t limit) {
  // Whole MiB are shown as such: 5242880 is 5 times 1048576 and reads "5 MiB", while 1500000 reads
  // "1500000 bytes".
  const std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return "[Only the first " + size +
         " were read: the response is larger than the download limit (\"max_download_mb\" in the \"search\" "
         "section of config.json).]";
}

}  // namespace

std::string read_failure_text(const GuardedResponse& response) {
  using Failure = GuardedResponse::Failure;
  // The refusal comes first because its own text explains it; a status of 0 below means that no
  // HTTP error was reported.
  if (response.failure == Failure::refused_address) return response.error;
  if (response.error_status != 0)
    return "The server answered with HTTP status " + std::to_string(response.error_status) +
           ", so the page could not be read.";
  return build_error_suggestion("network");
}

WebReadSkill::WebReadSkill(SearchEnv env) : env_(std::move(env)) {
  name = "web-read";
  category = "search";
  description =
      "[Read the body of a web page] Takes a URL and extracts the page's title, body text and list of links. "
      "Suited to: reading the details of a page after finding its URL with web-search.";
  parameters = {
      tools::SkillParameter("url", "string", "Webpage URL", true),
      tools::SkillParameter("extract_text", "boolean", "Whether to extract plain text (default true)", false,
                            Json(true)),
  };
}

platform::Task<SkillResult> WebReadSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("network"))
    co_return SkillResult::failure("[Permission] Current Agent has no network permission, cannot read web pages");
  auto log = env_.log();
  // The raw value is kept beside the string so that the refusal can show what was passed: the
  // number 42 gives an empty `url`, yet the message prints 42.
  Json url_value = params.contains("url") ? params["url"] : Json("");
  std::string url = url_value.is_string() ? url_value.get<std::string>() : "";
  if (url.empty() || !text::starts_with(url, "http")) {
    co_return SkillResult::failure("Invalid URL: " + platform::json::repr(url_value) +
                                   ". The URL must start with http:// or https://.");
  }
  bool extract_text = true;
  // Just a JSON boolean changes the default; the string "false" leaves text extraction on.
  if (auto it = params.find("extract_text"); it != params.end() && it->is_boolean()) extract_text = it->get<bool>();

  core::SearchConfig settings = env_.read_settings();
  GuardedRequest req;
  req.url = url;
  req.headers = HEADERS();
  req.timeout = kReadRequestLimit;
  req.guard = env_.guard_policy(settings);
  // Read before `req` is moved into the coroutine, as the note on a cut body needs it afterwards.
  const std::size_t limit = req.guard->max_download_bytes;

  std::optional<ReadFetchedPage> fetched;
  std::string error;
  try {
    // Three outcomes have to be told apart: an exception fills `error`, an expired wait leaves
    // `fetched` empty, and otherwise a page is there, though its response may have failed. The
    // checks below depend on their order, because an exception leaves `fetched` empty too and
    // would read as a time-out.
    fetched = co_await platform::with_timeout(read_fetch_and_decode(std::move(req), log), env_.wait(kReadWait));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    log->error("web-read exception ({}): {}", redact_url(url), error);
    co_return SkillResult::failure(build_error_suggestion("network"));
  }
  if (!fetched) co_return SkillResult::failure(build_error_suggestion("timeout") + "\n\nURL: " + url);
  if (!fetched->response.ok()) co_return SkillResult::failure(read_failure_text(fetched->response));
  // An answer with an empty body decodes without error, but it is a failure here since there is
  // nothing to read.
  if (!fetched->decoded || fetched->html.empty()) co_return SkillResult::failure(build_error_suggestion("network"));

  ReadPage page;
  try {
    page = read_html_page(fetched->html, extract_text);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    log->error("web-read exception ({}): {}", redact_url(url), error);
    co_return SkillResult::failure(build_error_suggestion("network"));
  }

  // This flag concerns the download limit, which cuts the raw body. The text limit inside
  // read_html_page is a separate cut that leaves the flag alone, and both can apply to one page.
  const bool cut = fetched->response.response->truncated;
  SkillResult r;
  r.output = "title: " + page.title + "\nURL: " + url + "\n\n" + page.content;
  if (cut) r.output += "\n\n" + read_cut_note(limit);
  Json links = Json::array();
  // The reader collects links without a limit, so the cap is applied here; they go into the data
  // and not into the output text.
  for (std::size_t i = 0; i < page.links.size() && i < kPageLinkLimit; ++i)
    links.push_back(Json{{"url", page.links[i].url}, {"text", page.links[i].text}});
  Json data = Json::object();
  data["url"] = url;
  data["title"] = page.title;
  data["content"] = page.content;
  data["links"] = std::move(links);
  if (cut) data["truncated"] = true;
  r.data = std::move(data);
  r.message = "Read: " + page.title + " (" + std::to_string(text::length(page.content)) + " characters" +
              (cut ? ", cut at the download limit)" : ")");
  co_return r;
}

URLReadSkill::URLReadSkill(SearchEnv env) : env_(std::move(env)) {
  name = "url-read";
  category = "search";
  description = "Read the raw content of a URL (for API calls and the like)";
  parameters = {
      tools::SkillParameter("url", "string", "URL address", true),
      tools::SkillParameter("method", "string", "HTTP method", false, Json("GET"),
                            std::vector<std::string>{"GET", "POST", "PUT", "DELETE"}),
      tools::SkillParameter("headers", "object", "Request headers", false, Json::object()),
      tools::SkillParameter("body", "string", "Request body (POST/PUT)", false, Json("")),
  };
}

platform::Task<SkillResult> URLReadSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("network"))
    co_return SkillResult::failure("[Permission] Current Agent has no network permission, cannot request URLs");
  auto log = env_.log();
  std::string url = reading_param_text(params, "url");
  if (url.empty()) co_return SkillResult::failure("Missing URL parameter. Please provide the URL to request.");
  std::string method = reading_param_text(params, "method", "GET");
  // An explicit empty string gets past the fallback above, which covers absent and null, so GET is
  // set again.
  if (method.empty()) method = "GET";
  std::string body = reading_param_text(params, "body");

  // Headers come as an object, or as the JSON text of one (as models and
  // command lines often write them); anything else is refused rather than
  // silently replaced by the standard set.
  Json request_headers = Json::object();
  if (auto it = params.find("headers"); it != params.end() && !it->is_null()) {
    if (it->is_object()) {
      request_headers = *it;
    } else if (it->is_string() && !text::strip(it->get<std::string>()).empty()) {
      auto parsed = platform::json::parse(text::strip(it->get<std::string>()));
      // Valid JSON is not enough: "[1]" parses but is no object, and is refused.
      if (!parsed || !parsed->is_object())
        co_return SkillResult::failure(R"(headers must be a JSON object of names and values, e.g. {"Accept": "application/json"})");
      request_headers = std::move(*parsed);
    } else if (!it->is_string()) {
      co_return SkillResult::failure(R"(headers must be a JSON object of names and values, e.g. {"Accept": "application/json"})");
    }
  }

  core::SearchConfig settings = env_.read_settings();
  GuardedRequest req;
  req.url = url;
  // Values that are not strings are sent as their JSON text, so the number 5 becomes "5" and true
  // becomes "true".
  for (const auto& [key, value] : request_headers.items())
    req.headers.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  // A non-empty map replaces the standard set entirely (safe_request's rule).
  req.method = method;
  req.data = body;
  req.timeout = kReadRequestLimit;
  req.guard = env_.guard_policy(settings);
  const std::size_t limit = req.guard->max_download_bytes;

  std::optional<GuardedResponse> done;
  std::string error;
  try {
    done = co_await platform::with_timeout(safe_request(std::move(req), log), env_.wait(kReadWait));
    // An expired wait is made an error of its own. Past the next check `done` therefore holds a
    // value, which the dereferences below rely on.
    if (!done) error = "timed out";
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    log->error("url-read exception ({}): {}", redact_url(url), error);
    co_return SkillResult::failure(build_error_suggestion("network"));
  }
  if (!done->ok()) co_return SkillResult::failure(read_failure_text(*done));

  const platform::HttpResponse& resp = *done->response;
  // decode_declared does not throw, so unlike the page reader's decoding this needs no handler.
  std::string body_text = decode_declared(resp.body, charset_of(resp.header("Content-Type").value_or("")));
  Json content;
  std::string shown;
  // Any JSON value counts, not just objects: a body of 42 is stored as a number and shown as "42",
  // and a JSON string is shown without its quotes.
  if (auto parsed = platform::json::parse(body_text)) {
    content = std::move(*parsed);
    if (content.is_object() || content.is_array())
      shown = platform::json::dumps(content, -1, false);
    else if (content.is_string())
      shown = content.get<std::string>();
    else
      shown = platform::json::dumps(content, -1, false);
  } else {
    // A body that is not JSON is cut in the data as well, whereas parsed JSON goes into the data
    // whole and has just its shown text cut below.
    std::string cut = text::truncate(body_text, kResponseTextLimit);
    content = cut;
    shown = cut;
  }
  shown = core::truncate_str(shown, kResponseTextLimit);

  Json headers = Json::object();
  for (const auto& [key, value] : resp.headers) {
    // Repeated headers are joined, since plain assignment would keep the last one alone: two Vary
    // lines with "Accept" and "Origin" give "Accept, Origin".
    if (headers.contains(key))
      headers[key] = headers[key].get<std::string>() + ", " + value;
    else
      headers[key] = value;
  }
  SkillResult r;
  r.output = "HTTP " + std::to_string(resp.status) + "\nURL: " + url + "\n\n" + shown;
  if (resp.truncated) r.output += "\n\n" + read_cut_note(limit);
  Json data = Json::object();
  data["status_code"] = resp.status;
  data["headers"] = std::move(headers);
  data["content"] = std::move(content);
  // The key is present just when the body was cut, so readers of the data must treat its absence
  // as false.
  if (resp.truncated) data["truncated"] = true;
  r.data = std::move(data);
  r.message = "HTTP " + std::to_string(resp.status) + (resp.truncated ? " (cut at the download limit)" : "");
  co_return r;
}

}  // namespace corvane::browser
