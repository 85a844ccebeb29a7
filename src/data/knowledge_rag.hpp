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
#include <optional>
#include <string>
#include <string_view>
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
  // Copies of the chunks held, in insertion order.
  std::vector<KnowledgeChunk> chunks() const;

  static std::vector<std::string> tokenize(const std::string& text);
  static ScoreList compute_tfidf(const std::string& query,
                                  const std::vector<std::pair<std::string, std::string>>& documents);
  std::vector<std::string> split_text(const std::string& text) const;
  std::string read_file_content(const std::filesystem::path& file_path) const;

 private:
  // A piece of a chunk's text: `breaks` line breaks, then the bytes
  // [offset, offset + size) of its document's text.
  struct Span {
    std::size_t offset;
    std::size_t size;
    std::size_t breaks;
  };
  struct Document {
    std::string path;
    std::string text;                  // as read or handed in
    std::optional<std::string> clean;  // the text with invalid UTF-8 replaced, when it has any
    std::vector<Span> spans;           // of all its chunks, back to back
    std::string_view source() const { return clean ? std::string_view(*clean) : std::string_view(text); }
  };
  // A chunk as held: its text is not copied but read from its document.
  struct HeldChunk {
    std::string chunk_id;
    std::string file_path;
    std::string file_name;
    std::shared_ptr<const Document> doc;
    std::size_t first_span = 0;
    std::size_t span_count = 0;
    std::int64_t chunk_index = 0;
  };

  std::filesystem::path folder() const;
  // Cuts valid UTF-8 text into chunks, handing the spans of each to emit.
  template <class Emit>
  void cut(std::string_view text, Emit&& emit) const;
  static std::string content_of(const HeldChunk& c);
  static void pieces_of(const HeldChunk& c, std::vector<std::string_view>& out);
  void add_chunks(const std::shared_ptr<Document>& doc);
  const std::shared_ptr<Document>& set_document(const std::string& rel_path, std::string text);

  std::filesystem::path kb_dir_;
  std::size_t chunk_size_;
  std::size_t overlap_;
  // Insertion order; a deque, so that adding a large file moves no chunk already held.
  std::deque<HeldChunk> chunks_;
  std::vector<std::shared_ptr<Document>> documents_;  // in the order added
  std::unique_ptr<relevance::RelevanceIndex> index_;  // over chunks_, built on first search
};

}  // namespace corvane::data
