// The server's socket layer: what cpp-httplib leaves to its user, kept out
// of the library. Every connection counts against its client's address, and
// every request's head (its request line and headers) is read here first,
// whole, within a bound of time, and refused before any routing when two
// programs could read it two ways: Content-Length headers that differ, one
// beside Transfer-Encoding, a transfer coding other than chunked, a header
// line without a colon, a space before the colon, or a line folded onto the
// one before. Only a head that passes reaches the library, byte for byte,
// but for a Content-Length of 0 where it gives neither that nor
// Transfer-Encoding (no body, which the library would wait for).
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace quor::tools {

struct ConnectionLimits {
    std::chrono::milliseconds headTime{10000};  // a request's whole head, from its first byte
    int perClient = 32;                         // connections open at once from one address
};

class GuardedServer : public httplib::Server {
  public:
    explicit GuardedServer(ConnectionLimits limits) : limits_(limits) {}

    // The address the listening socket is bound to ("127.0.0.1", "::"), and
    // whether it reaches this machine only. False when nothing is bound.
    bool BoundAddress(std::string* address, bool* loopback) const;
    // Sets how many connections the kernel queues before they are accepted
    // (the library listens with a fixed 5). False when nothing is bound.
    bool SetListenBacklog(int backlog);

  private:
    bool process_and_close_socket(socket_t sock) override;
    bool Serve(socket_t sock);
    bool Stopping() const { return svr_sock_ == INVALID_SOCKET; }

    const ConnectionLimits limits_;
    std::mutex mutex_;
    std::map<std::string, int> open_;  // connections by client address
};

// Whether a request's head is one every reader takes the same way: "" when
// it is, else why not, with the status to answer (400, 501); *framed, when
// given, tells whether it gives the length of a body (Content-Length or
// Transfer-Encoding).
std::string CheckRequestHead(const std::string& head, int* status, bool* framed = nullptr);

}  // namespace quor::tools
