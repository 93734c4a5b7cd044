// Power-up, connect and disconnect.
#pragma once

#include <cstdint>

namespace quor {

int PowerUpDevice(std::uint16_t port);
int ConnectDevice(std::int32_t baudRate, std::uint8_t port, std::int32_t expectedType);
int DisconnectDevice();

}  // namespace quor
