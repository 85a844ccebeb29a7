#include "workflow/safe_eval.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/text.hpp"

namespace corvane::workflow {
namespace {

// ---- what an expression may use ----------------------------------------------
//
// The whole boundary of the language. Every node of an expression must be of
// one of the kinds below, or the expression is refused (check_allowed) before
// anything is evaluated:
//   constant   numbers, strings, True, False, None
//   name       "steps", "variables" and the builtin names below (any other
//              name fails when it is evaluated)
//   boolop     and, or
//   unary      not, +, -
//   binop      +, -, *, /, %
//   compare    ==, !=, <, <=, >, >=, in, not in, is, is not
//   subscript  x[key]
// Everything else is a syntax error or parses into a `disallowed` node naming
// its kind: calls, attribute access, slices, lambdas, conditional
// expressions, comprehensions, tuples, lists, dicts, sets, f-strings, **, //,
// @, bit operations and ~.
enum class Kind { constant, name, boolop, unary, binop, compare, subscript, disallowed };

// The builtin names an expression may mention. With calls refused they can
// only be named (compared, tested for truth), never called.
const std::set<std::string>& allowed_builtins() {
  static const std::set<std::string> b = {"len", "str", "int", "float", "bool", "list", "dict",
                                          "abs", "min", "max", "sum", "round"};
  return b;
}

// ---- tokens ----------------------------------------------------------------

enum class Tok { name, number, string, op, end };

struct Token {
  Tok kind = Tok::end;
  std::string text;   // name, operator, or the decoded string
  Json number;        // for numbers
  bool fstring = false;
  std::size_t pos = 0;
};

[[noreturn]] void syntax_error(const std::string& what, std::size_t pos) {
  throw ConditionError("Condition expression syntax error: " + what + " (at offset " + std::to_string(pos) + ")");
}

bool eval_is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool eval_is_name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_blanks();
      Token t;
      t.pos = i_;
      if (i_ >= s_.size()) {
        out.push_back(t);
        return out;
      }
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (string_start()) {
        read_string(t);
      } else if (eval_is_name_start(c)) {
        std::size_t b = i_;
        while (i_ < s_.size() && eval_is_name_char(static_cast<unsigned char>(s_[i_]))) ++i_;
        t.kind = Tok::name;
        t.text = std::string(s_.substr(b, i_ - b));
      } else if (std::isdigit(c) || (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
        read_number(t);
      } else {
        read_op(t);
      }
      out.push_back(std::move(t));
    }
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else {
        break;
      }
    }
  }

  // A string literal begins here, possibly with a prefix of r, b, u, f.
  bool string_start() const {
    std::size_t j = i_;
    while (j < s_.size() && j - i_ < 2 && std::string_view("rRbBuUfF").find(s_[j]) != std::string_view::npos) ++j;
    return j < s_.size() && (s_[j] == '\'' || s_[j] == '"');
  }

  void read_string(Token& t) {
    bool raw = false, fstr = false;
    while (s_[i_] != '\'' && s_[i_] != '"') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_])));
      if (p == 'r') raw = true;
      if (p == 'f') fstr = true;
      ++i_;
    }
    char q = s_[i_];
    bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q;
    i_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) syntax_error("unterminated string literal", t.pos);
      char c = s_[i_];
      if (c == q && (!triple || (i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q))) {
        i_ += triple ? 3 : 1;
        break;
      }
      if (c == '\n' && !triple) syntax_error("unterminated string literal", t.pos);
      if (c == '\\' && i_ + 1 < s_.size()) {
        char e = s_[i_ + 1];
        if (raw) {
          out += c;
          out += e;
          i_ += 2;
          continue;
        }
        i_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '0': out += '\0'; break;
          case 'a': out += '\a'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'v': out += '\v'; break;
          case '\\': out += '\\'; break;
          case '\'': out += '\''; break;
          case '"': out += '"'; break;
          case '\n': break;
          case 'x':
          case 'u':
          case 'U': {
            std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (i_ + n > s_.size()) syntax_error("truncated escape", t.pos);
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < n; ++k) {
              char h = s_[i_ + k];
              if (!std::isxdigit(static_cast<unsigned char>(h))) syntax_error("truncated escape", t.pos);
              cp = cp * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            }
            if (cp > 0x10FFFF) syntax_error("illegal Unicode character", t.pos);
            platform::text::append_utf8(out, static_cast<char32_t>(cp));
            i_ += n;
            break;
          }
          default:
            out += '\\';
            out += e;
        }
        continue;
      }
      out += c;
      ++i_;
    }
    t.kind = Tok::string;
    t.text = std::move(out);
    t.fstring = fstr;
  }

  void read_number(Token& t) {
    std::size_t b = i_;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && std::string_view("xXoObB").find(s_[i_ + 1]) != std::string_view::npos) {
      int base = std::tolower(s_[i_ + 1]) == 'x' ? 16 : std::tolower(s_[i_ + 1]) == 'o' ? 8 : 2;
      i_ += 2;
      std::string digits;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
        if (s_[i_] != '_') digits += s_[i_];
        ++i_;
      }
      try {
        std::size_t used = 0;
        long long v = std::stoll(digits, &used, base);
        if (used != digits.size()) throw std::invalid_argument("digits");
        t.number = v;
      } catch (const std::exception&) {
        syntax_error("invalid number literal", b);
      }
      t.kind = Tok::number;
      return;
    }
    bool is_float = false;
    std::string text;
    auto digits = [&] {
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
        if (s_[i_] != '_') text += s_[i_];
        ++i_;
      }
    };
    digits();
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      text += '.';
      ++i_;
      digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t save = i_;
      std::string exp = "e";
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) exp += s_[i_++];
      if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        is_float = true;
        text += exp;
        digits();
      } else {
        i_ = save;
      }
    }
    if (i_ < s_.size() && eval_is_name_char(static_cast<unsigned char>(s_[i_]))) syntax_error("invalid decimal literal", b);
    t.kind = Tok::number;
    try {
      if (is_float) {
        t.number = std::stod(text);
      } else {
        try {
          t.number = std::stoll(text);
        } catch (const std::out_of_range&) {
          t.number = std::stod(text);
        }
      }
    } catch (const std::exception&) {
      syntax_error("invalid number literal", b);
    }
  }

  void read_op(Token& t) {
    static const char* const ops[] = {"**", "//", "==", "!=", "<=", ">=", "<<", ">>", "->", ":=", "+", "-", "*", "/",
                                      "%",  "<",  ">",  "(",  ")",  "[",  "]",  "{",  "}",  ",", ":", ".", "~", "&",
                                      "|",  "^",  "@",  "=",  ";"};
    for (const char* op : ops) {
      std::string_view o(op);
      if (s_.substr(i_, o.size()) == o) {
        t.kind = Tok::op;
        t.text = std::string(o);
        i_ += o.size();
        return;
      }
    }
    syntax_error("invalid character '" + std::string(1, s_[i_]) + "'", i_);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- syntax tree -------------------------------------------------------------

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
  Kind kind = Kind::constant;
  std::string op;               // boolop: and/or; unary: not/+/-; binop: + - * / %
  std::vector<std::string> ops;  // compare operators
  Json value;                   // constant
  std::string name;             // name, or the disallowed node's kind
  std::vector<NodePtr> kids;
  std::size_t begin = 0, end = 0;  // source span
};

