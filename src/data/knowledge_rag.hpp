#pragma once
// In-memory keyword index over one knowledge folder: plain-text files cut into
// overlapping chunks at paragraph and line boundaries, ranked by TF-IDF cosine.
// Nothing is written to disk; callers add a changed file (add_document) or
// rebuild after the folder changes. A document added to a searched index
// joins its scorer without the other chunks being read again.
//
// Not thread-safe: one owner (the event loop) calls it; no call suspends midway.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::data {

namespace relevance {
class RelevanceIndex;
}

struct KnowledgeChunk {
  std::string chunk_id;   // "<relative path>#chunk_<index>"
  std::string file_path;  // relative to the knowledge folder
  std::string file_name;
  std::string content;
  std::int64_t chunk_index = 0;
  double score = 0.0;

  // The six fields; content cut to 2000 characters, score rounded to 4 decimals.
  Json to_dict() const;
};

class KnowledgeRAG {
 public:
  using ScoreList = std::vector<std::pair<std::string, double>>;

  static const std::vector<std::string> SUPPORTED_EXTENSIONS;

  // An empty folder means the current working folder. Reads nothing.
  explicit KnowledgeRAG(std::filesystem::path kb_dir = {}, std::size_t chunk_size = 500, std::size_t overlap = 50);
  ~KnowledgeRAG();
  KnowledgeRAG(KnowledgeRAG&&) noexcept;
  KnowledgeRAG& operator=(KnowledgeRAG&&) noexcept;

  const std::filesystem::path& kb_dir() const { return kb_dir_; }
  std::size_t chunk_size() const { return chunk_size_; }
  std::size_t overlap() const { return overlap_; }

  // Rescans the folder; returns the number of chunks. A missing folder keeps
  // the previous index and returns 0.
  std::int64_t build_index();
  // Up to top_k chunk copies with their scores, best first.
  std::vector<KnowledgeChunk> search(const std::string& query, std::size_t top_k = 5);
  // Indexes `content`, or the file at folder/file_path when content is empty.
  bool add_document(const std::string& file_path, std::string content = "");
  // Number of chunks removed.
  std::int64_t remove_document(const std::string& file_path);
  // One {"path", "name", "chunks", "size"} object per indexed file.
  Json get_all_files() const;

  std::size_t total_chunks() const { return chunks_.size(); }
  std::size_t total_documents() const { return documents_.size(); }
  const std::deque<KnowledgeChunk>& chunks() const { return chunks_; }

  static std::vector<std::string> tokenize(const std::string& text);
  static ScoreList compute_tfidf(const std::string& query,
                                  const std::vector<std::pair<std::string, std::string>>& documents);
  std::vector<std::string> split_text(const std::string& text) const;
  std::string read_file_content(const std::filesystem::path& file_path) const;

 private:
  std::filesystem::path folder() const;
  void add_chunks(const std::string& rel_path, const std::string& text);
  // The stored text, valid until the next change of the document set.
  const std::string& set_document(const std::string& rel_path, std::string text);

  std::filesystem::path kb_dir_;
  std::size_t chunk_size_;
  std::size_t overlap_;
  // Insertion order; a deque, so that adding a large file moves no chunk already held.
  std::deque<KnowledgeChunk> chunks_;
  std::vector<std::pair<std::string, std::string>> documents_;     // relative path -> text
  std::unique_ptr<relevance::RelevanceIndex> index_;               // over chunks_, built on first search
};

}  // namespace corvane::data
