// The source front end: a lexer that cuts typed tokens and a recursive-descent
// parser over them.
//
// The grammar, as the parser reads it top-down. Quoted tokens are literal
// punctuation or words; NAME, NUMBER and TOKEN are a name token, a number
// token and a token of any kind. In every list (`item*` between brackets)
// a comma before an item is optional: "a b", "a, b" and ", a" are alike.
//
//   source      := function*
//   function    := TOKEN '(' param* ')' '->' '(' param* ')' '{' statement* '}'
//   param       := TOKEN ':' declared
//   declared    := '*' | tensor_type
//   tensor_type := TOKEN '[' dim* ']'
//   dim         := NUMBER | TOKEN
//   statement   := outputs '=' TOKEN body
//   outputs     := '(' TOKEN* ')' ':' '(' tensor_type* ')'
//                | TOKEN [':' declared] (',' TOKEN [':' declared])*
//   body        := '(' literal ')'                     when the word is "literal"
//                | ['[' item* ']'] ['(' item* ')']      for every other word
//   item        := NAME '=' TOKEN | TOKEN
//   literal     := '[' (literal | scalar)* ']' | scalar
//   scalar      := '-' 'inf' | TOKEN
//
// Comments ("//" to the end of the line) may stand between any two tokens.
// Those before the first function are the module's, those after a
// function's '{' are the function's, and those before a statement are the
// statement's; any others go with the next of these.
#include "core/parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file_read.h"
#include "core/interrupt.h"
#include "core/numtext.h"
#include "core/parse_detail.h"

namespace quarvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.'; }

// ---------------------------------------------------------------------------
// Lexer: where each kind of token ends.

// A name whose first byte is at `i - 1`: letters, digits, underscores and
// dots, and a "*" right after a final dot ("w.*").
std::size_t name_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_name_char(s[i])) ++i;
  if (i < s.size() && s[i] == '*' && s[i - 1] == '.') ++i;
  return i;
}

// A number whose first digit is at `i`: digits, then a dot and digits, then
// an exponent letter with an optional sign and digits. Real when it took a
// dot or an exponent letter.
struct NumberEnd {
  std::size_t end;
  TokenKind kind;
};
NumberEnd number_end(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  TokenKind kind = TokenKind::Integer;
  while (i < n && is_digit(s[i])) ++i;
  if (i < n && s[i] == '.') {
    kind = TokenKind::Real;
    ++i;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    kind = TokenKind::Real;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < n && is_digit(s[i])) ++i;
  }
  return {i, kind};
}

// A string whose opening quote is at `i - 1`: after the next double quote
// that no backslash escapes, or the end of the text.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (;;) {
    const std::size_t quote = std::min(s.find('"', i), s.size());
    const std::size_t escape = s.substr(0, quote).find('\\', i);
    if (escape == std::string_view::npos) return std::min(quote + 1, s.size());
    i = escape + 2;  // a backslash and the byte after it, whatever it is
  }
}

bool starts_at(std::string_view s, std::size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word;
}

}  // namespace

