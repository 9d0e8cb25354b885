// Inside the source front end: tokens, the cursor over them and the readers of
// the grammar's pieces. The parser and its tests use this header; every other
// caller goes through core/parse.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/ast.h"
#include "core/parse.h"
#include "core/text_hash.h"

namespace quarvel {

// What a token is, as decided by the rule of the tokenizer that cut it.
enum class TokenKind : std::uint8_t {
  End,       // no token: the text is used up (the text is empty)
  Name,      // a letter or underscore, then letters, digits, underscores and dots ("w.*" too)
  Integer,   // digits, perhaps after a minus sign: 7, -12, 007
  Real,      // a number with a dot or an exponent letter: 1.5, -2.e+3, and also 1e, 1.
  String,    // a double quote up to the closing one, or up to the end of the text
  Punct,     // one of ( ) * + , - / : = [ ] { }
  Arrow,     // ->
  Ellipsis,  // ...
  Comment,   // "//" up to the end of the line
};

/// One token: its kind, its text (a view into the source) and the offset of
/// its first byte in the source.
struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view text;
  std::size_t offset = 0;

  /// True when the token is the punctuation `c`.
  bool is(char c) const { return kind == TokenKind::Punct && text[0] == c; }
  bool operator==(const Token&) const = default;
};

/// Cuts source text into tokens, one at a time, comments included. Bytes
/// that start no token (whitespace, ";", a lone ".", any byte beyond ASCII)
/// are passed over. Never fails.
class Lexer {
 public:
  /// `source` must outlive the lexer and its tokens.
  explicit Lexer(std::string_view source) : source_(source) {}
  /// The next token; once the text is used up, a token of kind End with an
  /// empty text at the end of the source.
  Token next();
  /// Goes on cutting at `offset`, which must be where a token ends.
  void skip_to(std::size_t offset) { offset_ = offset; }
  /// Bytes of the source already cut.
  std::size_t offset() const { return offset_; }
  std::string_view source() const { return source_; }

 private:
  std::string_view source_;
  std::size_t offset_ = 0;  // bytes already cut
};

/// Every token of `source` but the final End, comments included.
std::vector<Token> tokenize(std::string_view source);

/// Linear probing over a table kept at most half full, each slot holding a
/// value and its hash: what ListTable and HeadTable share. The hash is the
/// keyed one (core/text_hash.h); a probe compares the hashes before the
/// values, and growing moves the slots by their stored hashes. A slot whose
/// value equals V{} (an empty list, a null pointer) is free, so `make` never
/// returns one.
template <class V>
class ProbedTable {
 public:
  /// The stored value along the probe of `hash` that `same` accepts; when
  /// none does, `make()`, stored in the first free slot.
  template <class Same, class Make>
  V find_or_add(std::uint64_t hash, const Same& same, const Make& make) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.value == V{}) {
        slot = Slot{make(), hash};
        ++used_;
        return slot.value;
      }
      if (slot.hash == hash && same(slot.value)) return slot.value;
    }
  }

 private:
  struct Slot {
    V value{};
    std::uint64_t hash = 0;
  };
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.value == V{}) continue;
      std::size_t i = slot.hash & mask;
      while (!(slots_[i].value == V{})) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

/// The texts and lists of one kind that a parse has copied into a context,
/// found by their bytes: a text that recurs (a variable, a pattern, a
/// reduction) or a list that recurs (the outputs, output types or arguments
/// of a statement that functions of the same shape repeat) is stored once.
/// The elements of lists are compared byte for byte, so the texts in them
/// must have been kept first (`Parser::keep`): equal lists are then equal
/// bytes. T must have no padding.
///
/// An open-addressing table of the copies. Against std::unordered_set over
/// the same hash it reads sources 1.4x as fast (parse_source alone 17 ms
/// against 26 ms on the first 2 MB (whole functions) of `gen_workload.py
/// wide --functions 3000 --ops 60`, best of 5, three runs alternated:
/// `parse_bench FILE --runs 5`).
template <class T>
class ListTable {
 public:
  /// The copy of `items` in `ctx`, made at its first request.
  List<T> intern(Context& ctx, std::span<const T> items) {
    if (items.empty()) return {};
    const std::string_view bytes = bytes_of(items);
    return copies_.find_or_add(
        text_hash(bytes), [&](const List<T>& copy) { return same_text(bytes_of(copy), bytes); },
        [&] { return ctx.list(items); });
  }

