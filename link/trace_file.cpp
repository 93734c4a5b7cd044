#include "link/trace_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/spin_guard.h"
#include "quordll.h"
#include "timing/micro_clock.h"

namespace quor {
namespace {

// Start, stop and flush take the lock; the hook does not (the seam calls it
// under its own lock, and replaces it only under that lock).
constinit SpinLock gTraceLock;
std::FILE* gTraceFile QUOR_GUARDED_BY(gTraceLock) = nullptr;
std::atomic<bool> gTraceChosen{false};  // by StartTraceFile or the first open

const char* TraceEventName(PortTraceEvent event) {
    switch (event) {
        case kTraceRts:
            return "RTS";
        case kTraceDtr:
            return "DTR";
        case kTraceWrite:
            return "TX";
        case kTraceRead:
            return "RX";
        case kTraceCts:
            return "CTS";
        case kTraceDsr:
            return "DSR";
        case kTracePurge:
            return "PURGE";
        case kTraceBaud:
            return "BAUD";
        case kTraceLowLatency:
            return "LOWLAT";
    }
    return "?";
}

// Stamped with the library's microsecond clock, the one its link runs on.
// Failed writes are dropped: the trace never disturbs the link. Bytes stay
// buffered until the next line change, which ends most exchanges, so a
// trace cut short by a crash still shows where the link was.
void WriteTraceLine(void* context, PortTraceEvent event, std::uint32_t value) {
    auto* file = static_cast<std::FILE*>(context);
    char line[64];
    const int length = FormatTraceLine(event, ElapsedMicros(), value, line, sizeof line);
    std::fwrite(line, 1, static_cast<std::size_t>(length), file);
    if (event != kTraceWrite && event != kTraceRead) std::fflush(file);
}

int SwitchTraceFile(const char* path) QUOR_REQUIRES(gTraceLock) {
    std::FILE* opened = nullptr;
    if (path != nullptr) {
        errno = 0;
        opened = OpenFileForWriting(path);  // binary: the same \n lines on every system
        if (opened == nullptr) return errno != 0 ? errno : EIO;
        std::fputs("# quor wire trace: microseconds event value\n", opened);
        std::fflush(opened);
    }
    SetPortTraceHook(opened != nullptr ? WriteTraceLine : nullptr, opened);
    std::FILE* previous = gTraceFile;
    gTraceFile = opened;
    gTraceChosen.store(true, std::memory_order_relaxed);
    if (previous != nullptr) std::fclose(previous);
    return 0;
}

}  // namespace

int StartTraceFile(const char* path) {
    SpinGuard guard(gTraceLock);
    return SwitchTraceFile(path);
}

void StartTraceFromEnvironment() {
    if (gTraceChosen.load(std::memory_order_relaxed)) return;
    SpinGuard guard(gTraceLock);
    if (gTraceChosen.load(std::memory_order_relaxed)) return;
    gTraceChosen.store(true, std::memory_order_relaxed);
    char path[4096];
    const long length = EnvironmentValue(QUOR_TRACE_ENV, path, sizeof path);
    if (length > 0 && length < static_cast<long>(sizeof path)) SwitchTraceFile(path);
}

void FlushTraceFile() {
    SpinGuard guard(gTraceLock);
    if (gTraceFile != nullptr) std::fflush(gTraceFile);
}

int FormatTraceLine(PortTraceEvent event, double micros, std::uint32_t value, char* text, std::size_t size) {
    const char* name = TraceEventName(event);
    int length;
    if (event == kTraceWrite || event == kTraceRead) {
        length = std::snprintf(text, size, "%.3f %s 0x%02X\n", micros, name, static_cast<unsigned>(value));
    } else {
        length = std::snprintf(text, size, "%.3f %s %u\n", micros, name, static_cast<unsigned>(value));
    }
    if (length < 0) return 0;
    return static_cast<std::size_t>(length) < size ? length : static_cast<int>(size) - 1;
}

}  // namespace quor
