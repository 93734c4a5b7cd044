// A scripted stand-in for the analyser at the port seam. A test sets its
// modem lines, queues reply bytes, injects failures and reacts to what the
// library does through onEvent; the fake records every write and line
// change. Single-threaded: the test drives the link functions itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_endpoint.h"
#include "timing/micro_clock.h"

namespace quor::testing {

struct FakeEndpoint {
    // What the port says of itself and its current rate.
    PortProperties properties{kServiceSerial, kSubTypeRs232, kCapDtrDsr | kCapRtsCts, 115200, 0, 0};
    std::uint32_t baud = 9600;

    // Line levels: RTS and DTR as the library set them, CTS/DSR as kModem* bits.
    bool rts = false;
    bool dtr = false;
    std::uint32_t modem = 0;

    // Injected failures: 0 means the call works, else the error it returns.
    int openError = 0;
    int propertiesError = 0;
    int setBaudError = 0;
    int modemError = 0;
    int modemReadsBeforeError = 0;  // successful status reads before modemError applies
    int writeError = 0;
    int readError = 0;
    int rtsError = 0;  // a failed change leaves the line as it was and is not recorded
    int dtrError = 0;
    int purgeError = 0;

    // Record of what the library did. lines holds "R1", "T0", ... in order.
    std::vector<std::uint8_t> written;
    std::vector<std::string> lines;
    std::vector<std::string> events;  // lines, "W<hex>", "P" (purge), "O", "C", "B<baud>"
    int opens = 0;
    int closes = 0;
    int purges = 0;
    int modemReads = 0;
    int reads = 0;
    int emptyReads = 0;

    // The script: called after each line change ('R', 'T' with the level),
    // byte written ('W' with the byte) and purge ('P').
    std::function<void(FakeEndpoint&, char, int)> onEvent;
    // Called at the start of every read, before anything is delivered.
    std::function<void(FakeEndpoint&)> onRead;
    // Called as every read returns: where a test holds the library's thread
    // up, as a busy machine would.
    std::function<void(FakeEndpoint&)> afterRead;
    // Each read: bytes wanted, and how many line changes had been made by then.
    struct ReadCall {
        int wanted;
        std::size_t linesBefore;
    };
    std::vector<ReadCall> readCalls;
    std::uint32_t rxSize = 0;  // queue sizes the library asked for
    std::uint32_t txSize = 0;

    // Bytes that become readable at a time on the library's clock.
    struct Arrival {
        double at;
        std::uint8_t byte;
    };
    std::deque<Arrival> incoming;
    std::deque<std::uint8_t> received;  // readable now

    // Line toggles that take effect at a time on the library's clock.
    struct Toggle {
        double at;
        std::uint32_t bits;
    };
    std::vector<Toggle> toggles;

    void ToggleAfter(std::uint32_t bits, double micros) {
        toggles.push_back({ElapsedMicros() + micros, bits});
    }
    void Arrive(const std::vector<std::uint8_t>& bytes, double micros) {
        const double at = ElapsedMicros() + micros;
        for (std::uint8_t b : bytes) incoming.push_back({at, b});
    }
    void ArriveNow(std::uint8_t byte) { received.push_back(byte); }

    // Brings toggles and arrivals up to now.
    void Advance() {
        const double now = ElapsedMicros();
        for (auto it = toggles.begin(); it != toggles.end();) {
            if (it->at <= now) {
                modem ^= it->bits;
                it = toggles.erase(it);
            } else {
                ++it;
            }
        }
        while (!incoming.empty() && incoming.front().at <= now) {
            received.push_back(incoming.front().byte);
            incoming.pop_front();
        }
    }

    PortEndpoint Endpoint() {
        PortEndpoint e{};
        e.context = this;
        e.open = [](void* c) { return Self(c).Open(); };
        e.close = [](void* c) {
            Self(c).closes++;
            Self(c).events.push_back("C");
        };
        e.getProperties = [](void* c, PortProperties* p) {
            *p = Self(c).properties;
            return Self(c).propertiesError;
        };
        e.getLineSettings = [](void* c, LineSettings* s) {
            *s = LineSettings{};
            s->baudRate = Self(c).baud;
            return 0;
        };
        e.setLineSettings = [](void* c, const LineSettings* s) { return Self(c).SetBaud(s->baudRate); };
        e.getModemStatus = [](void* c, std::uint32_t* s) { return Self(c).ModemStatus(s); };
        e.setRts = [](void* c, bool r) { return Self(c).Line('R', r, &Self(c).rts, Self(c).rtsError); };
        e.setDtr = [](void* c, bool r) { return Self(c).Line('T', r, &Self(c).dtr, Self(c).dtrError); };
        e.writeByte = [](void* c, std::uint8_t b) { return Self(c).Write(b); };
        e.read = [](void* c, std::uint8_t* buf, int wanted, int* got) {
            return Self(c).Read(buf, wanted, got);
        };
        e.purgeReceive = [](void* c) { return Self(c).Purge(); };
        e.setupQueues = [](void* c, std::uint32_t rx, std::uint32_t tx) {
            Self(c).rxSize = rx;
            Self(c).txSize = tx;
            return 0;
        };
        return e;
    }

  private:
    static FakeEndpoint& Self(void* c) { return *static_cast<FakeEndpoint*>(c); }

    void Notify(char what, int value) {
        if (onEvent) onEvent(*this, what, value);
    }
    int Open() {
        opens++;
        events.push_back("O");
        return openError;
    }
    int SetBaud(std::uint32_t b) {
        if (setBaudError != 0) return setBaudError;
        baud = b;
        char entry[16];
        std::snprintf(entry, sizeof entry, "B%u", static_cast<unsigned>(b));
        events.push_back(entry);
        return 0;
    }
    int ModemStatus(std::uint32_t* status) {
        Advance();
        if (modemError != 0 && modemReads >= modemReadsBeforeError) return modemError;
        modemReads++;
        *status = modem;
        return 0;
    }
    int Line(char what, bool raised, bool* level, int error) {
        if (error != 0) return error;
        *level = raised;
        const char entry[3] = {what, raised ? '1' : '0', '\0'};
        lines.push_back(entry);
        events.push_back(entry);
        Notify(what, raised ? 1 : 0);
        return 0;
    }
    int Write(std::uint8_t b) {
        if (writeError != 0) return writeError;
        written.push_back(b);
        char hex[8];
        std::snprintf(hex, sizeof hex, "W%02X", b);
        events.push_back(hex);
        Notify('W', b);
        return 0;
    }
    int Purge() {
        if (purgeError != 0) return purgeError;
        Advance();
        purges++;
        received.clear();
        events.push_back("P");
        Notify('P', 0);
        return 0;
    }
    // Like the driver: what has arrived at once, else up to 10 ms for a first byte.
    int Read(std::uint8_t* buffer, int wanted, int* got) {
        reads++;
        *got = 0;
        readCalls.push_back({wanted, lines.size()});
        if (onRead) onRead(*this);
        if (readError != 0) return readError;
        Advance();
        const double limit = ElapsedMicros() + 10000;
        while (received.empty() && ElapsedMicros() < limit) {
            if (!incoming.empty() && incoming.front().at <= limit) {
                while (ElapsedMicros() < incoming.front().at) {
                }
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            Advance();
        }
        while (*got < wanted && !received.empty()) {
            buffer[(*got)++] = received.front();
            received.pop_front();
        }
        if (*got == 0) emptyReads++;
        if (afterRead) afterRead(*this);
        return 0;
    }
};

}  // namespace quor::testing