NodePtr make_node(Kind k, std::size_t begin) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  n->begin = begin;
  return n;
}

const std::set<std::string>& eval_keywords() {
  static const std::set<std::string> k = {"and", "or", "not", "in", "is", "if", "else", "lambda", "for", "None",
                                          "True", "False", "await", "yield", "async", "def", "class", "return",
                                          "import", "from", "as", "with", "while", "del", "pass", "global",
                                          "nonlocal", "assert", "raise", "try", "except", "finally", "break",
                                          "continue", "elif"};
  return k;
}

class Parser {
 public:
  Parser(std::string_view src, std::vector<Token> toks) : src_(src), t_(std::move(toks)) {}

  NodePtr parse() {
    NodePtr n = test();
    if (peek().kind == Tok::op && peek().text == ",") n = tuple_rest(std::move(n));
    if (peek().kind != Tok::end) syntax_error("invalid syntax near '" + peek_text() + "'", peek().pos);
    return n;
  }

 private:
  const Token& peek(std::size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  std::string peek_text() const { return peek().kind == Tok::string ? "string" : peek().text; }
  bool is_op(const char* o, std::size_t k = 0) const { return peek(k).kind == Tok::op && peek(k).text == o; }
  bool is_kw(const char* w, std::size_t k = 0) const { return peek(k).kind == Tok::name && peek(k).text == w; }
  const Token& next() { return t_[std::min(p_++, t_.size() - 1)]; }
  void expect_op(const char* o) {
    if (!is_op(o)) syntax_error(std::string("expected '") + o + "'", peek().pos);
    next();
  }
  std::size_t here() const { return peek().pos; }
  void close(Node& n) { n.end = p_ > 0 ? end_of(t_[p_ - 1]) : n.begin; }
  std::size_t end_of(const Token& t) const {
    // The end of the last consumed token: the start of the following one,
    // trimmed of blanks.
    std::size_t next_pos = (&t - t_.data()) + 1 < static_cast<std::ptrdiff_t>(t_.size()) ? (&t + 1)->pos : src_.size();
    while (next_pos > t.pos && std::isspace(static_cast<unsigned char>(src_[next_pos - 1]))) --next_pos;
    return next_pos;
  }
  NodePtr disallowed(const char* kind, std::size_t begin) {
    auto n = make_node(Kind::disallowed, begin);
    n->name = kind;
    return n;
  }

  NodePtr tuple_rest(NodePtr first) {
    auto n = disallowed("Tuple", first->begin);
    n->kids.push_back(std::move(first));
    while (is_op(",")) {
      next();
      if (peek().kind == Tok::end || is_op(")")) break;
      n->kids.push_back(test());
    }
    close(*n);
    return n;
  }

  // Nesting is bounded so that the recursive descent never runs out of stack.
  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > 200) syntax_error("too many nested parentheses or operators", p_.here());
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  // test: or_test ['if' or_test 'else' test] | lambda
  NodePtr test() {
    Depth guard(*this);
    if (is_kw("lambda")) {
      std::size_t b = here();
      next();
      while (!is_op(":") && peek().kind != Tok::end) next();
      expect_op(":");
      auto n = disallowed("Lambda", b);
      n->kids.push_back(test());
      close(*n);
      return n;
    }
    NodePtr n = or_test();
    if (is_kw("if")) {
      std::size_t b = n->begin;
      next();
      auto c = disallowed("IfExp", b);
      c->kids.push_back(std::move(n));
      c->kids.push_back(or_test());
      if (!is_kw("else")) syntax_error("expected 'else' after 'if' expression", here());
      next();
      c->kids.push_back(test());
      close(*c);
      return c;
    }
    return n;
  }

