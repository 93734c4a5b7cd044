/*
 * quordll.h - C interface of the pulse-height analyser driver library.
 *
 * Every function returns an int: 0 or a non-negative value on success, a
 * negative QUOR_ERR_ code below, or a positive system error number passed up
 * from the serial port (errno on Linux, GetLastError on Windows).
 *
 * Each device operation comes twice: QuorXxx blocks until the analyser has
 * answered; QuorAsyncXxx(int* result, ...) queues it and returns a request
 * number (0..1073741823) at once, storing the result in *result when the
 * request finishes. Buffers given to an asynchronous call must stay valid
 * until then. With result NULL the asynchronous form behaves as the
 * synchronous one. Argument errors and refusals (not connected, not
 * supported) are returned directly and leave *result untouched.
 */
#ifndef QUORDLL_H
#define QUORDLL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define QUORAPI __stdcall
#else
#define QUORAPI
#endif

#if defined(QUOR_BUILDING_LIBRARY) && !defined(_WIN32)
#define QUOR_EXPORT __attribute__((visibility("default")))
#else
#define QUOR_EXPORT
#endif

/* Error codes. The values are fixed; the numbering has gaps. */
#define ERR_UNKNOWN_REQUEST (-9)     /* the engine met a request kind it does not know */
#define ERR_NULL_POINTER (-10)       /* a required pointer argument is NULL */
#define ERR_GROUP_RANGE (-11)        /* group outside 0..128, or beyond memory at this gain */
#define ERR_BAUD_RANGE (-12)         /* baud rate outside 300..115200 */
#define ERR_GAIN_RANGE (-13)         /* gain outside 129..16384 */
#define ERR_ACQ_TIME_RANGE (-15)     /* acquisition time outside 0..16777215 */
#define ERR_THREAD_START (-16)       /* worker or watchdog thread could not start */
#define ERR_NOT_CONNECTED (-17)      /* no link is open */
#define ERR_PORT_RANGE (-18)         /* port number outside 0..9 */
#define ERR_NOT_SERIAL_PORT (-19)    /* the device is not an RS-232 serial port */
#define ERR_NO_HANDSHAKE_LINES (-20) /* the port cannot work RTS/CTS and DTR/DSR */
#define ERR_NOT_SUPPORTED (-21)      /* the analyser (device type 1) lacks this operation */
#define ERR_DEVICE_TYPE (-22)        /* the analyser is not of the expected type */
#define ERR_DATA_CHECKSUM (-23)      /* spectrum data failed its checksum on every attempt */
#define ERR_STATUS_CHECKSUM (-24)    /* a status reply failed its checksum */
#define ERR_LINK_CLOSED (-26)        /* the link closed while waiting for a modem line */
#define ERR_READ_TIMEOUT (-27)       /* the reply did not arrive in time */
#define ERR_NO_SUCH_REQUEST (-29)    /* no queued or executing request has that number */
#define ERR_TERMINATE_TIMEOUT (-31)  /* the worker did not end within 10 seconds */
#define ERR_TIME_TEXT (-32)          /* time text malformed or out of range */
#define ERR_DATE_TEXT (-33)          /* date text malformed or out of range */
#define ERR_THRESHOLD_RANGE (-34)    /* threshold has bit 15 set */
#define ERR_CANCELLED (-35)          /* the request was removed from the queue before it ran */
#define ERR_EXCEPTION (-36)          /* the command ended by an exception or processor fault */
#define ERR_PRIORITY (-37)           /* the worker's priority could not be set */
#define ERR_CHANNEL_RANGE (-38)      /* first channel not below the current channel count */
#define ERR_QUEUE_FULL (-39)         /* 100000 requests are already waiting; nothing was queued */
#define ERR_NO_RESOURCES (-40)       /* memory or a wait object for the request could not be had */

/* The analyser's 20-byte status reply in record order (the wire order
 * reversed). Multi-byte fields are little-endian. */
