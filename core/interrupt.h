// Interrupting long work.
//
// Loops whose length the input decides call `poll_interrupt()` often enough
// that well under 0.1 s of work passes between two polls: reading a file
// (between reads, and when a signal interrupts a blocking open or read),
// parsing (each MiB of source), substituting the configuration, inferring
// axes, flattening, renaming weights and writing a module's JSON (every 4096
// operations). It runs the hook that the embedding installed, which may end
// the call by throwing an exception of the embedding's own; without a hook it
// does nothing. The core never catches what the hook throws.
#pragma once

#include <cstdint>

namespace quarvel {

using InterruptHook = void (*)();

/// Installs `hook`; nullptr removes it. Install once, before any call runs.
void set_interrupt_hook(InterruptHook hook) noexcept;

/// Runs the installed hook, if any, and lets whatever it throws pass.
void poll_interrupt();

/// Steps of work (an operation walked, a name renamed, ...), counted by the
/// loop that does them; polls once every kPollSteps steps, so that the polls
/// also bound the work done.
class Steps {
 public:
  static constexpr std::uint64_t kPollSteps = 4096;
  void add(std::uint64_t n = 1) {
    const std::uint64_t before = done_;
    done_ += n;
    for (std::uint64_t polls = done_ / kPollSteps - before / kPollSteps; polls > 0; --polls)
      poll_interrupt();
  }

 private:
  std::uint64_t done_ = 0;
};

}  // namespace quarvel