// Inlined into the cursor, which takes each token as it is cut: parse_source
// alone reads 1.1-1.25x as fast as through a call (17-18 ms against 20-27 ms
// on the first 2 MB of `gen_workload.py wide --functions 3000 --ops 60`, best
// of 5, three runs alternated: `parse_bench FILE --runs 5`).
[[gnu::always_inline]] inline Token Lexer::next() {
  const std::string_view s = source_;
  std::size_t i = offset_;
  for (; i < s.size(); ++i) {
    const std::size_t start = i;
    TokenKind kind = TokenKind::Punct;
    switch (s[i]) {
      case ' ': case '\n': case '\t': case '\r':
        continue;
      case '(': case ')': case '*': case '+': case ',': case ':':
      case '=': case '[': case ']': case '{': case '}':
        ++i;
        break;
      case '-':
        if (starts_at(s, i, "->")) {
          kind = TokenKind::Arrow;
          i += 2;
        } else if (i + 1 < s.size() && is_digit(s[i + 1])) {
          const NumberEnd number = number_end(s, i + 1);
          i = number.end;
          kind = number.kind;
        } else {
          ++i;
        }
        break;
      case '/':
        if (starts_at(s, i, "//")) {
          kind = TokenKind::Comment;
          i = std::min(s.find('\n', i), s.size());
        } else {
          ++i;
        }
        break;
      case '"':
        kind = TokenKind::String;
        i = string_end(s, i + 1);
        break;
      case '.':
        if (!starts_at(s, i, "...")) continue;  // a lone dot starts no token
        kind = TokenKind::Ellipsis;
        i += 3;
        break;
      default:
        if (is_letter(s[i]) || s[i] == '_') {
          kind = TokenKind::Name;
          i = name_end(s, i + 1);
        } else if (is_digit(s[i])) {
          const NumberEnd number = number_end(s, i);
          i = number.end;
          kind = number.kind;
        } else {
          continue;  // whitespace, or a byte that starts no token
        }
    }
    offset_ = i;
    return Token{kind, s.substr(start, i - start), start};
  }
  offset_ = s.size();
  return Token{TokenKind::End, s.substr(s.size()), s.size()};
}

std::vector<Token> tokenize(std::string_view source) {
  std::vector<Token> tokens;
  Lexer lexer(source);
  for (Token t = lexer.next(); t.kind != TokenKind::End; t = lexer.next()) tokens.push_back(t);
  return tokens;
}

// ---------------------------------------------------------------------------
// Cursor.

namespace {

// Ctrl-C is looked for each time the cursor enters another MiB of the source,
// some ten milliseconds of parsing: one test per token.
void poll_on_new_mib(std::size_t from, std::size_t to) {
  if ((from ^ to) >> 20) [[unlikely]]
    poll_interrupt();
}

}  // namespace

void Parser::read_ahead() {
  const std::size_t from = lexer_.offset();
  next_ = lexer_.next();
  if (next_.kind == TokenKind::Comment) [[unlikely]]
    pass_comments();
  ready_ = true;
  poll_on_new_mib(from, lexer_.offset());
}

// Kept out of `read_ahead`, which then holds one copy of the lexer.
void Parser::pass_comments() {
  do {
    pending_comments.push_back(next_.text);
    ++pos;
    next_ = lexer_.next();
  } while (next_.kind == TokenKind::Comment);
}

void Parser::remember_type(std::size_t start, std::size_t start_pos, std::size_t start_comments,
                           TypeRef type) {
  if (pending_comments.size() != start_comments) return;  // a comment inside
  const std::size_t end = next_.offset + next_.text.size();  // after the closing bracket
  last_type_ = LastType{lexer_.source().substr(start, end - start), pos - start_pos, type};
}

TypeRef Parser::repeated_type() {
  const Token& t = peek_token();
  const std::string_view last = last_type_.text;
  if (!last_type_.type || t.kind == TokenKind::End ||
      lexer_.source().substr(t.offset, last.size()) != last)
    return TypeRef();
  // As if every token of the type had been passed, its closing bracket last.
  poll_on_new_mib(lexer_.offset(), t.offset + last.size());
  lexer_.skip_to(t.offset + last.size());
  pos += last_type_.tokens;
  ready_ = false;
  return last_type_.type;
}

namespace {

// The words that tell apart the heads whose texts and lists were kept: the
// kind, the addresses of the texts and lists (a kept text or list is the
// only one with its bytes, so its address tells its size too; an empty one
// has none), the bits of the numbers. A cache has the most: six.
struct HeadWords {
  std::array<std::uint64_t, 6> words;
  std::size_t count = 0;