  NodePtr or_test() { return bool_chain("or", [this] { return and_test(); }); }
  NodePtr and_test() { return bool_chain("and", [this] { return not_test(); }); }

  template <typename F>
  NodePtr bool_chain(const char* word, F sub) {
    NodePtr first = sub();
    if (!is_kw(word)) return first;
    auto n = make_node(Kind::boolop, first->begin);
    n->op = word;
    n->kids.push_back(std::move(first));
    while (is_kw(word)) {
      next();
      n->kids.push_back(sub());
    }
    close(*n);
    return n;
  }

  NodePtr not_test() {
    Depth guard(*this);
    if (is_kw("not")) {
      std::size_t b = here();
      next();
      auto n = make_node(Kind::unary, b);
      n->op = "not";
      n->kids.push_back(not_test());
      close(*n);
      return n;
    }
    return comparison();
  }

  std::optional<std::string> comp_op() {
    if (peek().kind == Tok::op) {
      for (const char* o : {"<", ">", "==", ">=", "<=", "!="})
        if (peek().text == o) {
          next();
          return std::string(o);
        }
      return std::nullopt;
    }
    if (is_kw("in")) {
      next();
      return std::string("in");
    }
    if (is_kw("not") && is_kw("in", 1)) {
      next();
      next();
      return std::string("not in");
    }
    if (is_kw("is")) {
      next();
      if (is_kw("not")) {
        next();
        return std::string("is not");
      }
      return std::string("is");
    }
    return std::nullopt;
  }

