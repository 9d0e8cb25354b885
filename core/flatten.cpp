#include "core/flatten.h"

#include <cassert>
#include <cstdint>
#include <utility>

#include "core/error.h"
#include "core/flatten_cache.h"
#include "core/flatten_detail.h"
#include "core/flatten_inline.h"
#include "core/flatten_plan.h"

namespace quarvel {

Module flatten_module(const Module& module, std::string_view entry, const CacheKeys& cache_keys) {
  return flatten_module(module, entry, cache_keys, kMaxFlatNameBytes);
}

namespace {

// The ops of a flat body kept in `ops`, reserved at the size planned, their
// own lists in the context of the result.
class KeptOps final : public FlatOpSink {
 public:
  KeptOps(Context& ctx, std::vector<Op>& ops, std::uint64_t planned) : ctx_(ctx), ops_(ops) {
    ops_.reserve(static_cast<std::size_t>(planned));
  }
  Text* outputs(std::size_t n) override { return ctx_.allocate<Text>(n); }
  Atom* args(std::size_t n) override { return ctx_.allocate<Atom>(n); }
  void add(const Op& op) override { ops_.push_back(op); }

 private:
  Context& ctx_;
  std::vector<Op>& ops_;
};

// Planning first: every failure and every bound is decided there, from the
// module alone, and a module that surely makes more than `max_name_bytes`
// bytes of new names is refused there too. Then the flat body goes, op by op,
// to the sink that `emit` makes for the planned number of ops, each cache op
// lowered where it stands. Returns the flat function without its ops; with
// `name_bytes`, notes the bytes of new names planned and made.
template <class Emit>
Function flatten_entry(const Module& module, std::string_view entry, const CacheKeys& cache_keys,
                       std::uint64_t max_name_bytes, Emit&& emit,
                       FlatNameBytes* name_bytes = nullptr) {
  const flat::Symbols symbols = flat::module_symbols(module);
  flat::Planner planner(module.functions, symbols);
  const Function& fn = planner.lookup(entry);
  const flat::Sizes flat_size = planner.plan_entry(fn, entry).size;
  flat::CacheLowering lowering(module.functions, cache_keys);
  const flat::Sizes size = lowering.plan(planner, flat_size);
  if (planner.name_bytes() > max_name_bytes) flat::fail_too_many_name_bytes();

  Context& ctx = module.ctx();
  std::uint64_t made = 0;
  emit(size.ops, [&](FlatOpSink& ops) {
    made = flat::emit_flat({module.functions, symbols, planner.uses(), ctx, max_name_bytes}, fn,
                           ops, &lowering);
  });
  assert(made >= planner.name_bytes());  // the plan is a lower bound
  if (name_bytes != nullptr) *name_bytes = {planner.name_bytes(), made};
  return Function{fn.name, fn.comments, lowering.params(ctx, fn.params),
                  lowering.returns(ctx, fn.returns), {}};
}

}  // namespace

Module flatten_module(const Module& module, std::string_view entry, const CacheKeys& cache_keys,
                      std::uint64_t max_name_bytes, FlatNameBytes* name_bytes) {
  std::vector<Op> ops;
  Function flat = flatten_entry(
      module, entry, cache_keys, max_name_bytes,
      [&](std::uint64_t planned, auto&& run) {
        KeptOps kept(module.ctx(), ops, planned);
        run(kept);
        assert(ops.size() == planned);  // the list never grew
      },
      name_bytes);
  flat.ops = std::move(ops);
  Module result(module.context);
  result.header_comments = module.header_comments;
  result.functions.insert(module.ctx().text(entry), std::move(flat));
  return result;
}

Function flatten_each(const Module& module, std::string_view entry, const CacheKeys& cache_keys,
                      FlatOpSink& ops) {
  return flatten_entry(module, entry, cache_keys, kMaxFlatNameBytes,
                       [&](std::uint64_t, auto&& run) { run(ops); });
}

}  // namespace quarvel