typedef struct StatusRecord {
    unsigned char checksum;     /* sum of bytes 1..19 modulo 256 */
    unsigned char control;      /* bits 0-2 gain code, 3 live timer, 4 acquire,
                                   6 battery type, 7 battery condition */
    unsigned short threshold;   /* bits 0-14 threshold, bit 15 absolute peak mode */
    unsigned int liveTime;      /* bits 8-31 seconds, bits 0-7 ticks */
    unsigned int realTime;      /* same layout as liveTime */
    unsigned char batteryLevel; /* raw level, 0 = no level available */
    unsigned char reserved[3];  /* not interpreted */
    unsigned short group;       /* bits 0-9 current memory group */
    unsigned short serialNumber;/* 0 on analysers of device type 1 */
} StatusRecord;

#ifdef __cplusplus
static_assert(sizeof(StatusRecord) == 20, "StatusRecord is the 20-byte reply");
#else
_Static_assert(sizeof(StatusRecord) == 20, "StatusRecord is the 20-byte reply");
#endif

/* Wakes the analyser on port 0..9 and detects its handshake mode; leaves the link closed. */
QUOR_EXPORT int QUORAPI QuorPowerUp(int port);
QUOR_EXPORT int QUORAPI QuorAsyncPowerUp(int* result, int port);
/* Opens the link at baudRate (300..115200); expectedType 0 accepts either device type. */
QUOR_EXPORT int QUORAPI QuorConnect(int port, int baudRate, int expectedType);
QUOR_EXPORT int QUORAPI QuorAsyncConnect(int* result, int port, int baudRate, int expectedType);
/* Cancels queued requests and closes the link; 0. */
QUOR_EXPORT int QUORAPI QuorDisconnect(void);
QUOR_EXPORT int QUORAPI QuorAsyncDisconnect(int* result);
/* Serial number 0..65535 (device type 2 only). */
QUOR_EXPORT int QUORAPI QuorGetSerialNumber(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetSerialNumber(int* result);
/* Battery type 0 or 1. */
QUOR_EXPORT int QUORAPI QuorGetBatteryType(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetBatteryType(int* result);
/* Battery condition 0 or 1. */
QUOR_EXPORT int QUORAPI QuorGetBatteryCondition(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetBatteryCondition(int* result);
/* Battery capacity 0..100 percent, or 101 when no level is reported. */
QUOR_EXPORT int QUORAPI QuorGetBatteryCapacity(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetBatteryCapacity(int* result);
/* Current memory group 0..1023 (device type 2 only). */
QUOR_EXPORT int QUORAPI QuorGetGroup(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetGroup(int* result);
/* Current number of channels: 16384, 8192, ..., 128. */
QUOR_EXPORT int QUORAPI QuorGetGain(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetGain(int* result);
/* Real time in milliseconds. */
QUOR_EXPORT int QUORAPI QuorGetRealTime(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetRealTime(int* result);
/* Live time in milliseconds. */
QUOR_EXPORT int QUORAPI QuorGetLiveTime(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetLiveTime(int* result);
/* 0; stores the control byte at flags. */
QUOR_EXPORT int QUORAPI QuorGetFlags(unsigned char* flags);
QUOR_EXPORT int QUORAPI QuorAsyncGetFlags(int* result, unsigned char* flags);
/* 0; stores the 20-byte status record at status. */
QUOR_EXPORT int QUORAPI QuorGetStatus(StatusRecord* status);
QUOR_EXPORT int QUORAPI QuorAsyncGetStatus(int* result, StatusRecord* status);
/* 0; stores channelCount 32-bit counts from firstChannel on into buffer. */
QUOR_EXPORT int QUORAPI QuorGetData(unsigned int* buffer, int firstChannel, int channelCount);
QUOR_EXPORT int QUORAPI QuorAsyncGetData(int* result, unsigned int* buffer, int firstChannel, int channelCount);
/* 0; stores "MM/DD/CCYY HH:MM:SS" and a NUL (20 bytes) at dateTime (device type 2 only). */
QUOR_EXPORT int QUORAPI QuorGetDateAndTime(char* dateTime);
QUOR_EXPORT int QUORAPI QuorAsyncGetDateAndTime(int* result, char* dateTime);
/* Threshold 0..32767 (device type 2 only). */
QUOR_EXPORT int QUORAPI QuorGetThreshold(void);
QUOR_EXPORT int QUORAPI QuorAsyncGetThreshold(int* result);
/* Settings and actions below return 0 or an error. */
QUOR_EXPORT int QUORAPI QuorSetAbsolutePeakMode(void);
QUOR_EXPORT int QUORAPI QuorAsyncSetAbsolutePeakMode(int* result);
QUOR_EXPORT int QUORAPI QuorSetFirstPeakMode(void);
QUOR_EXPORT int QUORAPI QuorAsyncSetFirstPeakMode(int* result);
QUOR_EXPORT int QUORAPI QuorSelectRealTimer(void);
QUOR_EXPORT int QUORAPI QuorAsyncSelectRealTimer(int* result);
QUOR_EXPORT int QUORAPI QuorSelectLiveTimer(void);
QUOR_EXPORT int QUORAPI QuorAsyncSelectLiveTimer(int* result);
QUOR_EXPORT int QUORAPI QuorClearData(void);
QUOR_EXPORT int QUORAPI QuorAsyncClearData(int* result);
QUOR_EXPORT int QUORAPI QuorClearTime(void);
QUOR_EXPORT int QUORAPI QuorAsyncClearTime(int* result);
QUOR_EXPORT int QUORAPI QuorClearDataAndTime(void);
QUOR_EXPORT int QUORAPI QuorAsyncClearDataAndTime(int* result);
/* setClock non-zero sets the analyser's clock from local time first (device type 2). */
QUOR_EXPORT int QUORAPI QuorStartAcquisition(int setClock);
QUOR_EXPORT int QUORAPI QuorAsyncStartAcquisition(int* result, int setClock);
QUOR_EXPORT int QUORAPI QuorStopAcquisition(void);
QUOR_EXPORT int QUORAPI QuorAsyncStopAcquisition(int* result);
/* group 0..128, and it must fit the memory at the current gain. */
QUOR_EXPORT int QUORAPI QuorSetGroup(int group);
QUOR_EXPORT int QUORAPI QuorAsyncSetGroup(int* result, int group);
/* gain 129..16384 channels, rounded up to a power of two, at least 256. */
QUOR_EXPORT int QUORAPI QuorSetGain(int gain);
QUOR_EXPORT int QUORAPI QuorAsyncSetGain(int* result, int gain);
/* "HH:MM:SS" (device type 2 only). */
QUOR_EXPORT int QUORAPI QuorSetTime(const char* time);
QUOR_EXPORT int QUORAPI QuorAsyncSetTime(int* result, const char* time);
/* "MM/DD/CCYY", century 19 or 20 (device type 2 only). */
QUOR_EXPORT int QUORAPI QuorSetDate(const char* date);
QUOR_EXPORT int QUORAPI QuorAsyncSetDate(int* result, const char* date);
/* Low 16 bits of lockCode (device type 2 only). */
QUOR_EXPORT int QUORAPI QuorSetLock(int lockCode);
QUOR_EXPORT int QUORAPI QuorAsyncSetLock(int* result, int lockCode);
/* Bit 0 of batteryType. */
QUOR_EXPORT int QUORAPI QuorSetBatteryType(int batteryType);
QUOR_EXPORT int QUORAPI QuorAsyncSetBatteryType(int* result, int batteryType);
/* Preset acquisition time 0..16777215 in the analyser's unit. */
QUOR_EXPORT int QUORAPI QuorSetAcquisitionTime(int acquisitionTime);
QUOR_EXPORT int QUORAPI QuorAsyncSetAcquisitionTime(int* result, int acquisitionTime);
/* threshold 0..32767; the peak mode is kept. */
QUOR_EXPORT int QUORAPI QuorSetThreshold(short threshold);
QUOR_EXPORT int QUORAPI QuorAsyncSetThreshold(int* result, short threshold);

/* Blocks until request requestId (negative: the oldest queued) has finished; its result. */
QUOR_EXPORT int QUORAPI QuorWait(int requestId);
/* Removes a queued request (negative: the oldest); 0 or ERR_NO_SUCH_REQUEST. */
QUOR_EXPORT int QUORAPI QuorCancel(int requestId);
/* Worker thread priority, index 0 (idle, the default) .. 6 (time critical); 0 or ERR_PRIORITY. */
QUOR_EXPORT int QUORAPI QuorSetPriority(int priority);
/* Stops the engine and closes the port; 0 or ERR_TERMINATE_TIMEOUT. */
QUOR_EXPORT int QUORAPI QuorTerminateCom(void);
/* 0 before the first connect, then 1 or 2. */
QUOR_EXPORT int QUORAPI QuorGetDeviceType(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORDLL_H */
