// The page and the HTTP API of quorctl serve, over the link's owner
// (tools/README.md lists the API). Every answer comes from what the owner
// has published or from an action queued to it; a request never waits on
// the serial line itself, and nothing in a request names a file.
#pragma once

#include <memory>
#include <string>

#include "tools/serve/access_log.h"
#include "tools/serve/guard.h"
#include "tools/serve/link_owner.h"
#include "tools/serve/station_cycles.h"

namespace quor::tools {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;                // 0: any free port (tests)
    std::string token;              // empty: no token asked for (loopback only)
    bool metricsOpen = false;       // GET /metrics without the token
    double requestsPerSecond = 50;  // per client address, with bursts of twice that
    int maxEventClients = 64;       // open event streams at once
    ConnectionLimits connections;   // per client, and the time for a request's head
    AccessLog* accessLog = nullptr;            // a line for each request
    const StationCycles* station = nullptr;    // station mode: shown on the page and in the metrics
};

// "HOST:PORT" with HOST a name, an IPv4 address or [IPv6]. false when it
// is not that or the port is outside 0..65535.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);
// Whether host names this machine only: localhost, an IPv4 address of
// 127.0.0.0/8 in dotted decimal, or ::1. Only the text is judged; Bind
// judges the address a name gives.
bool IsLoopbackHost(const std::string& host);
// Whether a Host header names this machine only, at port: localhost, an
// IPv4 address of 127.0.0.0/8 or [::1], each with :port (left out only for
// port 80). Any other name may be one that a page elsewhere points here.
bool IsLoopbackHostHeader(const std::string& header, int port);

// The token in the file at path, or a new random one written there (only
// the owner may read it) when the file does not exist. false with a message.
bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created, std::string* error);

class ServeHttp {
  public:
    ServeHttp(LinkOwner& link, ServeOptions options);
    ~ServeHttp();
    ServeHttp(const ServeHttp&) = delete;
    ServeHttp& operator=(const ServeHttp&) = delete;

    // Binds the listening socket: the port bound, or -1 with a message.
    // Without a token, an address that reaches other machines is refused
    // whatever name gave it: -2 with a message.
    int Bind(std::string* error);
    // Serves until Stop; call after Bind, on a thread of its own.
    void Run();
    // Closes the socket and ends the event streams within a second.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quor::tools
