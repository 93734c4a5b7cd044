/* Attaches a simulated analyser, connects, reads its status and lets go. */
#include <stdio.h>

#include "quorsim.h"

/* Chains attach, connect and status so that the first nonzero result, printed by Check, stops the
   rest; the teardown calls run either way. */
static int Check(const char* what, int result) {
    if (result != 0) fprintf(stderr, "%s: %d\n", what, result);
    return result;
}

int main(void) {
    const int port = 3;
    StatusRecord status;
    int failed = Check("attach", QuorSimAttach(port, "type=2,seed=7")) ||
                 Check("connect", QuorConnect(port, 115200, 2)) || Check("status", QuorGetStatus(&status));
    if (!failed) {
        /* Each step of the masked code halves 16384, so a code of 2 prints 4096 channels. */
        printf("device type %d, serial number %u, %d channels\n", QuorGetDeviceType(), status.serialNumber,
               16384 >> (status.control & QUOR_CONTROL_GAIN_CODE));
    }
    QuorDisconnect();
    QuorTerminateCom();
    QuorSimDetach(port);
    return failed ? 1 : 0;
}
