/*
 * quorsim.h - the simulator library's own functions.
 *
 * libquorsim.so (QUORSIM.dll on Windows) is the driver library with a
 * simulated analyser built in: it has every function of quordll.h, working
 * as usual on real ports, plus the three of quorsimfunctions.h. A program
 * linked against it can attach a simulated analyser to a port number and
 * then use that port through quordll.h exactly as it would use a real one.
 * They follow quordll.h's conventions and may be called from any thread.
 */
#ifndef QUORSIM_H
#define QUORSIM_H

#include "quordll.h"

#ifdef __cplusplus
extern "C" {
#endif

/* QuorSimAttach only: the options text is not understood. */
#define ERR_SIM_OPTIONS (-60)

/* The keys QuorSimAttach's options take, comma-separated (tools/README.md
 * says what each means). */
#define QUOR_SIM_OPTION_KEYS                                                                           \
    "mode,type,serial,seed,delay,awake,battery,condition,rate,dead,channels,clock,portbaud,usbturn,"  \
    "usbreport,maxbaud,rxqueue,txqueue,caps,service,subtype,silent,nomodem,badstatus,baddata,drop,add," \
    "lateline,latebyte,failread,failwrite,failmodem,errno"

#define QUOR_FUNCTION(name, parameters) QUOR_EXPORT int QUORAPI name parameters;
#include "quorsimfunctions.h"
#undef QUOR_FUNCTION

#ifdef __cplusplus
}
#endif

#endif /* QUORSIM_H */
