// Source text straight to the JSON form or the canonical text of its module,
// one function at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/text_buffer.h"

namespace quarvel {

/// Appends to `out` the text of write_module_json(parse_source(source)),
/// failing as parse_source does. Each function is written as soon as it is
/// read and dropped after, so that the module is never held whole; a source
/// that names a function twice (the later replaces the earlier where that
/// stood) is read again whole, after the text written so far is cut.
void write_source_json(std::string_view source, TextBuffer& out);

/// Appends to `out` the text of format_module(parse_source(source), width),
/// failing as parse_source does, one function at a time as write_source_json
/// writes.
void format_source(std::string_view source, std::uint64_t width, TextBuffer& out);

}  // namespace quarvel
