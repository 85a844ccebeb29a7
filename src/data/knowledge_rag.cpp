#include "data/knowledge_rag.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

#include "platform/logger.hpp"
#include "data/relevance.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::data {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

auto knowledge_rag_log() {
  static auto logger = platform::get_logger("corvane.knowledge.rag");
  return logger;
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// `s` without the white space at its ends, as a view; `s` is valid UTF-8.
std::string_view strip_view(std::string_view s) {
  std::size_t left = 0;
  while (left < s.size()) {
    std::size_t next = left;
    if (!text::is_space(text::decode_next(s, next))) break;
    left = next;
  }
  std::size_t right = s.size();
  while (right > left) {
    std::size_t start = right - 1;
    while (start > left && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!text::is_space(text::decode_next(s, pos))) break;
    right = start;
  }
  return s.substr(left, right - left);
}

// Paragraphs: pieces between a line break, any white space, and a later line
// break (the last one in that white-space run); trimmed, empty ones dropped.
// Views into `s`, which is valid UTF-8.
std::vector<std::string_view> paragraphs(std::string_view s) {
  std::vector<std::string_view> out;
  auto push = [&](std::size_t b, std::size_t e) {
    std::string_view p = strip_view(s.substr(b, e - b));
    if (!p.empty()) out.push_back(p);
  };
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (s[i] != '\n') {
      ++i;
      continue;
    }
    std::size_t j = i + 1, last_nl = std::string::npos;
    while (j < s.size()) {
      std::size_t k = j;
      char32_t c = text::decode_next(s, k);
      if (!text::is_space(c)) break;
      if (c == '\n') last_nl = j;
      j = k;
    }
    if (last_nl == std::string::npos) {
      ++i;
      continue;
    }
    push(start, i);
    start = last_nl + 1;
    i = start;
  }
  push(start, s.size());
  return out;
}

// text::strip(s).empty() without building the stripped copy of a large text.
bool is_blank(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (!text::is_space(text::decode_next(s, pos))) return false;
  return true;
}

