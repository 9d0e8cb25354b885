// The bytes of new names a flattening surely makes, worked out from the module
// alone before any name exists: a lower bound, exact wherever the rules of
// core/flatten_rename and core/flatten_names tell from the module what each
// name becomes.
//
// A callee's own names are renamed at each site by the binding rules, which
// give their bytes exactly, with the names of unrolled iterations, of starred
// arguments and of starred cache slots. The names its flat body takes from
// the bodies below are counted where it is sure what they become:
//  - locals whose head (the part before the first dot) no parameter, return
//    or symbol shares are locals again at every site above;
//  - a name that starts with a name A of the body followed by a dot (a local
//    "A.t" of a call whose output is A, or "A.k" made when A was bound to a
//    wildcard parameter or a record below) is renamed as A is, A's rule
//    extended by the rest of the name, wherever no parameter, return or
//    symbol starts with A and a dot; so is a name equal to A that a wildcard
//    parameter made. This is what counts the names made when an argument is
//    bound through several parameters, one level after another;
//  - an argument or output of a site that the callee's body takes whole is a
//    name of the body as its own names are.
// What else is made (names from below renamed otherwise, what cache slots
// lower to) is not counted here: it is counted as it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ast.h"
#include "core/flatten_rename.h"

namespace quarvel::flat {

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > kSaturated - b ? kSaturated : a + b;
}
inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

/// What the symbols say about the names they may claim, worked out once.
class SymbolHeads {
 public:
  explicit SymbolHeads(const Symbols& symbols);

  /// Whether a symbol with a dot has the head `head`.
  bool head(std::string_view head) const { return heads_.contains(head); }
  /// Whether a symbol's head is "<stem>_<digits>".
  bool stem(std::string_view stem) const { return stems_.contains(stem); }
  /// Whether a symbol with a dot has a head "loop<digits>".
  bool loop_head() const { return loop_head_; }
  /// Whether a symbol starts with `name` and a dot.
  bool prefix(std::string_view name) const;

  const Symbols& symbols() const { return symbols_; }

 private:
  const Symbols& symbols_;
  TextViewSet heads_, stems_;
  std::vector<std::string_view> dotted_;  // the symbols with a dot, sorted
  bool loop_head_ = false;
  mutable std::string scratch_;
};

/// The new names of a function's flat body, as its sites above read them.
struct NameTally {
  std::uint64_t made = 0;         // bytes made by the sites of this body, and its loops
  std::uint64_t locals = 0;       // names from below that are surely locals
  std::uint64_t local_bytes = 0;  // their bytes
  std::uint64_t slots = 0;        // cache ops whose slot ends in ".*"
  std::uint64_t slot_bytes = 0;   // their slots' bytes, less one each

  /// Names from below renamed as a name A is (see the file comment): `names`
  /// of them, each A followed by a dot and more (`dotted`) or A itself, and
  /// the bytes after A, in all. A is the rules' name `id`.
  struct Derived {
    std::uint32_t id;
    std::uint64_t length;  // of A
    bool dotted;
    std::uint64_t names;
    std::uint64_t suffix_bytes;
  };
  std::vector<Derived> derived;
  /// The lengths of the function's own names, the rules' names 0, 1, ...; the
  /// As of `derived` follow them.
  std::vector<std::size_t> own_sizes;
  /// The rules that rename those names at a site (resolved per site).
  RenameRules rules;
};

/// Works out the NameTally of one function, its ops in body order.
class NameEstimate {
 public:
  /// An argument of a site: its name after substitution, or nothing for a
  /// number.
  using ArgName = std::optional<std::string_view>;

  /// `note`: `fn` is a callee, whose names sites above read; for the entry
  /// only the bytes made are counted.
  NameEstimate(const SymbolHeads& symbols, const Function& fn, bool note);

  /// A name a plain op holds: an output as written, or an argument after
  /// substitution (`left`: a name a loop left behind, whose text goes away).
  void own(std::string_view name, bool left);
  /// A loop left a name of `bytes` bytes behind it.
  void left_behind(std::size_t bytes);
  /// A cache op whose slot is `var`.
  void slot(std::string_view var);
  /// What inlining the flat body `body` `count` times at the call or loop op
  /// `op` makes, with the op's arguments `args`; `left[i]`: argument i is a
  /// name a loop left behind.
  void site(const Op& op, std::span<const ArgName> args, std::span<const std::uint8_t> left,
            NameTally& body, std::uint64_t count, bool loop);

  /// The tally, complete once the body has been walked.
  NameTally finish(List<Param> params, List<Param> returns);

 private:
  class SiteCount;
  // Notes `names` new names starting with `head` (`dotted`: and a dot), with
  // `suffix_bytes` bytes after it in all.
  void derive(std::string_view head, bool left, bool dotted, std::uint64_t names,
              std::uint64_t suffix_bytes);
  // Whether the signature or a symbol may claim a name with the head `head`.
  bool claimed(std::string_view head) const { return heads_.contains(head) || symbols_.head(head); }

  const SymbolHeads& symbols_;
  const bool note_;
  NameTally tally_;
  TextViewSet heads_, stems_;  // of the signature's names, and their stems
  bool loop_heads_claimed_ = false;

  // The names the function's own ops hold, each once.
  TextViewSet own_;
  std::vector<std::string_view> own_order_;
  std::deque<std::string> left_;  // texts of names loops left behind
  // The As of derived names, by A and dottedness.
  TextViewMap<std::size_t> derived_[2];
  std::vector<std::string_view> derived_heads_;

  // Scratch of the site being counted.
  std::vector<std::uint8_t> strs_;  // by argument: a name (1) or a number (0)
  std::vector<std::uint8_t> used_;  // by argument: what names of the body do with it
  std::vector<std::uint8_t> held_;  // by output: some name of the body is bound to it
};

}  // namespace quarvel::flat
