// The process environment, as the system keeps it.
#pragma once

#include <cstddef>

namespace quor {

// Copies the value of the variable name into value (size bytes, always
// terminated when size > 0). Returns -1 when the variable is not set, else
// the value's whole length: a length of size or more means that it did not
// fit, and what value holds is no name to use.
long EnvironmentValue(const char* name, char* value, std::size_t size);

}  // namespace quor