  HeadWords(const OpKind& kind, Comments comments) {
    add(kind.index());
    add_views(comments);
    switch (op_tag(kind)) {
      case OpTag::View: add_views(std::get<View>(kind).pattern, std::get<View>(kind).axes); break;
      case OpTag::Map: add_views(std::get<Map>(kind).function); break;
      case OpTag::Fold:
        add_views(std::get<Fold>(kind).pattern, std::get<Fold>(kind).reduction);
        break;
      case OpTag::Tile: add_views(std::get<Tile>(kind).pattern, std::get<Tile>(kind).axes); break;
      case OpTag::Read: add_views(std::get<Read>(kind).pattern); break;
      case OpTag::Write:
        add_views(std::get<Write>(kind).pattern, std::get<Write>(kind).reduction);
        break;
      case OpTag::Contract: add_views(std::get<Contract>(kind).pattern); break;
      case OpTag::Literal: break;  // never looked up
      case OpTag::Iota: break;
      case OpTag::Random: {
        const Random& r = std::get<Random>(kind);
        add(std::bit_cast<std::uint64_t>(r.lower));
        add(std::bit_cast<std::uint64_t>(r.upper));
        break;
      }
      case OpTag::Call: add_views(std::get<Call>(kind).target); break;
      case OpTag::Loop: {
        const Loop& l = std::get<Loop>(kind);
        add_views(l.target);
        add(l.count.v.index());
        if (l.count.is_named()) add_views(l.count.name());
        else add(l.count.value());
        break;
      }
      case OpTag::Cache: {
        const Cache& c = std::get<Cache>(kind);
        add_views(c.var, c.init);
        add(c.extend.has_value());
        if (c.extend) add_views(*c.extend);
        break;
      }
    }
  }
  void add(std::uint64_t word) { words[count++] = word; }
  // The addresses of texts and lists.
  template <class... Lists>
  void add_views(const Lists&... lists) {
    (add(reinterpret_cast<std::uintptr_t>(lists.data())), ...);
  }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(words.data()), count * sizeof(std::uint64_t)};
  }
};

}  // namespace

HeadRef HeadTable::intern(Context& ctx, const OpKind& kind, Comments comments) {
  if (op_tag(kind) == OpTag::Literal) return ctx.head(kind, comments);
  const HeadWords words(kind, comments);
  return HeadRef(heads_.find_or_add(
      text_hash(words.bytes()),
      [&](const OpHead* head) {
        return same_text(HeadWords(head->kind, head->comments).bytes(), words.bytes());
      },
      [&] { return ctx.head(kind, comments).get(); }));
}

Comments Parser::take_comments() {
  if (pending_comments.empty()) return {};
  std::vector<Text>& kept = scratch.comments;
  kept.clear();
  for (Text comment : pending_comments) kept.push_back(keep(comment));
  pending_comments.clear();
  return keep_list<Text>(scratch.comment_lists, kept);
}

// Only reached when every token was passed, so the index equals the length.
void Parser::fail_at_end() const { fail_index(pos, pos); }

void Parser::fail_expected(std::string_view expected, std::string_view got) {
  std::string m = "Expected ";
  append_quoted(m, expected);
  m += ", got ";
  append_quoted(m, got);
  fail(std::move(m));
}

// ---------------------------------------------------------------------------
// Numbers.

namespace {

// A signed 64-bit decimal integer: one optional sign, then ASCII digits.
// Characters are taken left to right; the first one that fails decides.
// Returns what failed, or nothing when `out` was set.
std::optional<IntErrorKind> read_i64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return IntErrorKind::Empty;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return IntErrorKind::InvalidDigit;
    negative = s[0] == '-';
    i = 1;
  }
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return IntErrorKind::InvalidDigit;
    const std::int64_t d = s[i] - '0';
    if (__builtin_mul_overflow(v, 10, &v))
      return negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow;
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v))
      return negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow;
  }
  out = v;
  return std::nullopt;
}

