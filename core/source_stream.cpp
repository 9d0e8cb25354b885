#include "core/source_stream.h"

#include "core/ast.h"
#include "core/format.h"
#include "core/json_write.h"
#include "core/parse.h"

namespace quarvel {

namespace {

// Hands each function of `source` to `writer` (ModuleJsonWriter or
// ModuleFormatter) as it is read; ends the reading at the first name met
// twice and returns false, having written part of the module.
//
// The functions' texts stay views into the source and their room serves the
// next function, so nothing is hashed or kept. On the 10.3 MB
// `gen_workload.py wide --functions 3000 --ops 60`, parse_to_json takes
// 59-60 ms against 71-75 ms with the texts copied (best of 25 calls, three
// runs alternated), and fmt_source 52.6 ms against 68.6 ms through the whole
// module (medians of 20 calls of each, interleaved in one process).
template <class Writer>
bool write_each(std::string_view source, Writer& writer) {
  class Sink final : public FunctionSink {
   public:
    explicit Sink(Writer& writer) : writer_(writer) {}
    void header(Comments comments) override { writer_.header(comments); }
    bool function(Function& fn) override {
      if (!names_.insert(fn.name).second) return false;
      if constexpr (requires { writer_.function(fn.name, fn); })
        writer_.function(fn.name, fn);
      else
        writer_.function(fn);
      return true;
    }

   private:
    Writer& writer_;
    TextViewSet names_;  // views into the source
  };
  Context ctx;
  Sink sink(writer);
  if (!parse_each(source, ctx, sink, SourceTexts::Viewed)) return false;
  writer.finish();
  return true;
}

}  // namespace

void write_source_json(std::string_view source, TextBuffer& out) {
  const std::size_t start = out.size();
  // The JSON form runs to some two and a half times the source; room not
  // written is never touched, and is given back when the text is final.
  out.reserve(start + source.size() * 3 + 128);
  ModuleJsonWriter writer(out);
  if (write_each(source, writer)) return;
  out.truncate(start);
  write_module_json(parse_source(source), out);
}

void format_source(std::string_view source, std::uint64_t width, TextBuffer& out) {
  const std::size_t start = out.size();
  // The canonical text is about as long as the source.
  out.reserve(start + source.size() + source.size() / 4 + 128);
  ModuleFormatter formatter(out, width);
  if (write_each(source, formatter)) return;
  out.truncate(start);
  format_module(parse_source(source), width, out);
}

}  // namespace quarvel
