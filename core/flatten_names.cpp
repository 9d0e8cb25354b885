/*
 * Writes the name an iteration gives a starred name into a caller's string.
 */
#include "core/flatten_names.h"

namespace quarvel::flat {

void assign_indexed(std::string& out, std::string_view starred, std::string_view index) {
  const Indexed name = indexed(starred, index);
  out.assign(name.head).append(name.index);
}

}  // namespace quarvel::flat
