// Planning of a flattening: the sizes of flat bodies, the nesting bound and the
// cycle check, worked out from the module alone before any operation is built.
//
// The planner walks each reachable function once, in the order flattening
// would inline it, and fails exactly where flattening would: a missing
// function, a malformed call or loop, an argument count the callee cannot
// bind, a cycle, too deep a nesting or too big a flat body. Sizes saturate
// instead of wrapping. What it keeps per function is small: its flat sizes,
// the functions met first at each level below it, the ops of its body that
// hold cache ops, and what the name estimate (core/flatten_estimate.h) reads
// of its new names at sites above.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ast.h"
#include "core/flatten_estimate.h"
#include "core/flatten_rename.h"
#include "core/interrupt.h"

namespace quarvel::flat {

/// The size of a flat body: its operations, their outputs and arguments, and
/// how many of the operations are cache ops.
struct Sizes {
  std::uint64_t ops = 0;
  std::uint64_t operands = 0;
  std::uint64_t caches = 0;

  Sizes& operator+=(const Sizes& o) {
    ops = add_sat(ops, o.ops);
    operands = add_sat(operands, o.operands);
    caches = add_sat(caches, o.caches);
    return *this;
  }
  Sizes times(std::uint64_t n) const {
    return {mul_sat(ops, n), mul_sat(operands, n), mul_sat(caches, n)};
  }
};

// A step of a flattening (Steps, core/interrupt.h) is an op walked or
// emitted, an iteration unrolled, an argument bound, a name renamed, or a
// byte of a name read while working out its rule.

/// Fails unless `have` and `count` more bodies of size `each` stay within the
/// bounds on operations and on outputs and arguments.
void check_room(const Sizes& have, std::uint64_t count, const Sizes& each);
/// Fails unless `size` is within the bounds.
void check_within(const Sizes& size);
[[noreturn]] void fail_too_many_ops();
[[noreturn]] void fail_too_many_name_bytes();

/// Fails unless a site with `n` arguments can bind a callee with `m`
/// parameters: the arguments bind by position up to k (n - 1 when n < m, in
/// wrapping arithmetic, else n), which must not exceed m.
void check_arity(std::uint64_t n, std::uint64_t m);

/// The functions met first, in body order, 1, 2, ... levels below a function.
using Depths = std::vector<Text>;

class Planner {
 public:
  /// An op of a body that holds cache ops of the flat body: a cache op, or a
  /// call or loop whose callee's flat body holds some.
  struct CacheStep {
    const Op* op;
    const Function* callee;  // none for a cache op
    Sizes before;            // of the flat body before this op
  };
  struct Plan {
    Sizes size;
    Depths below;
    std::vector<CacheStep> cache_steps;
    // Whether a cache op of the flat body reached through calls only has a
    // slot ending in ".*", which takes the index of a loop around this body.
    bool starred = false;
    // The new names of its flat body, as sites above read them.
    NameTally names;
  };
  using Uses = std::unordered_map<const Function*, std::uint64_t>;

  /// `symbols` are the names inlining never rewrites (module_symbols).
  Planner(const OrderedMap<Function>& functions, const Symbols& symbols);

  /// The function named `name`; fails with "no entry found for key".
  const Function& lookup(std::string_view name) const;

  /// Plans `fn` flattened as the entry, under the name `name`.
  const Plan& plan_entry(const Function& fn, Text name);
  /// Plans `fn` inlined below the functions being planned now (none outside
  /// plan_entry): a cache slot's init or extend function, or inline_call's.
  const Plan& plan_callee(const Function& fn, Text name);

  /// How often each function's flat body is inlined: once per call site and
  /// per loop site (however many iterations) of the bodies planned, and once
  /// per use noted with add_use. A body is not needed after its last use.
  const Uses& uses() const { return uses_; }
  /// At least how many bytes of new names inlining makes for the entry
  /// planned last, its callees' flat bodies included (core/flatten_estimate.h).
  std::uint64_t name_bytes() const { return entry_name_bytes_; }
  void add_use(const Function& fn) { ++uses_[&fn]; }
  /// Marks `fn`'s flat body as used until the end.
  void keep(const Function& fn) { uses_[&fn] = kSaturated; }

  /// What each_cache shows of the cache ops of the entry's flat body.
  class CacheVisitor {
   public:
    /// `op` is the cache op as written, `var` its slot after unrolling (valid
    /// during the call), `before` the size of the flat body before it.
    virtual void visit(const Op& op, const Cache& cache, std::string_view var,
                       const Sizes& before) = 0;
    /// Whether what a slot does depends on its name.
    virtual bool by_name() const = 0;
    /// What the visitor has added up; `repeat` adds what was added since
    /// `since` `times` more times.
    virtual std::pair<Sizes, Sizes> progress() const = 0;
    virtual void repeat(const std::pair<Sizes, Sizes>& since, std::uint64_t times) = 0;

   protected:
    ~CacheVisitor() = default;
  };
  /// Shows every cache op of the flat body of the entry planned last, in
  /// order, without building it. The iterations of a loop whose slots do the
  /// same in every iteration (none takes the loop's index, or names do not
  /// matter) are shown once and then repeated.
  void each_cache(CacheVisitor& visitor);

 private:
  struct Active {
    Text name;
    const Function* fn;
  };

  // A loop's output names its last iteration's output in later arguments.
  using Substitution = OrderedMap<std::string>;
  // The arguments of a site, as the name estimate reads them.
  struct SiteArgs {
    std::vector<NameEstimate::ArgName> names;  // after substitution
    std::vector<std::uint8_t> left;            // a name a loop left behind
  };

  void walk(const Function& fn, Plan& plan, bool note);
  static const std::string* left_for(const Substitution& subst, Text name);
  void site_args(const Op& op, const Substitution& subst, SiteArgs& args) const;
  void loop_op(const Op& op, Plan& plan, NameEstimate& names, Substitution& subst, bool note);
  void site(const Op& op, Text target, std::uint64_t count, Plan& plan, NameEstimate& names,
            const Substitution& subst, bool note);
  void plain_op(const Op& op, Plan& plan, NameEstimate& names, const Substitution& subst);
  void visit_steps(const std::vector<CacheStep>& steps, const Sizes& base,
                   const std::uint64_t* index, CacheVisitor& visitor);
  void tick(std::uint64_t n = 1) { steps_.add(n); }

  const OrderedMap<Function>& functions_;
  const SymbolHeads symbols_;
  std::uint64_t name_bytes_ = 0;        // made by the bodies planned so far
  std::uint64_t entry_name_bytes_ = 0;  // by the entry planned last
  std::unordered_map<const Function*, Plan> plans_;
  Plan entry_;
  Uses uses_;
  std::vector<Active> active_;  // the chain of functions being planned
  Steps steps_;
  std::string slot_;  // each_cache's scratch for slot names
  SiteArgs args_;     // walk's scratch for a site's arguments
};

}  // namespace quarvel::flat
