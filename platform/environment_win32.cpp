// The process environment, which SetEnvironmentVariable changes; the C
// runtime's copy (getenv) misses what a host program sets that way.
#include <windows.h>

#include "platform/environment.h"

namespace quor {

long EnvironmentValue(const char* name, char* value, std::size_t size) {
    char none[1];
    char* target = size > 0 ? value : none;
    const DWORD capacity = size > 0 ? static_cast<DWORD>(size) : 1;
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableA(name, target, capacity);
    if (got == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return -1;
        target[0] = '\0';
        return 0;  // set, and empty
    }
    if (got < capacity) return static_cast<long>(got);
    // Too small: got is the size needed, terminator included.
    target[0] = '\0';
    return static_cast<long>(got - 1);
}

}  // namespace quor
