#include "core/source_stream.h"

#include "core/ast.h"
#include "core/format.h"
#include "core/json_write.h"
#include "core/parse.h"

namespace quarvel {

namespace {

// Appends to `out` what `writer` (ModuleJsonWriter or ModuleFormatter, over
// `out`) writes of the module of `source`, one function at a time as each
// is read. A name met twice ends the reading: what was written is cut, and
// `whole` writes the module read whole instead.
//
// The functions' texts stay views into the source and their room serves the
// next function, so nothing is hashed or kept. On the 10.3 MB
// `gen_workload.py wide --functions 3000 --ops 60`, parse_to_json takes
// 59-60 ms against 71-75 ms with the texts copied (best of 25 calls, three
// runs alternated), and fmt_source 52.6 ms against 68.6 ms through the whole
// module (medians of 20 calls of each, interleaved in one process).
template <class Writer, class Whole>
void write_streamed(std::string_view source, TextBuffer& out, Writer& writer, Whole whole) {
  const std::size_t start = out.size();
  class Sink final : public FunctionSink {
   public:
    explicit Sink(Writer& writer) : writer_(writer) {}
    void header(Comments comments) override { writer_.header(comments); }
    bool function(Function& fn) override {
      if (!names_.insert(fn.name).second) return false;
      writer_.function(fn);
      return true;
    }

   private:
    Writer& writer_;
    TextViewSet names_;  // views into the source
  };
  {
    Context ctx;
    Sink sink(writer);
    if (parse_each(source, ctx, sink, SourceTexts::Viewed)) {
      writer.finish();
      return;
    }
  }
  out.truncate(start);
  whole(parse_source(source));
}

}  // namespace

void write_source_json(std::string_view source, TextBuffer& out) {
  // The JSON form runs to some two and a half times the source; room not
  // written is never touched, and is given back when the text is final.
  out.reserve(out.size() + source.size() * 3 + 128);
  ModuleJsonWriter writer(out);
  write_streamed(source, out, writer,
                 [&](const Module& module) { write_module_json(module, out); });
}

void format_source(std::string_view source, std::uint64_t width, TextBuffer& out) {
  // The canonical text is about as long as the source.
  out.reserve(out.size() + source.size() + source.size() / 4 + 128);
  ModuleFormatter formatter(out, width);
  write_streamed(source, out, formatter,
                 [&](const Module& module) { format_module(module, width, out); });
}

}  // namespace quarvel
