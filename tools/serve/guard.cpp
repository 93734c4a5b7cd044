/*
 * Stands between accepted sockets and cpp-httplib, so that the library parses only requests whose
 * head came in time, within a size and with one clear body length. process_and_close_socket counts
 * the client's connections and refuses those over the limit; Serve then loops over the requests of
 * one connection. For each it has RequestStream buffer the whole head, passes a copy through
 * CheckRequestHead, and hands the stream to process_request, which reads the same bytes from the
 * buffer. The counts are shared between connections and guarded by mutex_; a RequestStream belongs
 * to one connection and has no lock.
 */
#include "tools/serve/guard.h"

#ifdef _WIN32
// Windows sockets, which httplib.h has included, under the POSIX names used here.
#define MSG_NOSIGNAL 0
#define SHUT_RDWR SD_BOTH
// Defined at global scope because the code below calls ::poll and ::close.
static int poll(pollfd* entries, unsigned long count, int timeout) { return ::WSAPoll(entries, count, timeout); }
static int close(SOCKET sock) { return ::closesocket(sock); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

namespace quor::tools {
namespace {

using Clock = std::chrono::steady_clock;

// More than any request of the API or the page needs, with room for long
// cookies a browser may add.
constexpr std::size_t kMaxHeadBytes = 65536;
// How often a wait looks whether the server is stopping.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// An IPv4 client of an IPv6 socket appears as a mapped address; giving its last four bytes as
// plain IPv4 makes the text, and so the count per client, the same on either kind of socket.
// Another address family gives an empty text and leaves port alone.
std::string AddressText(const sockaddr_storage& address, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
        *port = ntohs(v6.sin6_port);
    }
    return text;
}

bool IsLoopbackAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24 == 127;
    }
    if (address.ss_family != AF_INET6) return false;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

const char* Reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Service Unavailable";
    }
}

// The socket with what has been read from it and not yet taken: the head is
// read ahead whole, and cpp-httplib then reads it from here as from the
// socket. Every wait is cut into slices that notice a stopping server.
class RequestStream : public httplib::Stream {
  public:
    RequestStream(socket_t sock, std::chrono::microseconds readTimeout,
                  std::chrono::microseconds writeTimeout, std::function<bool()> stopping)
        : sock_(sock),
          readTimeout_(readTimeout),
          writeTimeout_(writeTimeout),
          stopping_(std::move(stopping)) {}