bool equals_ignore_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a number that from_chars found out of range is too large rather
// than too small: whether the power of ten of its first nonzero digit, plus
// its exponent, is positive. `s` is digits with at most one dot, then
// perhaps an exponent, and not zero.
bool too_large(std::string_view s) {
  const std::string_view digits = s.substr(0, s.find_first_of("eE"));
  const std::size_t dot = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero: never out of range, but say so
  std::int64_t power = first < dot ? static_cast<std::int64_t>(dot - first - 1)
                                   : -static_cast<std::int64_t>(first - dot);
  std::int64_t exponent = 0;
  std::string_view e = s.substr(digits.size());
  if (!e.empty()) {
    e.remove_prefix(1);
    const bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    for (char c : e)
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (c - '0');  // saturates
    if (negative) exponent = -exponent;
  }
  return power + exponent > 0;
}

// A decimal floating-point number, correctly rounded: an optional sign,
// digits with at most one dot and at least one digit, an optional exponent
// with at least one digit; or the words inf, infinity, nan in any case.
// Too large a magnitude gives an infinity, too small a zero.
bool read_f64(std::string_view s, double& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    v = kInf;
  } else if (equals_ignore_case(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars reads a sign and words of its own: neither may come here.
    if (s.empty() || !(is_digit(s[0]) || s[0] == '.')) return false;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (error == std::errc::invalid_argument || end != s.data() + s.size()) return false;
    if (error == std::errc::result_out_of_range) v = too_large(s) ? kInf : 0.0;
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Atoms: the values of argument items.

namespace {

// The atom of a name that begins with a letter: text, or the float "inf".
Atom letter_name_atom(Text name) { return name == "inf" ? Atom::real(kInf) : Atom::str(name); }

// `a` with its text, if any, kept in the parse's context.
Atom kept_atom(Parser& p, const Atom& a) { return a.is_str() ? Atom::str(p.keep(a.as_str())) : a; }

}  // namespace

Atom parse_atom(std::string_view token) {
  if (token == "inf") return Atom::real(kInf);
  if (!token.empty() && !is_letter(token[0]) &&
      token.find_first_of(".eE") != std::string_view::npos) {
    double f = 0;
    if (!read_f64(token, f)) fail_parse_float();
    return Atom::real(f);
  }
  std::int64_t i = 0;
  if (!read_i64(token, i)) return Atom::integer(i);
  return Atom::str(token);
}

// The kinds that decide the atom without a look at the text take a short
// way; the others follow the rule of `parse_atom`.
Atom token_atom(const Token& t) {
  switch (t.kind) {
    case TokenKind::Name:
      // One that begins with an underscore fails as a float when it holds
      // ".", "e" or "E".
      if (is_letter(t.text[0])) return letter_name_atom(t.text);
      break;
    case TokenKind::Integer: {
      std::int64_t i = 0;
      if (!read_i64(t.text, i)) return Atom::integer(i);
      return Atom::str(t.text);  // out of range
    }
    case TokenKind::Real: {
      double f = 0;
      if (!read_f64(t.text, f)) fail_parse_float();
      return Atom::real(f);
    }
    case TokenKind::Punct:
    case TokenKind::Arrow: return Atom::str(t.text);
    case TokenKind::String:
    case TokenKind::Ellipsis:
    case TokenKind::Comment:
    case TokenKind::End: break;
  }
  return parse_atom(t.text);
}

// ---------------------------------------------------------------------------
// Grammar, from the top.

namespace {

List<Param> read_params(Parser& p);
TypeRef read_declared_type(Parser& p);
void read_statement(Parser& p, Op& op);
void read_outputs(Parser& p, Op& op);
OpKind read_body(Parser& p, Op& op, std::optional<OpTag> tag, Text word);
template <class ReadItem>
void read_list(Parser& p, char close, ReadItem&& read_item);
template <class Positional, class Named>
void read_arg_items(Parser& p, char open, char close, Positional&& positional, Named&& named);
void read_literal_scalar(Parser& p, LiteralValue& value);
LiteralValue read_literal_list(Parser& p, std::size_t depth);

}  // namespace

Module parse_source(std::string_view source) {
  // A later function of a name replaces the earlier one where that stood.
  class Into final : public FunctionSink {
   public:
    explicit Into(Module& m) : m_(m) {}
    void header(Comments comments) override { m_.header_comments = comments; }
    bool function(Function& fn) override {
      const Text key = fn.name;
      m_.functions.insert(key, std::move(fn));
      return true;
    }

   private:
    Module& m_;
  };
  Module m;
  Into into(m);
  parse_each(source, m.ctx(), into);
  return m;
}

// source := function*
bool parse_each(std::string_view source, Context& ctx, FunctionSink& sink, SourceTexts texts) {
  Parser p(source, ctx, texts);
  p.skip_comments();
  sink.header(p.take_comments());
  while (!p.at_end()) {
    Function f = parse_function(p);
    if (!sink.function(f)) return false;
    if (texts == SourceTexts::Viewed) p.forget_function();
  }
  return true;
}

// function := TOKEN '(' param* ')' '->' '(' param* ')' '{' statement* '}'
Function parse_function(Parser& p) {
  Function f;
  f.name = p.copy(p.next_token().text);  // names of functions seldom recur
  p.expect_token('(');
  f.params = read_params(p);
  p.expect_token(')');
  p.expect_token("->");
  p.expect_token('(');
  f.returns = read_params(p);
  p.expect_token(')');
  p.expect_token('{');
  p.skip_comments();
  f.comments = p.take_comments();
  // The body is read into working room, each op in its final place there,
  // and then copied at its exact size in one block (Op is trivially
  // copyable).
  std::vector<Op>& ops = p.scratch.ops;
  ops.clear();
  while (!p.peek_is('}')) read_statement(p, ops.emplace_back());
  p.expect_token('}');
  f.ops.assign(ops.begin(), ops.end());
  return f;
}

namespace {

// param := TOKEN ':' declared
List<Param> read_params(Parser& p) {
  std::vector<Param>& params = p.scratch.params;
  params.clear();
  read_list(p, ')', [&] {
    Param& param = params.emplace_back();
    param.name = p.keep(p.next_token().text);
    p.expect_token(':');
    param.ty = read_declared_type(p);
  });
  return p.ctx.list(params);
}

// declared := '*' | tensor_type
TypeRef read_declared_type(Parser& p) {
  if (p.peek_is('*')) {
    p.next_token();
    return p.ctx.type("*", std::span<const Dim>());
  }
  return parse_tensor_type(p);
}

}  // namespace

// tensor_type := TOKEN '[' dim* ']'
// dim := NUMBER | TOKEN   (a number token is a signed integer; any other a name)
//
// A repeat of the type read last is passed over without reading it again
// (Parser::repeated_type): parse_source alone reads 1.5x as fast so (11.5-11.9
// ms against 17.1-17.9 ms on the first 2 MB of `gen_workload.py wide
// --functions 3000 --ops 60`, best of 5, three runs alternated: `parse_bench
// FILE --runs 5`).
TypeRef parse_tensor_type(Parser& p) {
  if (const TypeRef again = p.repeated_type()) return again;
  const std::size_t start = p.peek_token().offset;
  const std::size_t start_pos = p.pos;
  const std::size_t start_comments = p.pending_comments.size();
  const Text dtype = p.next_token().text;
  p.expect_token('[');
  ShapeBuilder& shape = p.scratch.shape;
  shape.clear();
  read_list(p, ']', [&] {
    const Token& t = p.next_token();
    if (t.kind == TokenKind::Integer || t.kind == TokenKind::Real) {
      std::int64_t v = 0;
      if (const auto error = read_i64(t.text, v)) fail_parse_int(*error);
      shape.push_back(Dim::concrete(v));
    } else {
      shape.push_back(Dim::named(t.text));
    }
  });
  p.expect_token(']');
  const TypeRef type = p.ctx.type(dtype, shape);
  p.remember_type(start, start_pos, start_comments, type);
  return type;
}

Op parse_op(Parser& p) {
  Op op;
  read_statement(p, op);
  return op;
}

namespace {

// statement := outputs '=' TOKEN body
// Read into `op`, a new op in its final place.
void read_statement(Parser& p, Op& op) {
  Comments comments;
  if (!p.pending_comments.empty()) comments = p.take_comments();
  read_outputs(p, op);
  p.expect_token('=');
  const Token& word = p.next_token();
  std::optional<OpTag> tag;
  if (word.kind == TokenKind::Name) tag = kind_tag(word.text);
  op.head = p.keep_head(read_body(p, op, tag, word.text), comments);
}

// outputs := '(' TOKEN* ')' ':' '(' tensor_type* ')'
//          | TOKEN [':' declared] (',' TOKEN [':' declared])*
void read_outputs(Parser& p, Op& op) {
  std::vector<Text>& names = p.scratch.texts;
  std::vector<TypeRef>& types = p.scratch.types;
  names.clear();
  types.clear();
  const auto keep_name = [&] { names.push_back(p.keep(p.next_token().text)); };
  if (p.peek_is('(')) {
    p.next_token();
    read_list(p, ')', keep_name);
    p.expect_token(')');
    p.expect_token(':');
    p.expect_token('(');
    read_list(p, ')', [&] { types.push_back(parse_tensor_type(p)); });
    p.expect_token(')');
  } else {
    for (;;) {
      keep_name();
      TypeRef& type = types.emplace_back();  // none declared
      if (p.peek_is(':')) {
        p.next_token();
        type = read_declared_type(p);
      }
      if (!p.peek_is(',')) break;
      p.next_token();
    }
  }
  op.outputs = p.keep_list<Text>(p.scratch.output_lists, names);
  op.output_types = p.keep_list<TypeRef>(p.scratch.output_type_lists, types);
}

// A text with a space or an arrow in it is a pattern; any other is a name.
bool is_pattern_text(Text s) {
  return s.find(' ') != Text::npos || s.find("->") != Text::npos;
}

// What the square-bracket list of a statement gives its kind, in the
// working groups the kinds take their fields from. Texts view the source.
struct KindItems {
  Text pattern;   // the last pattern
  Text names[3];  // the first three names; `name_count` counts them all
  std::size_t name_count = 0;
  std::optional<std::int64_t> first_int;
  double floats[2] = {0, 0};  // the first two floats; `float_count` counts them all
  std::size_t float_count = 0;

  void add(const Atom& a) {
    a.visit(Overloaded{
        [&](std::int64_t i) {
          if (!first_int) first_int = i;
        },
        [&](double f) {
          if (float_count < 2) floats[float_count] = f;
          ++float_count;
        },
        [&](Text s) {
          if (is_pattern_text(s)) {
            pattern = s;
          } else {
            if (name_count < 3) names[name_count] = s;
            ++name_count;
          }
        },
    });
  }
  // The k-th name, or the empty text.
  Text name(std::size_t k) const { return k < name_count ? names[k] : Text(); }
};

// The axes of a view or tile: the name = value items of the parenthesised
// list with a number as their value (a float truncated, saturating).
Axes statement_axes(Parser& p) {
  std::vector<Axis>& axes = p.scratch.axes;
  axes.clear();
  for (const auto& [name, value] : p.scratch.named) {
    if (value.is_int())
      axes.push_back(Axis{p.keep(name), value.as_int()});
    else if (value.is_float())
      axes.push_back(Axis{p.keep(name), saturating_i64(value.as_float())});
  }
  return Axes(p.keep_list<Axis>(p.scratch.axes_lists, axes));
}

// The kind of `tag` with its fields taken from the statement's items.
OpKind make_kind(Parser& p, OpTag tag, const KindItems& s) {
  switch (tag) {
    case OpTag::View: return View{p.keep(s.pattern), statement_axes(p)};
    case OpTag::Map: return Map{p.keep(s.name(0))};
    case OpTag::Fold:
      if (s.name(0).empty()) fail("fold requires a reduction: fold[pattern, reduction]");
      return Fold{p.keep(s.pattern), p.keep(s.name(0))};
    case OpTag::Tile: return Tile{p.keep(s.pattern), statement_axes(p)};
    case OpTag::Read: return Read{p.keep(s.pattern)};
    case OpTag::Write:
      if (s.name(0).empty()) fail("write requires a reduction: write[pattern, reduction]");
      return Write{p.keep(s.pattern), p.keep(s.name(0))};
    case OpTag::Contract: return Contract{p.keep(s.pattern)};
    case OpTag::Literal: break;  // read on its own
    case OpTag::Iota: return Iota{};
    case OpTag::Random:
      if (s.float_count < 2) fail("random requires two bounds: random[lo, hi]");
      return Random{s.floats[0], s.floats[1]};
    case OpTag::Call: return Call{p.keep(s.name(0))};
    case OpTag::Loop:
      if (s.name_count < 2 && !s.first_int) fail("loop requires explicit count: loop[fn, count]");
      return Loop{p.keep(s.name(0)),
                  s.name_count >= 2
                      ? LoopCount::named(p.keep(s.name(1)))
                      // the integer's two's-complement pattern read as unsigned
                      : LoopCount::concrete(static_cast<std::uint64_t>(*s.first_int))};
    case OpTag::Cache:
      if (s.name_count == 0)
        fail("cache requires var name: cache[var, init] or cache[var, init, extend]");
      if (s.name_count == 1)
        fail("cache requires init function: cache[var, init] or cache[var, init, extend]");
      return Cache{p.keep(s.name(0)), p.keep(s.name(1)),
                   s.name_count >= 3 ? std::optional<Text>(p.keep(s.name(2))) : std::nullopt};
  }
  return Literal{};
}

// body := '(' literal ')'                  when the word is "literal"
//       | ['[' item* ']'] ['(' item* ')']   for every other word
// Sets the arguments of `op` and returns its kind; `tag` is the kind that
// `word` names, if any.
OpKind read_body(Parser& p, Op& op, std::optional<OpTag> tag, Text word) {
  if (tag == OpTag::Literal) {
    // One value in parentheses; no square-bracket list, no arguments.
    p.expect_token('(');
    const LiteralValue value = p.peek_is('[') ? parse_literal_list(p) : parse_literal_scalar(p);
    p.expect_token(')');
    return Literal{value};
  }
  std::vector<Atom>& args = p.scratch.atoms;
  args.clear();
  p.scratch.named.clear();
  KindItems items;
  if (p.peek_is('['))
    read_arg_items(
        p, '[', ']', [&](const Atom& a) { items.add(a); },
        [](Text, const Atom&) {});  // axes never come from here
  const auto keep_arg = [&](const Atom& a) { args.push_back(kept_atom(p, a)); };
  if (p.peek_is('('))
    read_arg_items(
        p, '(', ')', keep_arg, [&](Text name, const Atom& a) { p.scratch.named.insert(name, a); });
  // The word is judged only after both lists were read.
  if (!tag) {
    std::string m = "Unknown op: ";
    append_quoted(m, word);
    fail(std::move(m));
  }
  op.args = p.keep_list<Atom>(p.scratch.argument_lists, args);
  return make_kind(p, *tag, items);
}

// Every list of the language: commas between items are optional, a leading
// comma is accepted, and each pass drops at most one comma.
template <class ReadItem>
void read_list(Parser& p, char close, ReadItem&& read_item) {
  for (;;) {
    if (p.peek_is(close)) return;
    if (p.peek_is(',')) p.next_token();
    read_item();
  }
}

// The value of an argument item: a quoted token loses its quotes and stays
// text (escapes as written), anything else is an atom. Texts still view the
// source.
Atom item_atom(const Token& t) {
  if (t.kind == TokenKind::String && t.text.back() == '"') {
    if (t.text.size() == 1) fail_slice_order(1, 0, t.text);
    return Atom::str(t.text.substr(1, t.text.size() - 2));
  }
  return token_atom(t);
}

// item := NAME '=' TOKEN | TOKEN
// A delimited list of items, handed over in source order as positional(Atom)
// and named(name, Atom), with texts that view the source.
template <class Positional, class Named>
void read_arg_items(Parser& p, char open, char close, Positional&& positional, Named&& named) {
  p.expect_token(open);
  read_list(p, close, [&] {
    const Token& t = p.next_token();
    if (t.kind != TokenKind::Name || !is_letter(t.text[0])) {
      positional(item_atom(t));
      return;
    }
    const Text name = t.text;
    if (!p.peek_is('=')) {
      positional(letter_name_atom(name));
      return;
    }
    p.next_token();
    named(name, item_atom(p.next_token()));
  });
  p.expect_token(close);
}

// scalar := '-' 'inf' | TOKEN   (a number, or the word inf)
void read_literal_scalar(Parser& p, LiteralValue& value) {
  const Token& t = p.next_token();
  if (t.is('-')) {
    const Token& u = p.next_token();  // `t` is gone from here on
    if (u.text != "inf") {
      std::string m = "Expected 'inf' after '-', got ";
      append_quoted(m, u.text);
      fail(std::move(m));
    }
    value = LiteralValue::real(-kInf);
    return;
  }
  token_atom(t).visit(Overloaded{
      [&](std::int64_t i) { value = LiteralValue::integer(i); },
      [&](double f) { value = LiteralValue::real(f); },
      [&](Text s) {
        std::string m = "Expected literal value, got name ";
        append_quoted(m, s);
        fail(std::move(m));
      },
  });
}

// literal := '[' (literal | scalar)* ']' | scalar
LiteralValue read_literal_list(Parser& p, std::size_t depth) {
  if (depth > kMaxLiteralDepth) fail("literal nesting exceeds 256 levels");
  p.expect_token('[');
  // The items of every open list share one stack; a list takes its own off
  // the top when it closes.
  std::vector<LiteralValue>& items = p.scratch.literal;
  const std::size_t base = items.size();
  read_list(p, ']', [&] {
    if (p.peek_is('[')) {
      const LiteralValue inner = read_literal_list(p, depth + 1);
      items.push_back(inner);
    } else {
      read_literal_scalar(p, items.emplace_back());
    }
  });
  p.expect_token(']');
  const LiteralValue list = LiteralValue::list(
      p.ctx.list(std::span<const LiteralValue>(items.data() + base, items.size() - base)));
  items.resize(base);
  return list;
}

}  // namespace

ArgList parse_arg_list(Parser& p, std::string_view open, std::string_view close) {
  if (open.size() != 1 || close.size() != 1) fail("argument lists are delimited by one character");
  ArgList out;
  std::vector<Atom> positional;
  read_arg_items(
      p, open[0], close[0], [&](const Atom& a) { positional.push_back(kept_atom(p, a)); },
      [&](Text name, const Atom& a) { out.named.insert(p.keep(name), kept_atom(p, a)); });
  out.positional = p.ctx.list(positional);
  return out;
}

LiteralValue parse_literal_list(Parser& p) {
  p.scratch.literal.clear();
  return read_literal_list(p, 1);
}

LiteralValue parse_literal_scalar(Parser& p) {
  LiteralValue value;
  read_literal_scalar(p, value);
  return value;
}

FileBytes read_source_file(const std::string& path) {
  FileText file = read_file_text(path);
  switch (file.problem) {
    case FileText::Problem::None: break;
    case FileText::Problem::NulInPath:
      fail_io("InvalidInput", "file name contained an unexpected NUL byte");
    case FileText::Problem::Os: fail_unwrap(os_error_debug(file.os_error));
    case FileText::Problem::NotUtf8: fail_io("InvalidData", "stream did not contain valid UTF-8");
  }
  return std::move(file.text);
}

Module parse_file(const std::string& path) { return parse_source(read_source_file(path).view()); }

}  // namespace quarvel
