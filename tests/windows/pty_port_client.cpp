// The kernel32 serial calls on a real port: Wine's serial driver over a
// pseudo-terminal that pty-port-test.py holds the other end of. Speaks a
// line protocol on stdout/stdin with it; exit code = failed checks.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/link_state.h"
#include "link/port.h"
#include "platform/port.h"

namespace quor {
namespace {

int gFailures = 0;

void Check(bool ok, const char* what, long long value) {
    if (ok) return;
    std::printf("failed: %s (%lld)\n", what, value);
    ++gFailures;
}

double NowMillis() {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Tells the other end where we are and waits for its answer line.
std::string Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
    char answer[64] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) return "";
    answer[std::strcspn(answer, "\r\n")] = 0;
    return answer;
}

void CheckProperties(SerialPort* port) {
    PortProperties properties{};
    Check(PortGetProperties(port, &properties) == 0, "GetCommProperties", 0);
    Check(properties.serviceMask == kServiceSerial, "service mask", properties.serviceMask);
    Check(properties.providerSubType == kSubTypeRs232, "subtype", properties.providerSubType);
    Check((properties.providerCapabilities & (kCapRtsCts | kCapDtrDsr)) == (kCapRtsCts | kCapDtrDsr),
          "modem-line capabilities", properties.providerCapabilities);
    // Wine reports BAUD_115200 (0x20000), which must read as 115200, not 131072.
    Check(properties.maxBaud == 115200, "maximum rate decoded", properties.maxBaud);
}

// Nothing queued: a read returns 0 bytes after about 10 ms. Bytes queued:
// they come at once. (Wine waits the 10 ms when fewer bytes are queued than
// asked for, so exactly the queued number is asked.)
void CheckReads(SerialPort* port) {
    std::uint8_t buffer[8];
    int got = -1;
    const double start = NowMillis();
    Check(PortRead(port, buffer, 8, &got) == 0 && got == 0, "empty read", got);
    const double took = NowMillis() - start;
    Check(took >= 5 && took < 500, "empty read waits about 10 ms", static_cast<long long>(took));

    if (Say("send") != "sent") Check(false, "the other end sent nothing", 0);
    Sleep(50);
    const double queued = NowMillis();
    Check(PortRead(port, buffer, 3, &got) == 0 && got == 3, "queued bytes", got);
    const double tookQueued = NowMillis() - queued;
    Check(tookQueued < 5, "queued bytes come at once", static_cast<long long>(tookQueued));
    Check(got == 3 && std::memcmp(buffer, "\x01\x80\xff", 3) == 0, "bytes as sent", buffer[0]);
}

// The link's open: every call of the sequence on the real driver, the
// sizes from Wine's 4096-byte queues, the rate left as the port had it.
void CheckLinkOpen(int number) {
    const int opened = OpenPort(static_cast<std::uint16_t>(number));
    Check(opened == 0, "OpenPort", opened);
    Check(gLink.readChunk.load() == 1024, "readChunk", gLink.readChunk.load());
    Check(gLink.maxBaud.load() == 115200, "maxBaud", gLink.maxBaud.load());
    if (Say("inspect line") != "inspected") Check(false, "the other end did not inspect", 0);
    ReleasePort();
}

// The port's own calls: properties, time-outs, one-byte writes, reads.
void CheckPortCalls(int number) {
    SerialPort* port = nullptr;
    const int opened = PortOpen(number, &port);
    Check(opened == 0, "open again after the close", opened);
    if (opened != 0) return;
    CheckProperties(port);
    Check(PortSetReadTimeouts(port) == 0, "SetCommTimeouts", 0);
    for (std::uint8_t byte : {0x11, 0x00, 0x05, 0x01, 0x17}) {
        Check(PortWriteByte(port, byte) == 0, "write", byte);
    }
    CheckReads(port);
    if (Say("inspect bytes") != "inspected") Check(false, "the other end did not inspect", 0);
    PortPurgeReceive(port);
    PortClose(port);
}

int Run(int number) {
    CheckLinkOpen(number);
    CheckPortCalls(number);
    return gFailures;
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
    const int number = argc > 1 ? std::atoi(argv[1]) : 7;
    const int failures = quor::Run(number);
    std::printf("done %d\n", failures);
    return failures;
}
