// The names a loop reads and makes: which argument it threads, which
// arguments and cache slots take the index of an iteration, and the names
// they take. Each rule is written here once; the planner, the inliner and
// cache lowering all call it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::flat {

/// Whether `name` ends in ".*": a loop argument that each iteration replaces
/// by the name with the iteration's index in place of the star, and a cache
/// slot that takes the index of the innermost loop around it.
inline bool is_starred(std::string_view name) { return name.ends_with(".*"); }

/// The name an iteration gives the starred `name`: its head (the name
/// without the star, so ending in a dot), then the iteration's index in
/// decimal ("kv.*" in iteration 3 is "kv.3"). Callers join the two parts where
/// they keep names.
struct Indexed {
  std::string_view head;
  std::string_view index;
  std::size_t size() const { return head.size() + index.size(); }
};
inline Indexed indexed(std::string_view starred, std::string_view index) {
  return {starred.substr(0, starred.size() - 1), index};
}
/// The same, written into `out`.
void assign_indexed(std::string& out, std::string_view starred, std::string_view index);

/// The argument a loop whose first output is `out` threads: the first of its
/// `n` arguments that is a name equal to `out`, or n when none is.
/// `name_at(i)` gives argument i as a name (after substitution), or nothing
/// for a number.
template <class NameAt>
std::size_t threaded_arg(std::size_t n, std::string_view out, NameAt&& name_at) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::string_view> name = name_at(i);
    if (name && *name == out) return i;
  }
  return n;
}

/// Whether an iteration replaces argument `p` of a loop that threads its
/// argument `threaded`: `name` (argument p as a name, or nothing for a number)
/// is starred and p is not the threaded argument.
inline bool takes_index(std::size_t p, std::size_t threaded,
                        const std::optional<std::string_view>& name) {
  return p != threaded && name && is_starred(*name);
}

}  // namespace quarvel::flat
