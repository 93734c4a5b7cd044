// What the Windows port layer adds to platform/port.h.
#pragma once

#include <cstdint>

namespace quor {

// COMMPROP's dwMaxBaud as a rate in bits per second: a value that is exactly
// one BAUD_ flag becomes that flag's rate (BAUD_USER: 115200, the most the
// library asks for); any other value is kept as the number it is.
std::uint32_t DecodeMaxBaud(std::uint32_t reported);

}  // namespace quor
