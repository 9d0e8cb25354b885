#include "core/ast.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

#include "core/numtext.h"

namespace quarvel {

namespace {
template <std::size_t... I>
OpKind empty_kind_at(std::size_t tag, std::index_sequence<I...>) {
  OpKind kind;
  ((tag == I ? (kind.emplace<I>(), 0) : 0), ...);
  return kind;
}
}  // namespace

OpKind empty_kind(OpTag tag) {
  return empty_kind_at(static_cast<std::size_t>(tag), std::make_index_sequence<kKindCount>{});
}

// ---- context ------------------------------------------------------------------

namespace {
// Chunks start small (most modules are small) and double up to this size;
// larger requests get a chunk of their own.
constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kLargestChunk = std::size_t{1} << 20;

// One keyed hash over the dtype's hash and two words per dimension: 0 and
// its value, or 1 and its name's hash. The number of words tells the rank.
std::size_t hash_type(std::string_view dtype, std::span<const Dim> shape) {
  WordsHasher h;
  h.add(text_hash(dtype));
  for (const Dim& d : shape) {
    if (d.is_concrete()) {
      h.add(0);
      h.add(static_cast<std::uint64_t>(d.value()));
    } else {
      h.add(1);
      h.add(text_hash(d.name()));
    }
  }
  return h.finish();
}
bool same_type(std::string_view dtype, std::span<const Dim> shape, const TensorType& ty) {
  if (dtype != ty.dtype || shape.size() != ty.shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (!(shape[i] == ty.shape[i])) return false;
  return true;
}
}  // namespace

Context::~Context() {
  for (char* chunk : chunks_) ::operator delete(chunk);
}

void* Context::new_chunk(std::size_t bytes, std::size_t align) {
  const std::size_t need = bytes + align;
  if (need > kLargestChunk / 2) {
    // A large list: a chunk of its own, so that the current one stays in use.
    char* chunk = static_cast<char*>(::operator new(need));
    chunks_.push_back(chunk);
    reserved_ += need;
    auto p = reinterpret_cast<std::uintptr_t>(chunk);
    p = (p + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    return reinterpret_cast<void*>(p);
  }
  chunk_size_ = chunk_size_ == 0 ? kFirstChunk : std::min(chunk_size_ * 2, kLargestChunk);
  while (chunk_size_ < need) chunk_size_ *= 2;
  char* chunk = static_cast<char*>(::operator new(chunk_size_));
  chunks_.push_back(chunk);
  reserved_ += chunk_size_;
  next_ = chunk;
  end_ = chunk + chunk_size_;
  return allocate_bytes(bytes, align);
}

void Context::clear() {
  types_.clear();
  char* const current = end_ == nullptr ? nullptr : end_ - chunk_size_;
  for (char* chunk : chunks_)
    if (chunk != current) ::operator delete(chunk);
  chunks_.clear();
  reserved_ = 0;
  if (current != nullptr) {
    chunks_.push_back(current);
    reserved_ = chunk_size_;
  }
  next_ = current;
}

Text Context::text(std::string_view text) {
  if (text.empty()) return {};
  char* data = allocate<char>(text.size());
  std::memcpy(data, text.data(), text.size());
  return Text(data, text.size());
}

Axes Context::axes(const AxesBuilder& builder) {
  if (builder.empty()) return {};
  Axis* data = allocate<Axis>(builder.size());
  std::size_t i = 0;
  for (const auto& [name, size] : builder) data[i++] = Axis{text(name), size};
  return Axes(data, builder.size());
}

std::size_t Context::TypeHash::operator()(const TensorType* ty) const noexcept {
  return hash_type(ty->dtype, ty->shape.span());
}
std::size_t Context::TypeHash::operator()(const TypeKey& key) const noexcept {
  return hash_type(key.dtype, key.shape);
}
bool Context::TypeEq::operator()(const TypeKey& a, const TensorType* b) const noexcept {
  return same_type(a.dtype, a.shape, *b);
}

TypeRef Context::type(std::string_view dtype, std::span<const Dim> shape) {
  const TypeKey key{dtype, shape};
  if (auto it = types_.find(key); it != types_.end()) return TypeRef(*it);
  Dim* dims = shape.empty() ? nullptr : allocate<Dim>(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i)
    dims[i] = shape[i].is_concrete() ? shape[i] : Dim::named(text(shape[i].name()));
  auto* ty = allocate<TensorType>(1);
  ::new (static_cast<void*>(ty)) TensorType{text(dtype), Shape(dims, shape.size())};
  types_.insert(ty);
  return TypeRef(ty);
}

namespace {

std::uint64_t bits_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// The words that spell a literal value, in order: an integer as 0 and its
// value, a float as 1 and its bits, a list as 2 and its length, then its
// items. Lists nest to any depth, so the walk keeps its own stack.
std::vector<std::uint64_t> literal_words(const LiteralValue& root) {
  std::vector<std::uint64_t> words;
  std::vector<const LiteralValue*> pending{&root};  // the next item last
  while (!pending.empty()) {
    const LiteralValue& value = *pending.back();
    pending.pop_back();
    if (value.is_int()) {
      words.insert(words.end(), {0, static_cast<std::uint64_t>(value.as_int())});
    } else if (value.is_float()) {
      words.insert(words.end(), {1, bits_of(value.as_float())});
    } else {
      const List<LiteralValue>& items = value.as_list();
      words.insert(words.end(), {2, items.size()});
      for (std::size_t i = items.size(); i > 0; --i) pending.push_back(&items[i - 1]);
    }
  }
  return words;
}


}  // namespace

bool OpHead::operator==(const OpHead& other) const {
  if (kind.index() != other.kind.index() || !(comments == other.comments)) return false;
  if (const auto* x = std::get_if<Random>(&kind)) {
    const Random& y = std::get<Random>(other.kind);
    return bits_of(x->lower) == bits_of(y.lower) && bits_of(x->upper) == bits_of(y.upper);
  }
  if (const auto* x = std::get_if<Literal>(&kind))
    return literal_words(x->value) == literal_words(std::get<Literal>(other.kind).value);
  return kind == other.kind;  // no doubles in the other kinds
}

HeadRef Context::head(const OpKind& kind, Comments comments) {
  auto* head = allocate<OpHead>(1);
  ::new (static_cast<void*>(head)) OpHead{kind, comments};
  return HeadRef(head);
}

std::size_t Context::bytes_reserved() const {
  return reserved_ + types_.bucket_count() * sizeof(void*) +
         types_.size() * (sizeof(void*) * 2 + sizeof(std::size_t));
}

Module::Module() : context(std::make_shared<Context>()) {}

namespace {

// Printable: every character except separators other than the plain space,
// control, format, surrogate, private-use and unassigned characters.
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  const std::int32_t mask = U_GET_GC_MASK(c);
  constexpr std::int32_t hidden = U_GC_ZS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_CC_MASK |
                                  U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK;
  return (mask & hidden) == 0;
}

void append_unicode_escape(std::string& out, std::uint32_t c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u{";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = hex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7F) {  // printable ASCII
      if (b == '"' || b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {  // not UTF-8: cannot come from a Python string
      append_unicode_escape(out, 0xFFFD);
    } else if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      append_unicode_escape(out, static_cast<std::uint32_t>(c));
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  out += '"';
}

std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

namespace {

void append_debug_dim(std::string& out, const Dim& dim) {
  if (dim.is_concrete()) {
    out += "Concrete(";
    append_int(out, dim.value());
  } else {
    out += "Named(";
    append_quoted(out, dim.name());
  }
  out += ')';
}

void append_debug_shape(std::string& out, std::span<const Dim> shape) {
  out += '[';
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    append_debug_dim(out, shape[i]);
  }
  out += ']';
}

}  // namespace

std::string debug_dim(const Dim& dim) {
  std::string out;
  append_debug_dim(out, dim);
  return out;
}

std::string debug_shape(std::span<const Dim> shape) {
  std::string out;
  append_debug_shape(out, shape);
  return out;
}

std::string debug_type_record(std::string_view record, std::string_view dtype,
                              std::span<const Dim> shape) {
  std::string out(record);
  out += " { dtype: ";
  append_quoted(out, dtype);
  out += ", shape: ";
  append_debug_shape(out, shape);
  out += " }";
  return out;
}

std::string debug_tensor_type(const TensorType& ty) {
  return debug_type_record("TensorType", ty.dtype, ty.shape.span());
}

}  // namespace quarvel
