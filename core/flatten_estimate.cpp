#include "core/flatten_estimate.h"

#include <algorithm>
#include <utility>

#include "core/flatten_names.h"

namespace quarvel::flat {

namespace {

// The part of `name` before its first dot: a parameter, return or symbol can
// claim a name only if it has the same head (a wildcard parameter claims the
// names it is followed by a dot in).
std::string_view head_of(std::string_view name) { return name.substr(0, name.find('.')); }

// Whether `head` is the head of the names an unrolled iteration gives a
// callee's locals: "loop" and digits.
bool is_loop_head(std::string_view head) {
  return head.size() > 4 && head.starts_with("loop") &&
         std::all_of(head.begin() + 4, head.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stem of a head "<stem>_<digits>", as an unrolled loop names the output
// of an iteration; empty for any other head.
std::string_view stem_of(std::string_view head) {
  const std::size_t cut = head.find_last_of('_');
  if (cut == std::string_view::npos || cut + 1 == head.size()) return {};
  for (std::size_t i = cut + 1; i < head.size(); ++i)
    if (head[i] < '0' || head[i] > '9') return {};
  return head.substr(0, cut);
}

// The decimal digits of the numbers 0 to n - 1, in all.
std::uint64_t digits_below(std::uint64_t n) {
  std::uint64_t total = 0;
  std::uint64_t low = 0;
  std::uint64_t high = 10;
  for (std::uint64_t width = 1; low < n; ++width) {
    total = add_sat(total, mul_sat(std::min(n, high) - low, width));
    if (high > kSaturated / 10) break;  // n is below 10^20
    low = high;
    high *= 10;
  }
  return total;
}

// Whether a name of `sorted` (in ascending order) starts with `name` and a
// dot. A binary search: no name is split at every dot.
bool dotted_prefix(const std::vector<std::string_view>& sorted, std::string_view name,
                   std::string& scratch) {
  scratch.assign(name).push_back('.');
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), std::string_view(scratch));
  return it != sorted.end() && it->starts_with(scratch);
}

}  // namespace

SymbolHeads::SymbolHeads(const Symbols& symbols) : symbols_(symbols) {
  for (std::string_view s : symbols) {
    if (const std::string_view stem = stem_of(head_of(s)); stem.data() != nullptr)
      stems_.insert(stem);
    if (s.find('.') == std::string_view::npos) continue;
    heads_.insert(head_of(s));
    dotted_.push_back(s);
    if (is_loop_head(head_of(s))) loop_head_ = true;
  }
  std::sort(dotted_.begin(), dotted_.end());
}

bool SymbolHeads::prefix(std::string_view name) const {
  return dotted_prefix(dotted_, name, scratch_);
}

NameEstimate::NameEstimate(const SymbolHeads& symbols, const Function& fn, bool note)
    : symbols_(symbols), note_(note) {
  if (!note) return;
  for (const Param& p : fn.params) heads_.insert(head_of(p.name));
  for (const Param& p : fn.returns) heads_.insert(head_of(p.name));
  for (std::string_view head : heads_)
    if (const std::string_view stem = stem_of(head); stem.data() != nullptr) stems_.insert(stem);
  loop_heads_claimed_ =
      symbols.loop_head() || std::any_of(heads_.begin(), heads_.end(), is_loop_head);
}

void NameEstimate::own(std::string_view name, bool left) {
  if (!note_ || own_.contains(name)) return;
  if (left) name = left_.emplace_back(name);
  own_.insert(name);
  own_order_.push_back(name);
}

void NameEstimate::left_behind(std::size_t bytes) { tally_.made = add_sat(tally_.made, bytes); }

void NameEstimate::slot(std::string_view var) {
  if (!is_starred(var)) return;
  tally_.slots = add_sat(tally_.slots, 1);
  tally_.slot_bytes = add_sat(tally_.slot_bytes, indexed(var, {}).size());
}

void NameEstimate::derive(std::string_view head, bool left, bool dotted, std::uint64_t names,
                          std::uint64_t suffix_bytes) {
  if (!note_ || names == 0) return;
  TextViewMap<std::size_t>& index = derived_[dotted ? 1 : 0];
  auto it = index.find(head);
  if (it == index.end()) {
    if (left) head = left_.emplace_back(head);
    it = index.emplace(head, tally_.derived.size()).first;
    tally_.derived.push_back({0, head.size(), dotted, 0, 0});
    derived_heads_.push_back(head);
  }
  NameTally::Derived& d = tally_.derived[it->second];
  d.names = add_sat(d.names, names);
  d.suffix_bytes = add_sat(d.suffix_bytes, suffix_bytes);
}

// What one site makes: the callee's names renamed group by group (a group is
// `names` names renamed alike), each with the site's prefix (the op's first
// output and a dot, or "loop<i>." in iteration i) when it is a local, and in
// iteration i of a loop, its output "<out>_<i + 1>", the starred arguments
// that rules read, with i in place of the star, and the starred cache slots
// likewise.
class NameEstimate::SiteCount {
 public:
  SiteCount(NameEstimate& estimate, const Op& op, std::span<const ArgName> args,
            std::span<const std::uint8_t> left, const NameTally& body, std::uint64_t count,
            bool loop)
      : estimate_(estimate), args_(args), left_(left), body_(body), count_(count), loop_(loop),
        outputs_(op.outputs), out_(op.outputs[0]),
        threaded_(loop ? threaded_arg(args.size(), out_, [&](std::size_t p) { return args[p]; })
                       : args.size()),
        prefixes_(loop ? add_sat(mul_sat(count, 5), digits_below(count)) : out_.size() + 1),
        locals_(body.locals),
        local_bytes_(add_sat(mul_sat(body.locals, prefixes_), mul_sat(count, body.local_bytes))) {
    estimate_.used_.assign(args.size(), 0);
    estimate_.held_.assign(op.outputs.size(), 0);
  }

