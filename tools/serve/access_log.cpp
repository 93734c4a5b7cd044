/*
 * Appends one line to a file for each request it is given. Open sets the descriptor that Write
 * uses and takes no lock, so it has to finish before requests are served. Write builds the text
 * through AccessLogLine outside the mutex and holds the mutex just for the system call. Text taken
 * from the request passes through Clean, so a client cannot end a line early or add one of its
 * own.
 */
#include "tools/serve/access_log.h"

#include <fcntl.h>
#include <httplib.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "tools/common/errors.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/start_time.h"

namespace quor::tools {
namespace {

// At most this much of a field: a long path cannot make a long line.
constexpr std::size_t kMaxField = 512;

// The limit counts bytes before escaping, so a field of 512 control bytes grows to 2048
// characters. Escaping the quote and the backslash too keeps the end of a quoted field
// unambiguous.
std::string Clean(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMaxField; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kMaxField) out += "...";
    return out;
}

}  // namespace

std::string AccessLogLine(const std::string& remote, std::int64_t nowMs, const std::string& method,
                          const std::string& path, const std::string& version, int status, std::size_t bytes) {
    const std::string when = FormatTime(static_cast<std::time_t>(nowMs / 1000), "%d/%b/%Y:%H:%M:%S +0000", true);
    // With no '?', find gives npos and substr keeps the whole path.
    std::string query = path.substr(0, path.find('?'));
    return Clean(remote.empty() ? "-" : remote) + " - - [" + when + "] \"" + Clean(method) + " " + Clean(query) +
           " " + Clean(version) + "\" " + std::to_string(status) + " " + std::to_string(bytes) + "\n";
}

AccessLog::~AccessLog() {
#ifdef _WIN32
    if (fd_ >= 0) ::_close(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
}

bool AccessLog::Open(const std::string& path, std::string* error) {
#ifdef _WIN32
    fd_ = ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
#endif
    if (fd_ < 0) {
        *error = "cannot open the log " + path + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

void AccessLog::Write(const httplib::Request& req, const httplib::Response& res) {
    // Without an open file this does nothing, so callers need not ask whether there is a log.
    if (fd_ < 0) return;
    std::string line =
        AccessLogLine(req.remote_addr, NowMs(), req.method, req.path, req.version, res.status, res.body.size());
    std::lock_guard lock(mutex_);
    // One write of a whole line: O_APPEND keeps lines of several writers whole.
#ifdef _WIN32
    [[maybe_unused]] int written = ::_write(fd_, line.data(), static_cast<unsigned>(line.size()));
#else
    [[maybe_unused]] ssize_t written = ::write(fd_, line.data(), line.size());
#endif
}

}  // namespace quor::tools
