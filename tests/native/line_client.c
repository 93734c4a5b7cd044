/*
 * The application side of the serial-path tests: a small program that uses
 * the library only through its exported C interface, built for Linux against
 * libquor.so and for Windows against QUORDLL.dll. It reads one command a line
 * on standard input and answers each with one line "= RESULT [more]":
 *
 *   powerup PORT | connect PORT BAUD TYPE | disconnect | terminate
 *   get NAME              Gain Threshold LiveTime RealTime Group SerialNumber
 *                         BatteryType BatteryCondition BatteryCapacity DeviceType
 *   set NAME VALUE        Gain Group Threshold Lock BatteryType AcquisitionTime
 *   do NAME               AbsolutePeak FirstPeak RealTimer LiveTimer ClearData
 *                         ClearTime ClearDataAndTime StopAcquisition
 *   status                = R and the 20 record bytes in hex
 *   settime TEXT | setdate TEXT | datetime (= R TEXT)
 *   data FIRST COUNT      = R MICROSECONDS and the counts in hex
 *   quit
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quordll.h"

#ifdef _WIN32
#include <windows.h>

static double NowMicros(void) {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return (double)count.QuadPart * 1e6 / (double)frequency.QuadPart;
}
#else
#include <time.h>

static double NowMicros(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}
#endif

typedef int(QUORAPI* Getter)(void);
typedef int(QUORAPI* Setter)(int);

static int QUORAPI SetThresholdShort(int value) { return QuorSetThreshold((short)value); }

typedef struct NamedGetter {
    const char* name;
    Getter call;
} NamedGetter;

typedef struct NamedSetter {
    const char* name;
    Setter call;
} NamedSetter;

static const NamedGetter kGetters[] = {
    {"Gain", QuorGetGain},
    {"Threshold", QuorGetThreshold},
    {"LiveTime", QuorGetLiveTime},
    {"RealTime", QuorGetRealTime},
    {"Group", QuorGetGroup},
    {"SerialNumber", QuorGetSerialNumber},
    {"BatteryType", QuorGetBatteryType},
    {"BatteryCondition", QuorGetBatteryCondition},
    {"BatteryCapacity", QuorGetBatteryCapacity},
    {"DeviceType", QuorGetDeviceType},
    {NULL, NULL},
};

static const NamedGetter kActions[] = {
    {"AbsolutePeak", QuorSetAbsolutePeakMode},
    {"FirstPeak", QuorSetFirstPeakMode},
    {"RealTimer", QuorSelectRealTimer},
    {"LiveTimer", QuorSelectLiveTimer},
    {"ClearData", QuorClearData},
    {"ClearTime", QuorClearTime},
    {"ClearDataAndTime", QuorClearDataAndTime},
    {"StopAcquisition", QuorStopAcquisition},
    {NULL, NULL},
};

static const NamedSetter kSetters[] = {
    {"Gain", QuorSetGain},
    {"Group", QuorSetGroup},
    {"Threshold", SetThresholdShort},
    {"Lock", QuorSetLock},
    {"BatteryType", QuorSetBatteryType},
    {"AcquisitionTime", QuorSetAcquisitionTime},
    {NULL, NULL},
};

static Getter FindGetter(const NamedGetter* table, const char* name) {
    for (; table->name != NULL; ++table) {
        if (strcmp(table->name, name) == 0) return table->call;
    }
    return NULL;
}

static Setter FindSetter(const char* name) {
    for (const NamedSetter* entry = kSetters; entry->name != NULL; ++entry) {
        if (strcmp(entry->name, name) == 0) return entry->call;
    }
    return NULL;
}

static void Reply(int result) { printf("= %d\n", result); }

static void PrintStatus(void) {
    StatusRecord record;
    memset(&record, 0, sizeof record);
    const int result = QuorGetStatus(&record);
    const unsigned char* bytes = (const unsigned char*)&record;
    printf("= %d", result);
    for (size_t i = 0; i < sizeof record; ++i) printf(" %02x", bytes[i]);
    printf("\n");
}

static void Data(int first, int count) {
    unsigned int* counts = (unsigned int*)calloc(count > 0 ? (size_t)count : 1, sizeof *counts);
    if (counts == NULL) {
        printf("= error no memory\n");
        return;
    }
    const double start = NowMicros();
    const int result = QuorGetData(counts, first, count);
    const double micros = NowMicros() - start;
    printf("= %d %.0f", result, micros);
    for (int i = 0; i < count; ++i) printf(" %x", counts[i]);
    printf("\n");
    free(counts);
}

static void DateTime(void) {
    char text[20];
    memset(text, 0, sizeof text);
    const int result = QuorGetDateAndTime(text);
    text[sizeof text - 1] = 0;
    printf("= %d %s\n", result, text);
}

static int Perform(char* line) {
    char name[64] = "", text[64] = "";
    int a = 0, b = 0, c = 0;
    Getter getter;
    Setter setter;
    if (sscanf(line, "powerup %d", &a) == 1) {
        Reply(QuorPowerUp(a));
    } else if (sscanf(line, "connect %d %d %d", &a, &b, &c) == 3) {
        Reply(QuorConnect(a, b, c));
    } else if (strcmp(line, "disconnect") == 0) {
        Reply(QuorDisconnect());
    } else if (strcmp(line, "terminate") == 0) {
        Reply(QuorTerminateCom());
    } else if (sscanf(line, "get %63s", name) == 1 && (getter = FindGetter(kGetters, name)) != NULL) {
        Reply(getter());
    } else if (sscanf(line, "do %63s", name) == 1 && (getter = FindGetter(kActions, name)) != NULL) {
        Reply(getter());
    } else if (sscanf(line, "set %63s %d", name, &a) == 2 && (setter = FindSetter(name)) != NULL) {
        Reply(setter(a));
    } else if (strcmp(line, "status") == 0) {
        PrintStatus();
    } else if (sscanf(line, "settime %63s", text) == 1) {
        Reply(QuorSetTime(text));
    } else if (sscanf(line, "setdate %63s", text) == 1) {
        Reply(QuorSetDate(text));
    } else if (strcmp(line, "datetime") == 0) {
        DateTime();
    } else if (sscanf(line, "data %d %d", &a, &b) == 2) {
        Data(a, b);
    } else if (strcmp(line, "quit") == 0) {
        return 0;
    } else {
        printf("= error unknown command: %s\n", line);
    }
    return 1;
}

int main(void) {
    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = 0;
        const int more = Perform(line);
        fflush(stdout);
        if (!more) break;
    }
    return 0;
}
