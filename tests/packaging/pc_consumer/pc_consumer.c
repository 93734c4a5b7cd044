/* An application of the installed driver library built with pkg-config:
 * refuses a port number out of range, with the code's name and message
 * from quorerrors.h. */
#include <stdio.h>

#include "quordll.h"

static const struct {
    int code;
    const char* name;
    const char* message;
} kErrors[] = {
#define QUOR_ERROR(code, name, message) {code, #name, message},
#include "quorerrors.h"
#undef QUOR_ERROR
};

int main(void) {
    int result = QuorConnect(10, 115200, 0);
    for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i) {
        if (kErrors[i].code == result) printf("%s: %s\n", kErrors[i].name, kErrors[i].message);
    }
    QuorTerminateCom();
    return result == ERR_PORT_RANGE ? 0 : 1;
}
