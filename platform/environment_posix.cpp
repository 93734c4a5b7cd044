/*
 * Looks a variable up with getenv and copies out what fits.
 */
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

namespace quor {

long EnvironmentValue(const char* name, char* value, std::size_t size) {
    const char* found = std::getenv(name);
    if (found == nullptr) return -1;
    const std::size_t length = std::strlen(found);
    if (size > 0) {
        // One byte stays free for the terminator: with size 4, "abcdef" gives "abc" and returns 6.
        const std::size_t copied = length < size ? length : size - 1;
        std::memcpy(value, found, copied);
        value[copied] = '\0';
    }
    return static_cast<long>(length);
}

}  // namespace quor
