/*
 * Splits text files into chunks held in memory and ranks those chunks against a query. build_index
 * walks the folder and add_document takes a single text; both pass through set_document, which
 * keeps the text, and add_chunks, which runs cut and stores each chunk as byte spans into that
 * text. search feeds the chunks to a relevance scorer when none is held and copies out only the
 * text of the hits. A scorer hit is a position in chunks_, so both must stay in the same order:
 * appending extends the two together, while removing chunks or rebuilding drops the scorer.
 */
#include "data/knowledge_rag.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Keeps the leading dot, so "Notes.MD" gives ".md". The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which bytes above 127 can be as plain char.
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
  // The backward walk has to find where the last character starts: it steps over continuation
  // bytes (10xxxxxx) to the lead byte and decodes from there. A three-byte character is thus
  // tested as one unit and dropped whole or kept whole.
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
  // Example: in "a\n \n\nb" the first break is at 1 and the white-space run holds breaks at 3 and
  // 4, so "a" is pushed and the next piece starts at 5. Indentation after the last break stays in
  // the next piece until strip_view removes it.
  std::vector<std::string_view> out;
  auto push = [&](std::size_t b, std::size_t e) {
    std::string_view p = strip_view(s.substr(b, e - b));
    if (!p.empty()) out.push_back(p);
  };
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (s[i] != '\n') {
      // To the next line break in one call.
      const void* nl = std::memchr(s.data() + i, '\n', s.size() - i);
      // No break is left, so the rest from start is the last paragraph, pushed after the loop.
      if (!nl) break;
      i = static_cast<std::size_t>(static_cast<const char*>(nl) - s.data());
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
    // A single line break does not end a paragraph; it stays inside the piece, where cut may later
    // use it to divide a long one.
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
  // Returns at the first character that is not white space, so a normal text costs only a few
  // decodes.
  for (std::size_t pos = 0; pos < s.size();)
    if (!text::is_space(text::decode_next(s, pos))) return false;
  return true;
}

}  // namespace

// Filter of the folder scan in build_index only; add_document does not consult it. Entries are
// compared with the result of lower_ext, so a new one must be lower case and begin with the dot.
const std::vector<std::string> KnowledgeRAG::SUPPORTED_EXTENSIONS = {".md", ".txt", ".json", ".csv",
                                                                     ".py", ".js",  ".html"};

// The score is rounded to four decimals: 0.123456 becomes 1234.56, then 1235, then 0.1235. The
// shortening of the content affects this output alone; the chunk keeps its full text.
Json KnowledgeChunk::to_dict() const {
  return Json{{"chunk_id", chunk_id},     {"file_path", file_path},
              {"file_name", file_name},   {"content", text::truncate(content, 2000)},
              {"chunk_index", chunk_index}, {"score", std::round(score * 10000.0) / 10000.0}};
}

// Reads nothing from disk: there is nothing to search until build_index or add_document has run.
KnowledgeRAG::KnowledgeRAG(fs::path kb_dir, std::size_t chunk_size, std::size_t overlap)
    : kb_dir_(std::move(kb_dir)), chunk_size_(chunk_size), overlap_(overlap) {}
KnowledgeRAG::~KnowledgeRAG() = default;
KnowledgeRAG::KnowledgeRAG(KnowledgeRAG&&) noexcept = default;
KnowledgeRAG& KnowledgeRAG::operator=(KnowledgeRAG&&) noexcept = default;

// An empty directory setting means the current directory, which gives the path checks and relative
// paths a usable root.
fs::path KnowledgeRAG::folder() const { return kb_dir_.empty() ? fs::path(".") : kb_dir_; }

std::vector<std::string> KnowledgeRAG::tokenize(const std::string& s) { return relevance::tokenize(s); }

KnowledgeRAG::ScoreList KnowledgeRAG::compute_tfidf(const std::string& query,
                                                     const std::vector<std::pair<std::string, std::string>>& docs) {
  return relevance::compute_tfidf(query, docs);
}