// Keeps the last `n` code points of `s` (valid UTF-8, `len` code points long).
void keep_tail(std::string& s, std::size_t len, std::size_t n) {
  if (len <= n) return;
  std::size_t pos = s.size();
  for (std::size_t k = 0; k < n; ++k) {
    --pos;
    while ((static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  }
  s.erase(0, pos);
}

}  // namespace

const std::vector<std::string> KnowledgeRAG::SUPPORTED_EXTENSIONS = {".md", ".txt", ".json", ".csv",
                                                                     ".py", ".js",  ".html"};

Json KnowledgeChunk::to_dict() const {
  return Json{{"chunk_id", chunk_id},     {"file_path", file_path},
              {"file_name", file_name},   {"content", text::truncate(content, 2000)},
              {"chunk_index", chunk_index}, {"score", std::round(score * 10000.0) / 10000.0}};
}

KnowledgeRAG::KnowledgeRAG(fs::path kb_dir, std::size_t chunk_size, std::size_t overlap)
    : kb_dir_(std::move(kb_dir)), chunk_size_(chunk_size), overlap_(overlap) {}
KnowledgeRAG::~KnowledgeRAG() = default;
KnowledgeRAG::KnowledgeRAG(KnowledgeRAG&&) noexcept = default;
KnowledgeRAG& KnowledgeRAG::operator=(KnowledgeRAG&&) noexcept = default;

fs::path KnowledgeRAG::folder() const { return kb_dir_.empty() ? fs::path(".") : kb_dir_; }

std::vector<std::string> KnowledgeRAG::tokenize(const std::string& s) { return relevance::tokenize(s); }

KnowledgeRAG::ScoreList KnowledgeRAG::compute_tfidf(const std::string& query,
                                                     const std::vector<std::pair<std::string, std::string>>& docs) {
  return relevance::compute_tfidf(query, docs);
}

std::vector<std::string> KnowledgeRAG::split_text(const std::string& s) const {
  std::vector<std::string> chunks;
  if (is_blank(s)) return chunks;
  // Pieces are cut from valid text; invalid bytes become U+FFFD first.
  if (!text::valid_utf8(s)) return split_text(text::sanitize_utf8(s));
  // `cur` and `sub` are working buffers: each finished chunk is copied out at
  // its exact size and the buffer goes on with its overlap.
  std::string cur;
  std::size_t cur_len = 0;  // code points of cur
  std::string sub;
  for (std::string_view para : paragraphs(s)) {
    const std::size_t plen = text::length(para);
    if (cur.empty()) {
      cur.assign(para);
      cur_len = plen;
      continue;
    }
    if (cur_len + plen + 2 <= chunk_size_) {
      cur += "\n\n";
      cur += para;
      cur_len += plen + 2;
      continue;
    }
    chunks.emplace_back(cur);
    if (plen > chunk_size_) {
      // An oversized paragraph is cut at its line breaks; a single line is never cut.
      sub.clear();
      std::size_t sub_len = 0;
      for (std::size_t pos = 0;;) {
        const std::size_t nl = para.find('\n', pos);
        const std::string_view line = para.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        const std::size_t llen = text::length(line);
        if (sub.empty()) {
          sub.assign(line);
          sub_len = llen;
        } else if (sub_len + llen + 1 <= chunk_size_) {
          sub += '\n';
          sub += line;
          sub_len += llen + 1;
        } else {
          chunks.emplace_back(sub);
          if (overlap_ > 0 && sub_len > overlap_) {
            keep_tail(sub, sub_len, overlap_);
            sub += '\n';
            sub += line;
            sub_len = overlap_ + 1 + llen;
          } else {
            sub.assign(line);
            sub_len = llen;
          }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
      std::swap(cur, sub);
      cur_len = sub_len;
    } else if (overlap_ > 0 && cur_len > overlap_) {
      keep_tail(cur, cur_len, overlap_);
      cur += "\n\n";
      cur += para;
      cur_len = overlap_ + 2 + plen;
    } else {
      cur.assign(para);
      cur_len = plen;
    }
  }
  if (!cur.empty()) chunks.emplace_back(cur);
  return chunks;
}

std::string KnowledgeRAG::read_file_content(const fs::path& file_path) const {
  auto data = platform::fs::read_file(file_path);
  if (!data) {
    std::error_code ec;
    std::string why = fs::exists(file_path, ec) ? "cannot read file" : "no such file";
    knowledge_rag_log()->warn("Failed to read file {}: {}", file_path.string(), why);
    return {};
  }
  // Valid text (the usual case) is kept as read, without another copy.
  std::string s = text::valid_utf8(*data) ? std::move(*data) : text::sanitize_utf8(*data);
  if (file_path.extension() == ".json") {
    if (auto j = platform::json::parse(s)) return platform::json::dumps(*j, 2, false);
  }
  return s;
}

const std::string& KnowledgeRAG::set_document(const std::string& rel_path, std::string content) {
  for (auto& [p, t] : documents_)
    if (p == rel_path) {
      t = std::move(content);
      return t;
    }
  return documents_.emplace_back(rel_path, std::move(content)).second;
}

void KnowledgeRAG::add_chunks(const std::string& rel_path, const std::string& content) {
  const std::string name = fs::path(rel_path).filename().string();
  std::int64_t i = 0;
  for (auto& piece : split_text(content)) {
    KnowledgeChunk& c = chunks_.emplace_back();
    const std::string index = std::to_string(i);
    c.chunk_id.reserve(rel_path.size() + 7 + index.size());
    c.chunk_id.append(rel_path).append("#chunk_").append(index);
    c.file_path = rel_path;
    c.file_name = name;
    c.content = std::move(piece);
    c.chunk_index = i++;
    // A built scorer takes the new chunk as it is: only its text is read.
    // Should that fail, the scorer is built again at the next search.
    if (index_) {
      try {
        index_->add(c.content);
      } catch (...) {
        index_.reset();
        throw;
      }
    }
  }
}

std::int64_t KnowledgeRAG::build_index() {
  const fs::path root = folder();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    knowledge_rag_log()->warn("Knowledge base directory does not exist: {}", kb_dir_.string());
    return 0;
  }
  chunks_.clear();
  documents_.clear();
  index_.reset();
  // Built again on the next search, over everything read here.

  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links to folders are not followed (the iterator's default); links to
    // files count only when the file lies inside the folder.
    if (!it->is_regular_file(ec)) continue;
    if (it->is_symlink(ec) && !platform::fs::is_within(root, it->path())) continue;
    if (std::find(SUPPORTED_EXTENSIONS.begin(), SUPPORTED_EXTENSIONS.end(), lower_ext(it->path())) ==
        SUPPORTED_EXTENSIONS.end())
      continue;
    files.push_back(it->path());
  }
  // Ascending path order, component by component.
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    auto ra = a.lexically_relative(root), rb = b.lexically_relative(root);
    return std::lexicographical_compare(ra.begin(), ra.end(), rb.begin(), rb.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });

  std::size_t file_count = 0;
  for (const auto& f : files) {
    std::string content = read_file_content(f);
    if (is_blank(content)) continue;
    std::string rel = f.lexically_relative(root).string();
    add_chunks(rel, set_document(rel, std::move(content)));
    ++file_count;
  }
  knowledge_rag_log()->info("Knowledge base index build completed: {} files, {} text chunks (dir={})", file_count,
              chunks_.size(), kb_dir_.string());
  return static_cast<std::int64_t>(chunks_.size());
}

std::vector<KnowledgeChunk> KnowledgeRAG::search(const std::string& query, std::size_t top_k) {
  std::vector<KnowledgeChunk> out;
  if (query.empty() || chunks_.empty() || top_k == 0) return out;
  // The chunk set only changes through this object, so its scorer state can be
  // kept between searches; the ranking is the same as scoring from scratch.
  if (!index_) {
    index_ = std::make_unique<relevance::RelevanceIndex>();
    index_->reserve(chunks_.size());
    for (const auto& c : chunks_) index_->add(c.content);
  }
  for (const auto& hit : index_->query(query, top_k)) {
    KnowledgeChunk c = chunks_[hit.doc];
    c.score = hit.score;
    out.push_back(std::move(c));
  }
  return out;
}

bool KnowledgeRAG::add_document(const std::string& file_path, std::string content) {
  // A large document is copied nowhere: read or handed in once, then kept.
  std::string body = std::move(content);
  if (body.empty()) {
    const fs::path full = folder() / file_path;
    std::error_code ec;
    if (!fs::exists(full, ec)) {
      knowledge_rag_log()->warn("File does not exist: {}", full.string());
      return false;
    }
    // The path names a file of this folder; refuse anything that resolves elsewhere.
    if (!platform::fs::is_within(folder(), full)) {
      knowledge_rag_log()->warn("File is outside the knowledge base: {}", full.string());
      return false;
    }
    body = read_file_content(full);
  }
  if (is_blank(body)) return false;
  remove_document(file_path);
  const std::size_t before = chunks_.size();
  add_chunks(file_path, set_document(file_path, std::move(body)));
  knowledge_rag_log()->info("Document added to index: {} ({} chunks)", file_path, chunks_.size() - before);
  return true;
}

std::int64_t KnowledgeRAG::remove_document(const std::string& file_path) {
  const std::string prefix = file_path + "#";
  const std::size_t before = chunks_.size();
  std::erase_if(chunks_, [&](const KnowledgeChunk& c) { return c.chunk_id.starts_with(prefix); });
  std::erase_if(documents_, [&](const auto& d) { return d.first == file_path; });
  const auto removed = static_cast<std::int64_t>(before - chunks_.size());
  if (removed > 0) {
    index_.reset();
    knowledge_rag_log()->info("Document removed from index: {} ({} chunks)", file_path, removed);
  }
  return removed;
}

Json KnowledgeRAG::get_all_files() const {
  Json out = Json::array();
  std::vector<std::string> order;
  for (const auto& c : chunks_) {
    auto it = std::find(order.begin(), order.end(), c.file_path);
    if (it == order.end()) {
      std::size_t size = 0;
      for (const auto& [p, t] : documents_)
        if (p == c.file_path) size = text::length(t);
      order.push_back(c.file_path);
      out.push_back(Json{{"path", c.file_path}, {"name", c.file_name}, {"chunks", 0}, {"size", size}});
      it = order.end() - 1;
    }
    auto& entry = out[static_cast<std::size_t>(it - order.begin())];
    entry["chunks"] = entry["chunks"].get<std::int64_t>() + 1;
  }
  return out;
}

}  // namespace corvane::data