 private:
  static std::string_view bytes_of(std::span<const T> items) {
    return std::string_view(reinterpret_cast<const char*>(items.data()), items.size_bytes());
  }

  ProbedTable<List<T>> copies_;
};

/// The heads that a parse has stored, found by their fields: statements that
/// recur (the same `map` of the same function, with the same comments) share
/// one head. The texts and lists in a head must have been kept first
/// (`Parser::keep`, `Parser::keep_list`), so that equal fields are equal
/// addresses: the hash and the comparison read the kind, the addresses and
/// the bits of the numbers. A literal's head is stored on its own: its value
/// is a tree, and literals seldom recur. It stores a head of 80 bytes per
/// distinct statement instead of one per statement: the parsed heap of
/// `gen_workload.py wide --functions 3000 --ops 60` falls from 159 to 95
/// bytes per op (2.78 to 1.66 times the source), for 4 ms more of
/// parse_source alone (52 ms against 48, best of 9, four runs alternated:
/// `parse_bench FILE --runs 9`).
class HeadTable {
 public:
  /// The head of `kind` and `comments` in `ctx`, stored at its first request.
  HeadRef intern(Context& ctx, const OpKind& kind, Comments comments);

 private:
  ProbedTable<const OpHead*> heads_;
};

/// The cursor over the tokens of one source text, and the context that
/// receives what the grammar builds. Tokens are cut on demand, one token
/// ahead of the grammar; `pos` counts the tokens passed so far, comments
/// included. Comment tokens are set aside as the cursor passes them; the
/// grammar decides where they go with `take_comments`.
class Parser {
 public:
  /// `source` must outlive the parser: tokens are views into it. Every list
  /// and type the grammar returns lives in `ctx`, and every text too unless
  /// `texts` says Viewed.
  Parser(std::string_view source, Context& ctx, SourceTexts texts = SourceTexts::Copied)
      : ctx(ctx), texts_(texts), lexer_(source) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Context& ctx;
  std::vector<Text> pending_comments;  // views into the source
  std::size_t pos = 0;

  /// Moves the comment tokens at `pos` into `pending_comments`, cutting the
  /// token after them.
  void skip_comments() {
    if (!ready_) read_ahead();
  }
  /// The next token, not consumed; a token of kind End at the end.
  const Token& peek_token() {
    skip_comments();
    return next_;
  }
  /// True when no token is left (after moving the comments in front of it).
  bool at_end() { return peek_token().kind == TokenKind::End; }
  /// True when the next token is the punctuation `c` (false at the end).
  bool peek_is(char c) { return peek_token().is(c); }
  /// True when the next token is exactly `text` (false at the end).
  bool peek_is(std::string_view text) {
    const Token& t = peek_token();
    return t.kind != TokenKind::End && t.text == text;
  }
  /// Consumes the next token; at the end of the tokens fails with
  /// "index out of bounds: the len is {} but the index is {}". The token
  /// returned (like the one of peek_token) is valid until the cursor moves.
  const Token& next_token() {
    if (peek_token().kind == TokenKind::End) fail_at_end();
    ready_ = false;
    ++pos;
    return next_;
  }
  /// Consumes the next token and fails with "Expected {}, got {}" unless it
  /// is `expected`.
  void expect_token(std::string_view expected) {
    const Token& t = next_token();
    if (t.text != expected) fail_expected(expected, t.text);
  }
  void expect_token(char expected) {
    const Token& t = next_token();
    if (!t.is(expected)) fail_expected(std::string_view(&expected, 1), t.text);
  }
  /// Hands over the collected comments, kept in the context (recurring
  /// comments are stored once), and leaves none pending.
  Comments take_comments();
  /// A tensor type written with the very bytes of the type read last is that
  /// type again: the same bytes give the same tokens, and these the same
  /// type. `remember_type` records the type just read, from the offset of its
  /// first token (`start`, read when `pos` was `start_pos`) up to its closing
  /// bracket, unless a comment stood inside. `repeated_type` passes over a repeat of
  /// it at the next token and returns the type, or null when the bytes there
  /// differ. Sources declare the same type statement after statement: this
  /// reads them 1.5x as fast (the figure is at parse_tensor_type).
  void remember_type(std::size_t start, std::size_t start_pos, std::size_t start_comments,
                     TypeRef type);
  TypeRef repeated_type();
  /// The text to hold for `text`, a view into the source: its copy in the
  /// context (a recurring text is copied once), or itself when texts are
  /// Viewed.
  Text keep(std::string_view text) {
    if (texts_ == SourceTexts::Viewed) return text;
    const List<char> kept = scratch.texts_kept.intern(ctx, {text.data(), text.size()});
    return Text(kept.data(), kept.size());
  }
  /// The text to hold for a text that seldom recurs: a copy in the context,
  /// or itself when texts are Viewed.
  Text copy(std::string_view text) { return texts_ == SourceTexts::Viewed ? text : ctx.text(text); }
  /// With texts Viewed, once the function read last is done with: forgets
  /// what the context holds, so that each function reuses the same room.
  void forget_function() {
    ctx.clear();
    last_type_ = LastType{};
  }
  /// The head to hold for `kind` and `comments`, whose texts and lists were
  /// kept: the one in the context that equals it (a recurring head is stored
  /// once), or a head of its own when texts are Viewed.
  HeadRef keep_head(const OpKind& kind, Comments comments) {
    if (texts_ == SourceTexts::Viewed) return ctx.head(kind, comments);
    return scratch.heads.intern(ctx, kind, comments);
  }
  /// The list to hold for `items` (of kept texts): the copy in `table` (a
  /// recurring list is copied once), or a copy of its own when texts are
  /// Viewed.
  template <class T>
  List<T> keep_list(ListTable<T>& table, std::span<const T> items) {
    if (texts_ == SourceTexts::Viewed) return ctx.list(items);
    return table.intern(ctx, items);
  }