// Packs paragraphs greedily into chunks and hands each to emit. Sizes are counted in code points,
// while spans hold byte offsets into s, so s must be valid UTF-8. With chunk_size_ 10 and overlap_
// 3, paragraphs "aaaa", "bbbb", "cccc" give "aaaa\n\nbbbb" (4+2+4 = 10), then "bbb\n\ncccc". The
// span list passed to emit is changed afterwards, so emit must copy what it wants to keep.
template <class Emit>
void KnowledgeRAG::cut(std::string_view s, Emit&& emit) const {
  // A chunk is worked on as spans of `s`: nothing is copied while cutting.
  using Spans = std::vector<Span>;
  // piece must be a view into s, since its offset comes from pointer subtraction. breaks is the
  // number of line breaks to write before the piece when the chunk is put together.
  auto span = [&](std::string_view piece, std::size_t breaks) {
    return Span{static_cast<std::size_t>(piece.data() - s.data()), piece.size(), breaks};
  };
  auto empty = [](const Spans& v) {
    for (const auto& p : v)
      if (p.size > 0 || p.breaks > 0) return false;
    return true;
  };
  // Keeps the last `n` code points of `v`, which has `len`.
  auto keep_tail = [&](Spans& v, std::size_t len, std::size_t n) {
    // Walks back from the last span, using up n on each span's text and then on the breaks before
    // it. Example: "aaaaa" and "bbbb" joined by 2 breaks, n = 5: "bbbb" uses 4, one break covers
    // the remaining 1, and "aaaaa" is erased, leaving "\nbbbb".
    if (len <= n) return;
    std::size_t need = n;
    std::size_t i = v.size();
    while (i > 0) {
      Span& p = v[--i];
      const std::string_view piece = s.substr(p.offset, p.size);
      const std::size_t count = text::length(piece);
      // The tail starts inside this span or exactly at its beginning. The cut is converted from
      // code points to bytes so it never splits a character, and the breaks before the span fall
      // outside the tail.
      if (count >= need) {
        const std::size_t skip = text::byte_offset(piece, count - need);
        p.offset += skip;
        p.size -= skip;
        p.breaks = 0;
        break;
      }
      need -= count;
      if (p.breaks >= need) {
        p.breaks = need;
        break;
      }
      need -= p.breaks;
    }
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i));
  };

  Spans cur, sub;
  std::size_t cur_len = 0;  // code points of cur
  for (std::string_view para : paragraphs(s)) {
    const std::size_t plen = text::length(para);
    // Met only by the first paragraph: emit leaves cur as it is, and the branches below each
    // refill it.
    if (empty(cur)) {
      cur.assign(1, span(para, 0));
      cur_len = plen;
      continue;
    }
    // The 2 stands for the two line breaks that join paragraphs; they count towards the chunk
    // size.
    if (cur_len + plen + 2 <= chunk_size_) {
      cur.push_back(span(para, 2));
      cur_len += plen + 2;
      continue;
    }
    // cur is handed out but not cleared, because the overlap branch below still needs its tail.
    emit(cur);
    if (plen > chunk_size_) {
      // An oversized paragraph is cut at its line breaks; a single line is never cut.
      sub.clear();
      std::size_t sub_len = 0;
      for (std::size_t pos = 0;;) {
        const std::size_t nl = para.find('\n', pos);
        const std::string_view line = para.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        const std::size_t llen = text::length(line);
        if (empty(sub)) {
          sub.assign(1, span(line, 0));
          sub_len = llen;
        } else if (sub_len + llen + 1 <= chunk_size_) {
          sub.push_back(span(line, 1));
          sub_len += llen + 1;
        } else {
          emit(sub);
          // Repeats the end of the finished piece at the start of the next one. The new line is
          // added without a second size check, so overlap plus line may exceed chunk_size_.
          if (overlap_ > 0 && sub_len > overlap_) {
            keep_tail(sub, sub_len, overlap_);
            sub.push_back(span(line, 1));
            sub_len = overlap_ + 1 + llen;
          } else {
            sub.assign(1, span(line, 0));
            sub_len = llen;
          }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
      // The unfinished rest of the paragraph becomes the open chunk, so following paragraphs can
      // still join it. The former cur was already emitted, and none of it is carried into the
      // lines cut here.
      std::swap(cur, sub);
      cur_len = sub_len;
    } else if (overlap_ > 0 && cur_len > overlap_) {
      keep_tail(cur, cur_len, overlap_);
      cur.push_back(span(para, 2));
      // keep_tail leaves exactly overlap_ code points, so the length follows without counting
      // again; the 2 is the paragraph separator.
      cur_len = overlap_ + 2 + plen;
    } else {
      cur.assign(1, span(para, 0));
      cur_len = plen;
    }
  }
  if (!empty(cur)) emit(cur);
}

// Blank text gives no chunks. Invalid text is handled by one further call on the repaired copy, so
// the spans always refer to the string that call is working on.
std::vector<std::string> KnowledgeRAG::split_text(const std::string& s) const {
  std::vector<std::string> chunks;
  if (is_blank(s)) return chunks;
  // Pieces are cut from valid text; invalid bytes become U+FFFD first.
  if (!text::valid_utf8(s)) return split_text(text::sanitize_utf8(s));
  cut(s, [&](const std::vector<Span>& spans) {
    std::string c;
    for (const auto& p : spans) {
      // Breaks come before the span's text. The first span can have some too, when an overlap tail
      // began within a separator.
      c.append(p.breaks, '\n');
      c.append(s, p.offset, p.size);
    }
    chunks.push_back(std::move(c));
  });
  return chunks;
}

// Rebuilds a chunk's text from its spans. The first pass adds up the bytes, for example 4 + 2 + 4
// = 10 for two four-byte paragraphs, so the string is allocated once. The spans are valid only
// against the source() text they were cut from.
std::string KnowledgeRAG::content_of(const HeldChunk& c) {
  const std::string_view s = c.doc->source();
  std::size_t size = 0;
  for (std::size_t k = 0; k < c.span_count; ++k) {
    const Span& p = c.doc->spans[c.first_span + k];
    size += p.breaks + p.size;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t k = 0; k < c.span_count; ++k) {
    const Span& p = c.doc->spans[c.first_span + k];
    out.append(p.breaks, '\n');
    out.append(s.substr(p.offset, p.size));
  }
  return out;
}

// Replaces the contents of out, so callers can reuse one vector for many chunks. The views point
// into the document's text and last only as long as that document.
void KnowledgeRAG::pieces_of(const HeldChunk& c, std::vector<std::string_view>& out) {
  // The line breaks between spans end every token, so the spans alone give
  // the tokens of the whole text.
  const std::string_view s = c.doc->source();
  out.clear();
  for (std::size_t k = 0; k < c.span_count; ++k) {
    const Span& p = c.doc->spans[c.first_span + k];
    out.push_back(s.substr(p.offset, p.size));
  }
}

// Builds full copies in index order; the score is 0 because no query is involved.
std::vector<KnowledgeChunk> KnowledgeRAG::chunks() const {
  std::vector<KnowledgeChunk> out;
  out.reserve(chunks_.size());
  for (const auto& c : chunks_) out.push_back({c.chunk_id, c.file_path, c.file_name, content_of(c), c.chunk_index, 0.0});
  return out;
}

// A failed read is logged and gives an empty string, which build_index skips as blank and
// add_document answers with false.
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
  // JSON that parses is indexed in its re-serialised form; a file that does not parse is kept as
  // plain text.
  if (file_path.extension() == ".json") {
    if (auto j = platform::json::parse(s)) return platform::json::dumps(*j, 2, false);
  }
  return s;
}