  NodePtr comparison() {
    NodePtr first = bitor_expr();
    std::optional<std::string> op = comp_op();
    if (!op) return first;
    auto n = make_node(Kind::compare, first->begin);
    n->kids.push_back(std::move(first));
    while (op) {
      n->ops.push_back(*op);
      n->kids.push_back(bitor_expr());
      op = comp_op();
    }
    close(*n);
    return n;
  }

  // Bitwise operators parse (so that they are refused, not syntax errors).
  NodePtr bitor_expr() {
    NodePtr n = arith();
    while (is_op("|") || is_op("^") || is_op("&") || is_op("<<") || is_op(">>")) {
      next();
      auto b = disallowed("BitOp", n->begin);
      b->kids.push_back(std::move(n));
      b->kids.push_back(arith());
      close(*b);
      n = std::move(b);
    }
    return n;
  }

  NodePtr arith() {
    NodePtr n = term();
    while (is_op("+") || is_op("-")) {
      std::string op = next().text;
      auto b = make_node(Kind::binop, n->begin);
      b->op = op;
      b->kids.push_back(std::move(n));
      b->kids.push_back(term());
      close(*b);
      n = std::move(b);
    }
    return n;
  }

  NodePtr term() {
    NodePtr n = factor();
    while (is_op("*") || is_op("/") || is_op("%") || is_op("//") || is_op("@")) {
      std::string op = next().text;
      NodePtr b = (op == "//" || op == "@") ? disallowed(op == "//" ? "FloorDiv" : "MatMult", n->begin)
                                           : make_node(Kind::binop, n->begin);
      b->op = op;
      b->kids.push_back(std::move(n));
      b->kids.push_back(factor());
      close(*b);
      n = std::move(b);
    }
    return n;
  }

  NodePtr factor() {
    Depth guard(*this);
    if (is_op("+") || is_op("-") || is_op("~")) {
      std::size_t b = here();
      std::string op = next().text;
      NodePtr n = op == "~" ? disallowed("Invert", b) : make_node(Kind::unary, b);
      n->op = op;
      n->kids.push_back(factor());
      close(*n);
      return n;
    }
    return power();
  }

  NodePtr power() {
    NodePtr n = atom_expr();
    if (is_op("**")) {
      next();
      auto b = disallowed("Pow", n->begin);
      b->kids.push_back(std::move(n));
      b->kids.push_back(factor());
      close(*b);
      return b;
    }
    return n;
  }

  NodePtr atom_expr() {
    NodePtr n = atom();
    for (;;) {
      if (is_op("(")) {
        next();
        auto c = disallowed("Call", n->begin);
        c->kids.push_back(std::move(n));
        while (!is_op(")")) {
          if (peek().kind == Tok::end) syntax_error("'(' was never closed", here());
          if (is_op("*") || is_op("**")) next();
          if (peek().kind == Tok::name && is_op("=", 1)) {
            next();
            next();
          }
          c->kids.push_back(test());
          if (!is_op(",")) break;
          next();
        }
        expect_op(")");
        close(*c);
        n = std::move(c);
      } else if (is_op("[")) {
        next();
        NodePtr index = subscript_index();
        expect_op("]");
        auto s = make_node(Kind::subscript, n->begin);
        s->kids.push_back(std::move(n));
        s->kids.push_back(std::move(index));
        close(*s);
        n = std::move(s);
      } else if (is_op(".")) {
        next();
        if (peek().kind != Tok::name) syntax_error("invalid syntax", here());
        next();
        auto a = disallowed("Attribute", n->begin);
        a->kids.push_back(std::move(n));
        close(*a);
        n = std::move(a);
      } else {
        return n;
      }
    }
  }

  NodePtr subscript_index() {
    std::size_t b = here();
    NodePtr lower;
    if (!is_op(":")) lower = test();
    if (is_op(":")) {
      auto s = disallowed("Slice", b);
      if (lower) s->kids.push_back(std::move(lower));
      while (is_op(":")) {
        next();
        if (!is_op(":") && !is_op("]")) s->kids.push_back(test());
      }
      close(*s);
      return s;
    }
    if (is_op(",")) return tuple_rest(std::move(lower));
    return lower;
  }

