/*
 * Builds the exact messages of the toolkit's failure forms and throws each as a `Failure` carrying
 * the caller's source location. The parse and I/O helpers wrap their debug form through
 * `fail_unwrap`, which adds the unwrap prefix; the slice, index, `None` and missing-key helpers
 * throw their message directly.
 */
#include "core/error.h"

namespace quarvel {

void fail(std::string message, std::source_location where) {
  throw Failure(std::move(message), where);
}

void fail_unwrap(std::string_view debug_form, std::source_location where) {
  std::string m = "called `Result::unwrap()` on an `Err` value: ";
  m += debug_form;
  throw Failure(std::move(m), where);
}

void fail_parse_int(IntErrorKind kind, std::source_location where) {
  // A value outside the four named kinds keeps this default.
  std::string_view name = "InvalidDigit";
  switch (kind) {
    case IntErrorKind::Empty: name = "Empty"; break;
    case IntErrorKind::InvalidDigit: name = "InvalidDigit"; break;
    case IntErrorKind::PosOverflow: name = "PosOverflow"; break;
    case IntErrorKind::NegOverflow: name = "NegOverflow"; break;
  }
  std::string m = "ParseIntError { kind: ";
  m += name;
  m += " }";
  // PosOverflow gives "called `Result::unwrap()` on an `Err` value: ParseIntError { kind:
  // PosOverflow }".
  fail_unwrap(m, where);
}

void fail_parse_float(std::source_location where) {
  fail_unwrap("ParseFloatError { kind: Invalid }", where);
}

void fail_io(std::string_view kind, std::string_view message, std::source_location where) {
  std::string m = "Error { kind: ";
  m += kind;
  m += ", message: \"";
  m += message;
  m += "\" }";
  fail_unwrap(m, where);
}

void fail_slice_order(std::uint64_t begin, std::uint64_t end, std::string_view text,
                      std::source_location where) {
  // No unwrap prefix here: begin 5, end 3, text "abc" gives "begin > end (5 > 3) when slicing
  // `abc`".
  std::string m = "begin > end (";
  m += std::to_string(begin);
  m += " > ";
  m += std::to_string(end);
  m += ") when slicing `";
  m += text;
  m += '`';
  throw Failure(std::move(m), where);
}

void fail_slice_end(std::uint64_t end, std::uint64_t len, std::source_location where) {
  std::string m = "range end index ";
  m += std::to_string(end);
  m += " out of range for slice of length ";
  m += std::to_string(len);
  throw Failure(std::move(m), where);
}

void fail_index(std::uint64_t len, std::uint64_t index, std::source_location where) {
  std::string m = "index out of bounds: the len is ";
  m += std::to_string(len);
  m += " but the index is ";
  m += std::to_string(index);
  throw Failure(std::move(m), where);
}

void fail_none(std::source_location where) {
  throw Failure("called `Option::unwrap()` on a `None` value", where);
}

void fail_no_entry(std::source_location where) {
  throw Failure("no entry found for key", where);
}

}  // namespace quarvel
