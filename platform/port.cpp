#include "platform/port.h"

// Placeholder until the serial port layer lands.