// Holds one document per path: a known path is replaced in place, a new one appended. Chunks of a
// replaced document keep it alive through their own pointer, so their removal is up to the caller.
// The returned reference is an element of documents_ and must be used before that list changes.
const std::shared_ptr<KnowledgeRAG::Document>& KnowledgeRAG::set_document(const std::string& rel_path,
                                                                          std::string content) {
  auto doc = std::make_shared<Document>();
  doc->path = rel_path;
  doc->text = std::move(content);
  // The repaired copy is made only for invalid text; the text as handed in is kept beside it, and
  // get_all_files measures that one.
  if (!text::valid_utf8(doc->text)) doc->clean = text::sanitize_utf8(doc->text);
  for (auto& d : documents_)
    if (d->path == rel_path) {
      d = std::move(doc);
      return d;
    }
  return documents_.emplace_back(std::move(doc));
}

// Appends the document's chunks to chunks_ without looking for earlier ones of the same path, so
// those must be gone first or their ids would appear twice.
void KnowledgeRAG::add_chunks(const std::shared_ptr<Document>& doc) {
  if (is_blank(doc->text)) return;
  const std::string& rel_path = doc->path;
  const std::string name = fs::path(rel_path).filename().string();
  const std::string_view source = doc->source();
  std::vector<std::string_view> pieces;
  std::int64_t i = 0;
  cut(source, [&](const std::vector<Span>& spans) {
    // All chunks of a document share one span list, and each remembers its start and count.
    // Positions are used instead of pointers because the list may move as it grows. Two chunks of
    // two spans each get starts 0 and 2.
    const std::size_t first = doc->spans.size();
    doc->spans.insert(doc->spans.end(), spans.begin(), spans.end());
    HeldChunk& c = chunks_.emplace_back();
    const std::string index = std::to_string(i);
    // 7 is the length of "#chunk_"; the finished id looks like "notes.md#chunk_0", numbered from 0
    // within each document.
    c.chunk_id.reserve(rel_path.size() + 7 + index.size());
    c.chunk_id.append(rel_path).append("#chunk_").append(index);
    c.file_path = rel_path;
    c.file_name = name;
    c.doc = doc;
    c.first_span = first;
    c.span_count = spans.size();
    c.chunk_index = i++;
    // A built scorer takes the new chunk as it is: only its text is read.
    // Should that fail, the scorer is built again at the next search.
    if (index_) {
      try {
        pieces_of(c, pieces);
        index_->add(pieces);
      } catch (...) {
        index_.reset();
        throw;
      }
    }
  });
}

