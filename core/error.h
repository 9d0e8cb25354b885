// The one failure mechanism of the toolkit.
//
// Every step that cannot go on throws `Failure`: the exact message the caller
// sees, plus the place in these sources where the step gave up. Nothing inside
// the core catches it; the Python boundary turns it into the exception the
// user receives.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quarvel {

class Failure : public std::exception {
 public:
  Failure(std::string message, std::source_location where) noexcept
      : message_(std::move(message)), where_(where) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Ends the current call with `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// The message of a step that stops on a lower layer's error:
// "called `Result::unwrap()` on an `Err` value: " followed by `debug_form`.
[[noreturn]] void fail_unwrap(std::string_view debug_form,
                              std::source_location where = std::source_location::current());

// The other runtime's failure forms, each built here and nowhere else.

// The kinds of ParseIntError: what stopped a decimal integer.
enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

// fail_unwrap of "ParseIntError { kind: {kind} }".
[[noreturn]] void fail_parse_int(IntErrorKind kind,
                                 std::source_location where = std::source_location::current());

// fail_unwrap of "ParseFloatError { kind: Invalid }".
[[noreturn]] void fail_parse_float(std::source_location where = std::source_location::current());

// fail_unwrap of "Error { kind: {kind}, message: \"{message}\" }", the form of an I/O
// error made from a fixed message; `message` is written as it is.
[[noreturn]] void fail_io(std::string_view kind, std::string_view message,
                          std::source_location where = std::source_location::current());

// "begin > end ({begin} > {end}) when slicing `{text}`"; `text` is written as it is.
[[noreturn]] void fail_slice_order(std::uint64_t begin, std::uint64_t end, std::string_view text,
                                   std::source_location where = std::source_location::current());

// "range end index {end} out of range for slice of length {len}"
[[noreturn]] void fail_slice_end(std::uint64_t end, std::uint64_t len,
                                 std::source_location where = std::source_location::current());

// "index out of bounds: the len is {len} but the index is {index}"
[[noreturn]] void fail_index(std::uint64_t len, std::uint64_t index,
                             std::source_location where = std::source_location::current());

// "called `Option::unwrap()` on a `None` value"
[[noreturn]] void fail_none(std::source_location where = std::source_location::current());

// "no entry found for key"
[[noreturn]] void fail_no_entry(std::source_location where = std::source_location::current());

}  // namespace quarvel
