/* What a caller of the public headers writes, in any C or C++ dialect. */
#include "quorsim.h"

struct error_row {
    int code;
    const char* name;
    const char* message;
};
#define QUOR_ERROR(code, name, message) {code, #name, message},
static const struct error_row error_rows[] = {
#include "quorerrors.h"
};
#undef QUOR_ERROR

typedef int (QUORAPI* no_argument_call)(void);

int quor_header_user(void);
int quor_header_user(void)
{
    StatusRecord status;
    no_argument_call device_type = QuorGetDeviceType;
    status.checksum = 0;
    return (int)sizeof status + error_rows[0].code + (device_type == 0) + ERR_SIM_OPTIONS;
}