  // `names` names of the body, each a name A of `length` bytes followed by
  // `suffix_bytes` bytes in all (`dotted`: a dot and more), A renamed by
  // `rule`. A dotted name is renamed as A only where A is a local or bound to
  // a wildcard parameter; otherwise it is not counted.
  void group(const Rule& rule, std::uint64_t length, bool dotted, std::uint64_t names,
             std::uint64_t suffix_bytes) {
    switch (rule.kind) {
      case RuleKind::Output:
        if (!dotted) estimate_.held_[rule.index] = 1;
        break;
      case RuleKind::Arg:
        if (!dotted) estimate_.used_[rule.index] = kRead | kTaken;
        break;
      case RuleKind::Symbol:
        break;
      case RuleKind::Local:
        locals_ = add_sat(locals_, names);
        local_bytes_ = add_sat(local_bytes_, add_sat(mul_sat(names, prefixes_),
                                                     mul_sat(count_, add_sat(mul_sat(names, length),
                                                                             suffix_bytes))));
        break;
      case RuleKind::Record:
        if (!dotted) bound(rule.index, names, 0, mul_sat(names, length + 1), true);
        break;
      case RuleKind::Wild:
        bound(rule.index, names, length - rule.cut,
              add_sat(mul_sat(names, length - rule.cut), suffix_bytes), dotted);
        break;
    }
  }

  // Ends the count: the bytes made, and what the body of the site keeps.
  void finish() {
    NameTally& tally = estimate_.tally_;
    std::uint64_t made = add_sat(made_, local_bytes_);
    if (loop_) {
      // The starred names themselves, made once per iteration.
      for (std::size_t p = 0; p < args_.size(); ++p)
        if (estimate_.used_[p] && starred(p)) made = add_sat(made, arg_bytes(p));
      made = add_sat(made, add_sat(mul_sat(count_, body_.slot_bytes),
                                   mul_sat(body_.slots, digits_below(count_))));
      const std::uint64_t outputs =
          add_sat(mul_sat(count_, out_.size() + 1), digits_below(count_ + 1) - 1);
      made = add_sat(made, outputs);
      const bool out_claimed = out_.find('.') == std::string_view::npos
                                   ? estimate_.stems_.contains(out_) || estimate_.symbols_.stem(out_)
                                   : estimate_.claimed(head_of(out_));
      if (estimate_.note_ && estimate_.held_[0] && !out_claimed) {
        tally.locals = add_sat(tally.locals, count_);
        tally.local_bytes = add_sat(tally.local_bytes, outputs);
      }
    } else {
      tally.slots = add_sat(tally.slots, body_.slots);
      tally.slot_bytes = add_sat(tally.slot_bytes, body_.slot_bytes);
    }
    tally.made = add_sat(tally.made, made);
    if (!estimate_.note_) return;
    // The site's own names that the flat body now holds as they are: the
    // arguments taken whole (but for starred ones, replaced in every
    // iteration), and a call's outputs bound to returns.
    for (std::size_t p = 0; p < args_.size(); ++p)
      if ((estimate_.used_[p] & kTaken) && !starred(p)) estimate_.own(*args_[p], left_[p]);
    if (!loop_)
      for (std::size_t i = 0; i < outputs_.size(); ++i)
        if (estimate_.held_[i]) estimate_.own(outputs_[i], false);
    if (!(loop_ ? estimate_.loop_heads_claimed_ : estimate_.claimed(head_of(out_)))) {
      tally.locals = add_sat(tally.locals, mul_sat(locals_, count_));
      tally.local_bytes = add_sat(tally.local_bytes, local_bytes_);
    } else if (!loop_ && local_bytes_ != kSaturated) {
      // Each local is the output, a dot and more.
      estimate_.derive(out_, false, true, locals_, local_bytes_ - mul_sat(locals_, out_.size()));
    }
  }