  NodePtr atom() {
    const Token& t = peek();
    std::size_t b = t.pos;
    if (t.kind == Tok::number) {
      next();
      auto n = make_node(Kind::constant, b);
      n->value = t.number;
      close(*n);
      return n;
    }
    if (t.kind == Tok::string) {
      bool f = false;
      std::string text;
      while (peek().kind == Tok::string) {
        f = f || peek().fstring;
        text += next().text;
      }
      NodePtr n = f ? disallowed("JoinedStr", b) : make_node(Kind::constant, b);
      n->value = text;
      close(*n);
      return n;
    }
    if (t.kind == Tok::name) {
      if (t.text == "True" || t.text == "False" || t.text == "None") {
        next();
        auto n = make_node(Kind::constant, b);
        n->value = t.text == "None" ? Json(nullptr) : Json(t.text == "True");
        close(*n);
        return n;
      }
      if (eval_keywords().count(t.text)) syntax_error("invalid syntax near '" + t.text + "'", b);
      next();
      auto n = make_node(Kind::name, b);
      n->name = t.text;
      close(*n);
      return n;
    }
    if (t.kind == Tok::op && (t.text == "(" || t.text == "[" || t.text == "{")) {
      std::string open = t.text;
      const char* closer = open == "(" ? ")" : open == "[" ? "]" : "}";
      next();
      if (open == "(" && !is_op(")")) {
        NodePtr inner = test();
        if (is_kw("for")) inner = comprehension("GeneratorExp", std::move(inner), closer);
        if (is_op(",")) inner = tuple_rest(std::move(inner));
        expect_op(")");
        return inner;
      }
      NodePtr n = disallowed(open == "(" ? "Tuple" : open == "[" ? "List" : "Dict", b);
      bool first = true;
      while (!is_op(closer)) {
        if (peek().kind == Tok::end) syntax_error(std::string("'") + open + "' was never closed", b);
        NodePtr item = test();
        if (open == "{" && is_op(":")) {
          next();
          n->kids.push_back(std::move(item));
          item = test();
        }
        if (first && is_kw("for")) {
          n->kids.push_back(comprehension(open == "[" ? "ListComp" : "SetComp", std::move(item), closer));
          break;
        }
        first = false;
        n->kids.push_back(std::move(item));
        if (!is_op(",")) break;
        next();
      }
      expect_op(closer);
      close(*n);
      return n;
    }
    if (t.kind == Tok::end) syntax_error("unexpected end of expression", b);
    syntax_error("invalid syntax near '" + t.text + "'", b);
  }

  NodePtr comprehension(const char* kind, NodePtr element, const char* closer) {
    auto n = disallowed(kind, element->begin);
    n->kids.push_back(std::move(element));
    while (!is_op(closer) && peek().kind != Tok::end) next();
    close(*n);
    return n;
  }

  std::string_view src_;
  std::vector<Token> t_;
  std::size_t p_ = 0;
  int depth_ = 0;
};

// Refuses the first node of a kind outside the allowed set, in tree order.
void check_allowed(const Node& n, std::string_view src) {
  if (n.kind == Kind::disallowed) {
    std::string text(src.substr(n.begin, n.end > n.begin ? n.end - n.begin : 0));
    throw ConditionError("Condition expression contains disallowed operation: " + n.name + "(" + text + ")");
  }
  for (const auto& k : n.kids) check_allowed(*k, src);
}

// ---- evaluation --------------------------------------------------------------

struct Value {
  Json j;
  bool int_keys = false;   // the "steps" map: keys are step numbers
  std::string builtin = {};  // a builtin name (len, str, ...)
};

