// The page and the HTTP API of quorctl serve, over the link's owner
// (tools/README.md lists the API). Every answer comes from what the owner
// has published or from an action queued to it; a request never waits on
// the serial line itself, and nothing in a request names a file.
#pragma once

#include <memory>
#include <string>

#include "tools/serve/link_owner.h"

namespace quor::tools {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;                // 0: any free port (tests)
    std::string token;              // empty: no token asked for (loopback only)
    bool metricsOpen = false;       // GET /metrics without the token
    double requestsPerSecond = 50;  // per client address, with bursts of twice that
    int maxEventClients = 64;       // open event streams at once
};

// "HOST:PORT" with HOST a name, an IPv4 address or [IPv6]. false when it
// is not that or the port is outside 0..65535.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);
// Whether host is on this machine only: localhost, 127.0.0.0/8, ::1.
bool IsLoopbackHost(const std::string& host);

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