  /// Working room of the grammar, kept from one statement to the next.
  struct Scratch {
    std::vector<Text> texts;
    std::vector<TypeRef> types;
    std::vector<Atom> atoms;
    std::vector<Param> params;
    ShapeBuilder shape;
    std::vector<LiteralValue> literal;  // items of the open literal lists, innermost last
    OrderedMap<Atom> named;             // name = value items; keys view the source
    std::vector<Axis> axes;
    std::vector<Op> ops;                // of the body being read
    std::vector<Text> comments;         // being taken
    ListTable<char> texts_kept;
    ListTable<Text> output_lists;
    ListTable<TypeRef> output_type_lists;
    ListTable<Atom> argument_lists;
    ListTable<Text> comment_lists;
    ListTable<Axis> axes_lists;
    HeadTable heads;
  };
  Scratch scratch;

 private:
  void read_ahead();
  /// From a comment token at `next_`, sets comments aside up to the next
  /// other token.
  void pass_comments();
  [[noreturn]] void fail_at_end() const;
  [[noreturn]] static void fail_expected(std::string_view expected, std::string_view got);

  struct LastType {
    std::string_view text;  // in the source
    std::size_t tokens = 0;
    TypeRef type;
  };
  LastType last_type_;
  SourceTexts texts_;
  Lexer lexer_;
  Token next_;          // the token at `pos`, when `ready_`
  bool ready_ = false;  // `next_` was cut (and the comments before it passed)
};

// One delimited argument list: positional atoms and name = value items.
struct ArgList {
  Args positional;
  OrderedMap<Atom> named;
};

// Literal lists nest at most this deep.
inline constexpr std::size_t kMaxLiteralDepth = 256;

TypeRef parse_tensor_type(Parser& p);
ArgList parse_arg_list(Parser& p, std::string_view open, std::string_view close);
// The atom of a token text; the text of a `Str` atom is `token` itself.
Atom parse_atom(std::string_view token);
// The atom of a token, the same as `parse_atom(token.text)`, found by kind.
Atom token_atom(const Token& token);
LiteralValue parse_literal_list(Parser& p);
LiteralValue parse_literal_scalar(Parser& p);
// One function; the comments pending before it go to the front of its own.
Function parse_function(Parser& p);
Op parse_op(Parser& p);

}  // namespace quarvel
