// The checker: scopes, dtypes and shapes of every operation, and the
// constraints a module places on its configuration.
//
// `check_module` walks every function in map order. Type problems become
// messages of the report and checking goes on; only a malformed operation (no
// outputs, or no output types) ends the call. The types in the report's
// weights are those of the module, kept alive by the report's context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/ast.h"
#include "core/error.h"

namespace quarvel {

/// The largest check report, in bytes of its JSON form. A module whose report
/// would pass it is refused with "check report exceeds 1073741824 bytes" once
/// the report passes it: `check_module` counts the bytes its messages take in
/// the written report as it makes them, `write_check_report_json` (core/
/// json_write.h) counts what it writes. A real report is kilobytes.
inline constexpr std::uint64_t kMaxCheckReportBytes = 1073741824;

/// "check report exceeds {max_bytes} bytes"
[[noreturn]] inline void fail_check_report_size(
    std::uint64_t max_bytes, std::source_location where = std::source_location::current()) {
  fail("check report exceeds " + std::to_string(max_bytes) + " bytes", where);
}

/// `max_report_bytes` is the bound above; tests pass a smaller one.
CheckReport check_module(const Module& module,
                         std::uint64_t max_report_bytes = kMaxCheckReportBytes);

// The checker's type of a value: a dtype and a shape, both handles into the
// module being checked (an inferred type may take its dtype from one type and
// its shape from another), so the module must outlive it.
struct TyRef {
  Text dtype;
  Shape shape;

  TyRef(const TensorType& t) : dtype(t.dtype), shape(t.shape) {}  // NOLINT: implicit on purpose
  TyRef(Text d, Shape s) : dtype(d), shape(s) {}
};

// Nothing when the two types agree, otherwise the reason ("dtype: f32 vs
// i32", "rank: 1 vs 2", "dim 0: Concrete(2) vs Concrete(4)"). A leading
// "..." dimension lets a shape match the trailing dimensions of the other.
std::optional<std::string> compare_types(TyRef a, TyRef b);

// Integers match equal integers; a name matches any integer; two names match
// when either is "..." or holds no ".", otherwise only when equal.
bool dims_compatible(const Dim& x, const Dim& y);

// Ty { dtype: "f32", shape: [Concrete(4)] }
std::string debug_ty(TyRef ty);

// Names borrowed from the module being checked.
using WildcardSet = TextViewSet;

// Whether the text of `name` before its first "." is in `wildcards`.
bool has_wildcard_root(std::string_view name, const WildcardSet& wildcards);

}  // namespace quarvel