 private:
  // Whether an iteration gives argument `p` the index of the iteration.
  bool starred(std::size_t p) const { return loop_ && takes_index(p, threaded_, args_[p]); }

  // The bytes of argument `p` as a name, summed over the iterations.
  std::uint64_t arg_bytes(std::size_t p) const {
    const std::uint64_t length = args_[p]->size();
    if (p == threaded_)  // the output of the iteration before
      return add_sat(length, add_sat(mul_sat(count_ - 1, length + 1), digits_below(count_) - 1));
    if (starred(p)) return add_sat(mul_sat(count_, length - 1), digits_below(count_));
    return mul_sat(count_, length);
  }

  // `names` names renamed to argument `p`, then `rest` bytes of their own
  // and `suffix_bytes` in all after it, per iteration.
  void bound(std::size_t p, std::uint64_t names, std::uint64_t rest, std::uint64_t suffix_bytes,
             bool dotted) {
    estimate_.used_[p] |= kRead;
    made_ = add_sat(made_, add_sat(mul_sat(names, arg_bytes(p)), mul_sat(count_, suffix_bytes)));
    // The same names in every iteration start with the argument.
    if (p != threaded_ && !starred(p))
      estimate_.derive(*args_[p], left_[p], dotted || rest > 0, mul_sat(names, count_),
                       mul_sat(count_, suffix_bytes));
  }

  // What a site's rules do with an argument: read it (as a whole name or
  // followed by more), and take it whole.
  static constexpr std::uint8_t kRead = 1, kTaken = 2;

  NameEstimate& estimate_;
  std::span<const ArgName> args_;
  std::span<const std::uint8_t> left_;
  const NameTally& body_;
  const std::uint64_t count_;
  const bool loop_;
  const Outputs outputs_;
  const Text out_;
  const std::size_t threaded_;
  const std::uint64_t prefixes_;  // the site's prefix, summed over the iterations
  std::uint64_t made_ = 0;
  std::uint64_t locals_;       // names renamed as locals of the site
  std::uint64_t local_bytes_;  // their bytes, over the iterations
};

void NameEstimate::site(const Op& op, std::span<const ArgName> args,
                        std::span<const std::uint8_t> left, NameTally& body, std::uint64_t count,
                        bool loop) {
  strs_.clear();
  for (const ArgName& arg : args) strs_.push_back(arg.has_value());
  RenameRules& rules = body.rules;
  rules.resolve(strs_, loop ? 1 : op.outputs.size());
  SiteCount site(*this, op, args, left, body, count, loop);
  for (std::size_t id = 0; id < body.own_sizes.size(); ++id)
    site.group(rules.rule(id), body.own_sizes[id], false, 1, 0);
  for (const NameTally::Derived& d : body.derived)
    site.group(rules.rule(d.id), d.length, d.dotted, d.names, d.suffix_bytes);
  site.finish();
}

NameTally NameEstimate::finish(List<Param> params, List<Param> returns) {
  if (!note_) return std::move(tally_);
  tally_.own_sizes.reserve(own_order_.size());
  for (std::string_view name : own_order_) tally_.own_sizes.push_back(name.size());
  // A dotted name from below is renamed as its A only where no name of the
  // signature and no symbol starts with A and a dot.
  std::vector<std::string_view> signature;
  for (const Param& p : params) signature.push_back(p.name);
  for (const Param& p : returns) signature.push_back(p.name);
  std::sort(signature.begin(), signature.end());
  std::vector<Text> names(own_order_.begin(), own_order_.end());
  std::vector<NameTally::Derived> kept;
  std::string scratch;
  for (std::size_t i = 0; i < tally_.derived.size(); ++i) {
    NameTally::Derived d = tally_.derived[i];
    const std::string_view head = derived_heads_[i];
    if (d.dotted && (dotted_prefix(signature, head, scratch) || symbols_.prefix(head))) continue;
    d.id = static_cast<std::uint32_t>(names.size());
    names.push_back(head);
    kept.push_back(d);
  }
  tally_.derived = std::move(kept);
  tally_.rules.prepare(names, params, returns, symbols_.symbols());
  return std::move(tally_);
}

}  // namespace quarvel::flat