// Returns the number of chunks. A missing folder gives 0 and leaves whatever was indexed before
// untouched, because the check comes before the clearing.
std::int64_t KnowledgeRAG::build_index() {
  const fs::path root = folder();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    knowledge_rag_log()->warn("Knowledge base directory does not exist: {}", kb_dir_.string());
    return 0;
  }
  chunks_.clear();
  documents_.clear();
  // With no scorer present, add_chunks below only stores the chunks.
  index_.reset();
  // Built again on the next search, over everything read here.

  std::vector<fs::path> files;
  // An error while walking ends the loop without throwing; the files collected up to then are
  // still indexed.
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
    // Comparing by component keeps a folder's files together: "a/b.md" sorts before "a-b.md"
    // because "a" is less than "a-b.md", whereas plain text order would put '-' before '/'. The
    // sort makes chunk order independent of the order in which the file system lists entries.
    auto ra = a.lexically_relative(root), rb = b.lexically_relative(root);
    return std::lexicographical_compare(ra.begin(), ra.end(), rb.begin(), rb.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });

  std::size_t file_count = 0;
  for (const auto& f : files) {
    std::string content = read_file_content(f);
    // Blank and unreadable files are left out of the file count as well as the index.
    if (is_blank(content)) continue;
    // The path relative to the folder is the document's key: remove_document and a later
    // add_document must use the same spelling to reach it.
    std::string rel = f.lexically_relative(root).string();
    add_chunks(set_document(rel, std::move(content)));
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
    // Chunks are added in the order of chunks_, which is what lets hit.doc be used as a position
    // in it below.
    index_ = std::make_unique<relevance::RelevanceIndex>();
    index_->reserve(chunks_.size());
    std::vector<std::string_view> pieces;
    for (const auto& c : chunks_) {
      pieces_of(c, pieces);
      index_->add(pieces);
    }
  }
  for (const auto& hit : index_->query(query, top_k)) {
    const HeldChunk& held = chunks_[hit.doc];
    out.push_back({held.chunk_id, held.file_path, held.file_name, content_of(held), held.chunk_index, hit.score});
  }
  return out;
}

// Empty content means the text is read from file_path inside the folder. With content given, the
// path serves only as the key and no file needs to exist.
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
  // Tested before the removal below, so blank or unreadable input returns false and leaves an
  // earlier version of the document indexed.
  if (is_blank(body)) return false;
  // Must come before add_chunks, so that old and new chunks of one path never stand side by side.
  // Replacing a document drops the scorer here, while a path with no earlier chunks leaves it in
  // place for add_chunks to extend.
  remove_document(file_path);
  // Taken after the removal, so the logged difference counts the new chunks alone.
  const std::size_t before = chunks_.size();
  add_chunks(set_document(file_path, std::move(body)));
  knowledge_rag_log()->info("Document added to index: {} ({} chunks)", file_path, chunks_.size() - before);
  return true;
}

// Returns the number of chunks removed, 0 for an unknown path. The document's text is released
// once neither documents_ nor a chunk refers to it.
std::int64_t KnowledgeRAG::remove_document(const std::string& file_path) {
  const std::string prefix = file_path + "#";
  const std::size_t before = chunks_.size();
  std::erase_if(chunks_, [&](const HeldChunk& c) { return c.chunk_id.starts_with(prefix); });
  std::erase_if(documents_, [&](const auto& d) { return d->path == file_path; });
  const auto removed = static_cast<std::int64_t>(before - chunks_.size());
  // Erasing shifts the later positions in chunks_, so a kept scorer would point at the wrong
  // chunks. When nothing was removed the positions still hold and the scorer stays.
  if (removed > 0) {
    index_.reset();
    knowledge_rag_log()->info("Document removed from index: {} ({} chunks)", file_path, removed);
  }
  return removed;
}

// Derived from the chunks, so a document without chunks is not listed; files appear in the order
// of their first chunk. The size is counted in code points, not bytes.
Json KnowledgeRAG::get_all_files() const {
  Json out = Json::array();
  std::vector<std::string> order;
  for (const auto& c : chunks_) {
    auto it = std::find(order.begin(), order.end(), c.file_path);
    if (it == order.end()) {
      std::size_t size = 0;
      for (const auto& d : documents_)
        if (d->path == c.file_path) size = text::length(d->text);
      order.push_back(c.file_path);
      out.push_back(Json{{"path", c.file_path}, {"name", c.file_name}, {"chunks", 0}, {"size", size}});
      // order and out grow together, so a path's position in order is also its entry in out. An
      // entry starts at 0 chunks and the line below counts the current one, so three chunks end at
      // 3.
      it = order.end() - 1;
    }
    auto& entry = out[static_cast<std::size_t>(it - order.begin())];
    entry["chunks"] = entry["chunks"].get<std::int64_t>() + 1;
  }
  return out;
}

}  // namespace corvane::data
