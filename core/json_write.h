// Compact JSON form of modules and check reports, written in one pass into
// one buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ast.h"
#include "core/check.h"  // the bound of a check report
#include "core/interrupt.h"
#include "core/text_buffer.h"

namespace quarvel {

std::string write_module_json(const Module& module);
/// A report whose text would pass `max_bytes` fails with "check report
/// exceeds {max_bytes} bytes" once it passes them (core/check.h).
std::string write_check_report_json(const CheckReport& report,
                                    std::uint64_t max_bytes = kMaxCheckReportBytes);

// The same texts appended to `out`, which may write into storage of the
// caller's (the final result object, say).
void write_module_json(const Module& module, TextBuffer& out);
void write_check_report_json(const CheckReport& report, TextBuffer& out,
                             std::uint64_t max_bytes = kMaxCheckReportBytes);

/// The JSON form of a module written as its parts come, for a caller that
/// holds one function at a time: `header` once, then `function` for each
/// function in the module's order, then `finish`. The text is that of
/// write_module_json, which goes through this writer.
class ModuleJsonWriter {
 public:
  explicit ModuleJsonWriter(TextBuffer& out) : out_(out) {}

  void header(const Comments& header_comments);
  /// Writes `fn` under `key`; Ctrl-C is looked for once per 4096 operations
  /// written this way, for a flat module may hold 16777216 of them.
  void function(Text key, const Function& fn);
  /// Writes `fn` under its own name.
  void function(const Function& fn) { function(fn.name, fn); }
  void finish();

  /// A function in parts, for ops that come one at a time: `function_head`
  /// writes all of `fn` but its ops, which it does not read; `op` writes each
  /// op; `function_end` closes the function. Ops written before any
  /// `function_head` are a list's items on their own.
  void function_head(Text key, const Function& fn);
  void op(const Op& op);
  void function_end();

  /// Writes a type, or null for none. The last few types written in the
  /// current function are remembered by their place in the output, which
  /// must not be cut while this writer is in use, and by their address: a
  /// caller may free a function's types once the function is written.
  class RecentTypes {
   public:
    void operator()(TextBuffer& out, TypeRef ty);

   private:
    struct Written {
      const TensorType* type = nullptr;
      std::size_t offset = 0;
      std::size_t size = 0;
    };
    std::array<Written, 4> written_{};
    std::size_t next_ = 0;
  };

 private:
  TextBuffer& out_;
  RecentTypes types_;
  Steps steps_;           // the ops written by `function`
  bool first_ = true;     // no function written yet
  bool first_op_ = true;  // no op of the function written yet
};

}  // namespace quarvel
