// The source printer: canonical text of a module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ast.h"

namespace quarvel {

class TextBuffer;

// Function headers longer than `width` bytes are broken, one line per parameter.
std::string format_module(const Module& module, std::uint64_t width);
// The same text, appended to `out`.
void format_module(const Module& module, std::uint64_t width, TextBuffer& out);

/// The canonical text of a module written as its parts come, for a caller
/// that holds one function at a time: `header` once, then `function` for each
/// function in the module's order, then `finish`. The text is that of
/// format_module, which goes through this formatter.
class ModuleFormatter {
 public:
  ModuleFormatter(TextBuffer& out, std::uint64_t width);

  void header(const Comments& header_comments);
  void function(const Function& fn);
  void finish();

 private:
  TextBuffer& out_;
  std::uint64_t width_;
  std::size_t start_;           // where the text begins in `out_`
  bool first_function_ = true;  // no function written yet
};

}  // namespace quarvel