    // Bytes read ahead must count as readable: a body that came with the head is no longer in the
    // socket, and a poll for it would wait in vain.
    bool is_readable() const override { return Buffered() || Wait(POLLIN, Clock::now() + readTimeout_); }
    bool is_writable() const override { return Wait(POLLOUT, Clock::now() + writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!Buffered()) {
            ssize_t got = Fill(Clock::now() + readTimeout_);
            if (got <= 0) return got;
        }
        std::size_t n = std::min(size, buffer_.size() - start_);
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process. send may take less than size, so a caller has to go
        // by the result, as Refuse does.
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(false, &ip, &port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(true, &ip, &port); }
    socket_t socket() const override { return sock_; }

    bool Buffered() const { return start_ < buffer_.size(); }

    // Waits for the first byte of a request.
    bool WaitForRequest(Clock::time_point until) const { return Buffered() || Wait(POLLIN, until); }

    enum class Head { kWhole, kClosed, kSlow, kLarge };

    // Reads on until a whole head is buffered: through the first empty line.
    Head ReadHead(Clock::time_point until, std::string* head) {
        for (;;) {
            std::size_t end = HeadEnd();
            // Once the end is known the limit applies to the head alone, since body bytes may
            // follow it; until then everything unread counts as head.
            if (end != std::string::npos ? end - start_ > kMaxHeadBytes
                                         : buffer_.size() - start_ > kMaxHeadBytes)
                return Head::kLarge;
            if (end != std::string::npos) {
                *head = buffer_.substr(start_, end - start_);
                return Head::kWhole;
            }
            ssize_t got = Fill(until);
            if (got == 0) return Head::kClosed;
            // Fill gives -1 for a timeout, an error and a stopping server alike; the clock tells
            // the first, which earns a 408, from the others.
            if (got < 0) return Clock::now() >= until ? Head::kSlow : Head::kClosed;
        }
    }

    // A short JSON answer and the end of the connection; retryAfter, in
    // seconds, when the client may come back.
    void Refuse(int status, const std::string& why, int retryAfter = 0) {
        // why goes into the JSON unescaped, so it must hold no quote, backslash or control
        // character; the callers here pass fixed texts.
        std::string body = "{\"error\": \"" + why + "\"}\n";
        std::string text =
            "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" +
            (retryAfter > 0 ? "Retry-After: " + std::to_string(retryAfter) + "\r\n" : std::string()) +
            "Connection: close\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < text.size();) {
            ssize_t n = write(text.data() + sent, text.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Gives the head just read a Content-Length of 0: a request with neither
    // that nor Transfer-Encoding has no body (HTTP/1.1), where the library
    // would wait for the connection's end to take one.
    void MarkNoBody() {
        std::size_t end = HeadEnd();
        if (end == std::string::npos) return;
        // Inserts before the empty line, which starts one or two bytes back from end. For "GET /
        // HTTP/1.1\r\n\r\n" at offset 0, end is 18 and byte 16 is '\r', so the header goes in at
        // 16; with a bare \n as the empty line it goes in at end - 1.
        buffer_.insert(buffer_[end - 2] == '\r' ? end - 2 : end - 1, "Content-Length: 0\r\n");
    }

  private:
    // The offset just past the empty line that ends the head, if buffered.
    std::size_t HeadEnd() const {
        // Lines may end in \n or \r\n, even mixed. An ending cut off by the last receive is not
        // matched yet; the next search begins at start_ again and finds it.
        for (std::size_t at = buffer_.find('\n', start_); at != std::string::npos;
             at = buffer_.find('\n', at + 1)) {
            if (at + 1 < buffer_.size() && buffer_[at + 1] == '\n') return at + 2;
            if (at + 2 < buffer_.size() && buffer_[at + 1] == '\r' && buffer_[at + 2] == '\n') return at + 3;
        }
        return std::string::npos;
    }

    bool Wait(short events, Clock::time_point until) const {
        for (;;) {
            if (stopping_()) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{sock_, events, 0};
            // left is cut to whole milliseconds, so the 1 added lets the last poll run past until:
            // with 7.4 ms left it waits 8. ReadHead relies on that to tell a timeout from a closed
            // connection.
            int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kWaitSlice).count()) + 1);
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    // Reads what has arrived: the bytes added, 0 when the client closed,
    // -1 on an error or when nothing came in time.
    ssize_t Fill(Clock::time_point until) {
        if (!Wait(POLLIN, until)) return -1;
        char chunk[16384];
        ssize_t got = ::recv(sock_, chunk, sizeof chunk, 0);
        if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
        return got;
    }

    void Address(bool local, std::string* ip, int* port) const {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if ((local ? ::getsockname(sock_, raw, &size) : ::getpeername(sock_, raw, &size)) == 0)
            *ip = AddressText(address, port);
    }

    const socket_t sock_;
    const std::chrono::microseconds readTimeout_, writeTimeout_;
    const std::function<bool()> stopping_;
    std::string buffer_;
    std::size_t start_ = 0;
};

std::chrono::microseconds Timeout(time_t seconds, time_t microseconds) {
    return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

}  // namespace

// Returns the reason for refusing, with the answer's code in *status, or an empty string. Refuses
// heads whose body length two parsers could read differently, as one of them would take part of a
// body for the next request. framed is written only on success and says whether the head itself
// sets the body's length.
std::string CheckRequestHead(const std::string& head, int* status, bool* framed) {
    *status = 400;
    std::string length;
    int codings = 0;
    std::size_t begin = head.find('\n');  // the request line is cpp-httplib's to judge
    while (begin != std::string::npos && begin + 1 < head.size()) {
        std::size_t end = head.find('\n', begin + 1);
        std::string line = head.substr(begin + 1, (end == std::string::npos ? head.size() : end) - begin - 1);
        begin = end;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') return "a header line is folded onto the one before";
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) return "a header line has no colon";
        std::string name = Lower(line.substr(0, colon));
        if (name.empty() || name.find_first_of(" \t") != std::string::npos)
            return "a header name is empty or has a space before its colon";
        std::string value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            // Any eighteen digits fit a signed 64-bit integer; nineteen might not.
            if (value.empty() || value.size() > 18 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return "Content-Length is not a number";
            // Compared as text: 5 given twice passes, 5 and 05 do not.
            if (!length.empty() && value != length) return "two Content-Length headers differ";
            length = value;
        } else if (name == "transfer-encoding") {
            ++codings;
            if (Lower(value) != "chunked") {
                *status = 501;
                return "the only transfer coding taken is chunked";
            }
        }
    }
    if (codings > 1) return "Transfer-Encoding is given twice";
    if (codings > 0 && !length.empty()) return "Content-Length and Transfer-Encoding together";
    if (framed != nullptr) *framed = codings > 0 || !length.empty();
    return "";
}

bool GuardedServer::BoundAddress(std::string* address, bool* loopback) const {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (svr_sock_ == INVALID_SOCKET ||
        ::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return false;
    int port = 0;
    *address = AddressText(bound, &port);
    *loopback = IsLoopbackAddress(bound);
    return true;
}

// Calls listen on the library's own socket, so it has to follow the bind; before that the socket
// is invalid and the result is false.
bool GuardedServer::SetListenBacklog(int backlog) {
    return svr_sock_ != INVALID_SOCKET && ::listen(svr_sock_, backlog) == 0;
}

// A connection is counted before it is judged and uncounted whether served or refused, so the two
// locked blocks must stay paired. With perClient 2, a third connection makes the count 3, gets a
// 503 and takes it back to 2. The lock is not held in between, or one connection would hold up the
// others.
bool GuardedServer::process_and_close_socket(socket_t sock) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int port = 0;
    std::string client;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
        client = AddressText(peer, &port);
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        admitted = ++open_[client] <= limits_.perClient;
    }
    bool served = false;
    if (admitted) {
        served = Serve(sock);
    } else {
        // Refuse only writes, so the read timeout may be zero. The predicate is always false so
        // that a stopping server still sends the answer.
        RequestStream(sock, {}, Timeout(write_timeout_sec_, write_timeout_usec_), [] {
            return false;
        }).Refuse(503, "too many connections from this address", 1);  // a slot frees as one ends
    }
    {
        std::lock_guard lock(mutex_);
        if (--open_[client] == 0) open_.erase(client);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

bool GuardedServer::Serve(socket_t sock) {
    RequestStream stream(sock, Timeout(read_timeout_sec_, read_timeout_usec_),
                         Timeout(write_timeout_sec_, write_timeout_usec_), [this] { return Stopping(); });
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && !Stopping(); --left) {
        if (!stream.WaitForRequest(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_))) break;
        std::string head;
        // The head's time starts once its first byte is there and covers all of it, so sending a
        // byte now and then does not extend it.
        switch (stream.ReadHead(Clock::now() + limits_.headTime, &head)) {
            case RequestStream::Head::kWhole:
                break;
            case RequestStream::Head::kSlow:
                stream.Refuse(408, "the request's head took too long");
                return served;
            case RequestStream::Head::kLarge:
                stream.Refuse(431, "the request's head is too large");
                return served;
            case RequestStream::Head::kClosed:
                return served;
        }
        int status = 400;
        bool framed = false;
        std::string why = CheckRequestHead(head, &status, &framed);
        if (!why.empty()) {
            // Ends the connection, because after a head with a doubtful length the start of the
            // next request is unknown.
            stream.Refuse(status, why);
            return served;
        }
        if (!framed) stream.MarkNoBody();
        bool closed = false;
        // At left == 1 the library is told that this is the connection's last request. Bytes of a
        // following request stay in the stream's buffer for the next turn.
        served = process_request(stream, left == 1, closed, nullptr);
        if (!served || closed) break;
    }
    return served;
}

}  // namespace quor::tools