std::string type_name(const Value& v) {
  if (!v.builtin.empty()) return "builtin_function_or_method";
  if (v.int_keys) return "dict";
  switch (v.j.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

bool truthy(const Value& v) {
  if (!v.builtin.empty()) return true;
  const Json& j = v.j;
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return true;
  }
}

// Numbers, booleans counting as 0 and 1 as in Python.
bool is_num(const Value& v) { return v.builtin.empty() && (v.j.is_number() || v.j.is_boolean()); }
bool is_int(const Value& v) {
  return v.builtin.empty() && (v.j.is_number_integer() || v.j.is_number_unsigned() || v.j.is_boolean());
}
std::int64_t as_int(const Value& v) { return v.j.is_boolean() ? (v.j.get<bool>() ? 1 : 0) : v.j.get<std::int64_t>(); }
double as_double(const Value& v) { return v.j.is_boolean() ? (v.j.get<bool>() ? 1.0 : 0.0) : v.j.get<double>(); }

[[noreturn]] void type_error(const std::string& what) { throw ConditionError("TypeError: " + what); }

std::string py_repr(const Json& key) {
  if (key.is_string()) return "'" + key.get<std::string>() + "'";
  return key.dump();
}

bool equal(const Value& a, const Value& b);

bool equal_json(const Json& a, const Json& b) {
  Value va{a}, vb{b};
  return equal(va, vb);
}

bool equal(const Value& a, const Value& b) {
  if (!a.builtin.empty() || !b.builtin.empty()) return a.builtin == b.builtin;
  if (is_num(a) && is_num(b)) {
    if (is_int(a) && is_int(b)) return as_int(a) == as_int(b);
    return as_double(a) == as_double(b);
  }
  if (a.j.type() != b.j.type()) return false;
  if (a.j.is_array()) {
    if (a.j.size() != b.j.size()) return false;
    for (std::size_t i = 0; i < a.j.size(); ++i)
      if (!equal_json(a.j[i], b.j[i])) return false;
    return true;
  }
  if (a.j.is_object()) {
    if (a.j.size() != b.j.size()) return false;
    for (auto it = a.j.begin(); it != a.j.end(); ++it) {
      auto f = b.j.find(it.key());
      if (f == b.j.end() || !equal_json(it.value(), *f)) return false;
    }
    return true;
  }
  return a.j == b.j;
}

// -1, 0, 1; type error for unorderable pairs.
int order(const Value& a, const Value& b, const std::string& op) {
  if (is_num(a) && is_num(b)) {
    if (is_int(a) && is_int(b)) return as_int(a) < as_int(b) ? -1 : as_int(a) > as_int(b) ? 1 : 0;
    double x = as_double(a), y = as_double(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.builtin.empty() && b.builtin.empty() && a.j.is_string() && b.j.is_string()) {
    int c = a.j.get_ref<const std::string&>().compare(b.j.get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.builtin.empty() && b.builtin.empty() && a.j.is_array() && b.j.is_array()) {
    std::size_t n = std::min(a.j.size(), b.j.size());
    for (std::size_t i = 0; i < n; ++i) {
      Value x{a.j[i]}, y{b.j[i]};
      if (!equal(x, y)) return order(x, y, op);
    }
    return a.j.size() < b.j.size() ? -1 : a.j.size() > b.j.size() ? 1 : 0;
  }
  type_error("'" + op + "' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) + "'");
}

bool contains(const Value& container, const Value& item) {
  if (!container.builtin.empty()) type_error("argument of type '" + type_name(container) + "' is not iterable");
  const Json& c = container.j;
  if (c.is_string()) {
    if (!item.builtin.empty() || !item.j.is_string())
      type_error("'in <string>' requires string as left operand, not " + type_name(item));
    return c.get_ref<const std::string&>().find(item.j.get_ref<const std::string&>()) != std::string::npos;
  }
  if (c.is_array()) {
    for (const auto& e : c)
      if (equal(Value{e}, item)) return true;
    return false;
  }
  if (c.is_object()) {
    if (container.int_keys) return is_int(item) && c.contains(std::to_string(as_int(item)));
    return item.builtin.empty() && item.j.is_string() && c.contains(item.j.get<std::string>());
  }
  type_error("argument of type '" + type_name(container) + "' is not iterable");
}

bool identical(const Value& a, const Value& b) {
  if (!a.builtin.empty() || !b.builtin.empty()) return a.builtin == b.builtin;
  if (a.j.is_null() || b.j.is_null()) return a.j.is_null() && b.j.is_null();
  if (a.j.is_boolean() || b.j.is_boolean()) return a.j.is_boolean() && b.j.is_boolean() && a.j == b.j;
  // Small integers and interned texts are the same objects in Python; other
  // values read from the run are distinct objects.
  if (is_int(a) && is_int(b)) {
    std::int64_t x = as_int(a);
    return x == as_int(b) && x >= -5 && x <= 256;
  }
  return false;
}

double py_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

class Evaluator {
 public:
  Evaluator(const Json& steps, const Json& variables) : steps_(steps), variables_(variables) {}

  Value eval(const Node& n) {
    switch (n.kind) {
      case Kind::constant: return Value{n.value};
      case Kind::name: return name(n.name);
      case Kind::boolop: {
        Value v = eval(*n.kids[0]);
        for (std::size_t i = 1; i < n.kids.size(); ++i) {
          bool t = truthy(v);
          if ((n.op == "and" && !t) || (n.op == "or" && t)) return v;
          v = eval(*n.kids[i]);
        }
        return v;
      }
      case Kind::unary: {
        Value v = eval(*n.kids[0]);
        if (n.op == "not") return Value{Json(!truthy(v))};
        if (!is_num(v)) type_error("bad operand type for unary " + n.op + ": '" + type_name(v) + "'");
        if (is_int(v)) return Value{Json(n.op == "-" ? -as_int(v) : as_int(v))};
        return Value{Json(n.op == "-" ? -as_double(v) : as_double(v))};
      }
      case Kind::binop: return binop(n.op, eval(*n.kids[0]), eval(*n.kids[1]));
      case Kind::compare: {
        Value left = eval(*n.kids[0]);
        for (std::size_t i = 0; i < n.ops.size(); ++i) {
          Value right = eval(*n.kids[i + 1]);
          if (!compare(n.ops[i], left, right)) return Value{Json(false)};
          left = std::move(right);
        }
        return Value{Json(true)};
      }
      case Kind::subscript: return subscript(eval(*n.kids[0]), eval(*n.kids[1]));
      case Kind::disallowed: break;
    }
    throw ConditionError("Condition expression contains disallowed operation: " + n.name);
  }

 private:
  Value name(const std::string& id) {
    if (id == "steps") return Value{steps_.is_object() ? steps_ : Json::object(), true};
    if (id == "variables") return Value{variables_.is_object() ? variables_ : Json::object()};
    if (allowed_builtins().count(id)) return Value{Json(), false, id};
    throw ConditionLookupError("NameError: name '" + id + "' is not defined");
  }

  static Value binop(const std::string& op, const Value& a, const Value& b) {
    auto unsupported = [&]() -> Value {
      type_error("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) + "'");
    };
    if (is_num(a) && is_num(b)) {
      bool ints = is_int(a) && is_int(b);
      if (op == "/") {
        if (as_double(b) == 0.0) throw ConditionLookupError("ZeroDivisionError: division by zero");
        return Value{Json(as_double(a) / as_double(b))};
      }
      if (op == "%") {
        if (as_double(b) == 0.0) throw ConditionLookupError("ZeroDivisionError: integer modulo by zero");
        if (ints) {
          std::int64_t x = as_int(a), y = as_int(b), r = x % y;
          if (r != 0 && ((r < 0) != (y < 0))) r += y;
          return Value{Json(r)};
        }
        return Value{Json(py_mod(as_double(a), as_double(b)))};
      }
      if (ints) {
        std::int64_t x = as_int(a), y = as_int(b), r = 0;
        bool overflow = op == "+" ? __builtin_add_overflow(x, y, &r)
                        : op == "-" ? __builtin_sub_overflow(x, y, &r)
                                    : __builtin_mul_overflow(x, y, &r);
        if (!overflow) return Value{Json(r)};
      }
      double x = as_double(a), y = as_double(b);
      return Value{Json(op == "+" ? x + y : op == "-" ? x - y : x * y)};
    }
    if (!a.builtin.empty() || !b.builtin.empty()) return unsupported();
    if (op == "+" && a.j.is_string() && b.j.is_string())
      return Value{Json(a.j.get<std::string>() + b.j.get<std::string>())};
    if (op == "+" && a.j.is_array() && b.j.is_array()) {
      Json r = a.j;
      for (const auto& e : b.j) r.push_back(e);
      return Value{r};
    }
    if (op == "*") {
      const Value* seq = (a.j.is_string() || a.j.is_array()) && is_int(b) ? &a
                         : (b.j.is_string() || b.j.is_array()) && is_int(a) ? &b
                                                                            : nullptr;
      if (seq) {
        std::int64_t times = as_int(seq == &a ? b : a);
        if (times > 0 && (seq->j.is_string() ? seq->j.get_ref<const std::string&>().size() : seq->j.size()) *
                                 static_cast<std::uint64_t>(times) > 10'000'000)
          throw ConditionLookupError("MemoryError: repetition too large");
        if (seq->j.is_string()) {
          std::string r;
          for (std::int64_t i = 0; i < times; ++i) r += seq->j.get_ref<const std::string&>();
          return Value{Json(r)};
        }
        Json r = Json::array();
        for (std::int64_t i = 0; i < times; ++i)
          for (const auto& e : seq->j) r.push_back(e);
        return Value{r};
      }
    }
    return unsupported();
  }

  static bool compare(const std::string& op, const Value& a, const Value& b) {
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    if (op == "in") return contains(b, a);
    if (op == "not in") return !contains(b, a);
    if (op == "is") return identical(a, b);
    if (op == "is not") return !identical(a, b);
    int c = order(a, b, op);
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }

  static Value subscript(const Value& target, const Value& key) {
    if (!target.builtin.empty() || target.j.is_null() || target.j.is_number() || target.j.is_boolean())
      type_error("'" + type_name(target) + "' object is not subscriptable");
    const Json& t = target.j;
    if (t.is_object()) {
      if (target.int_keys) {
        if (is_int(key)) {
          auto it = t.find(std::to_string(as_int(key)));
          if (it != t.end()) return Value{*it};
        }
        throw ConditionLookupError("KeyError: " + (key.builtin.empty() ? py_repr(key.j) : key.builtin));
      }
      if (key.builtin.empty() && key.j.is_string()) {
        auto it = t.find(key.j.get<std::string>());
        if (it != t.end()) return Value{*it};
      }
      throw ConditionLookupError("KeyError: " + (key.builtin.empty() ? py_repr(key.j) : key.builtin));
    }
    if (!is_int(key))
      type_error(std::string(t.is_string() ? "string" : "list") + " indices must be integers, not " + type_name(key));
    std::int64_t i = as_int(key);
    if (t.is_array()) {
      std::int64_t n = static_cast<std::int64_t>(t.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) throw ConditionLookupError("IndexError: list index out of range");
      return Value{t[static_cast<std::size_t>(i)]};
    }
    // Strings index by code point.
    const std::string& s = t.get_ref<const std::string&>();
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < s.size(); ++p)
      if ((static_cast<unsigned char>(s[p]) & 0xC0) != 0x80) starts.push_back(p);
    std::int64_t n = static_cast<std::int64_t>(starts.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw ConditionLookupError("IndexError: string index out of range");
    std::size_t b = starts[static_cast<std::size_t>(i)];
    std::size_t e = static_cast<std::size_t>(i) + 1 < starts.size() ? starts[static_cast<std::size_t>(i) + 1] : s.size();
    return Value{Json(s.substr(b, e - b))};
  }

  const Json& steps_;
  const Json& variables_;
};

}  // namespace

bool safe_eval(std::string_view expression, const Json& steps, const Json& variables) {
  std::size_t b = 0, e = expression.size();
  while (b < e && std::isspace(static_cast<unsigned char>(expression[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(expression[e - 1]))) --e;
  std::string_view text = expression.substr(b, e - b);
  if (text.size() > 10000) throw ConditionError("Condition expression syntax error: expression too long");
  Parser parser(text, Lexer(text).run());
  NodePtr root = parser.parse();
  check_allowed(*root, text);
  Evaluator ev(steps, variables);
  return truthy(ev.eval(*root));
}

}  // namespace corvane::workflow
