/*
 * Minimal use of QUORDLL.dll: wake the analyser, connect, show what it
 * reports, read the first channels of its spectrum, and let go of it.
 *
 * Build with mingw-w64, beside QUORDLL.dll and QUORDLL.lib:
 *     i686-w64-mingw32-gcc minimal.c -I include -L . -lQUORDLL -o minimal.exe
 * or with Microsoft's compiler:
 *     cl minimal.c /I include QUORDLL.lib
 * Run:  minimal PORT [BAUD]     (PORT 1 is com1)
 */
#include <stdio.h>
#include <stdlib.h>

#include "quordll.h"

static int Report(const char* what, int result) {
    if (result < 0) {
        printf("%s failed: library error %d\n", what, result);
    } else if (result > 0) {
        printf("%s failed: Windows error %d\n", what, result);
    }
    return result;
}

int main(int argc, char** argv) {
    const int port = argc > 1 ? atoi(argv[1]) : 1;
    const int baud = argc > 2 ? atoi(argv[2]) : 115200;
    StatusRecord status;
    unsigned int counts[8];
    int result;

    /* The power-up is optional for an analyser that is already awake. */
    if (Report("power-up", QuorPowerUp(port)) != 0 || Report("connect", QuorConnect(port, baud, 0)) != 0) {
        QuorTerminateCom();
        return 1;
    }
    printf("device type %d, %d channels\n", QuorGetDeviceType(), QuorGetGain());
    printf("live time %d ms, real time %d ms, battery %d %%\n", QuorGetLiveTime(), QuorGetRealTime(),
           QuorGetBatteryCapacity());
    if (Report("status", QuorGetStatus(&status)) == 0) printf("control byte 0x%02X\n", status.control);

    /* An asynchronous read returns a request number at once; the result
     * arrives in `result`. QuorWait finds no request once it has finished. */
    const int request = QuorAsyncGetData(&result, counts, 0, 8);
    if (request >= 0) {
        const int waited = QuorWait(request);
        if (waited != ERR_NO_SUCH_REQUEST) result = waited;
        if (Report("spectrum", result) == 0) {
            for (int i = 0; i < 8; ++i) printf("channel %d: %u\n", i, counts[i]);
        }
    } else {
        Report("spectrum", request);
    }

    QuorDisconnect();
    QuorTerminateCom();
    return 0;
}
