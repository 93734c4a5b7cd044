// The access log of quorctl serve: a line for each request answered, in the
// common log format, appended to a file that another program may rotate.
// The path is logged without its query, and no header is, so that no token
// or secret given in a request lands in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quor::tools {

class AccessLog {
  public:
    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens the file to append to (made readable by its owner and group
    // only): false with a message.
    bool Open(const std::string& path, std::string* error);
    void Write(const httplib::Request& req, const httplib::Response& res);

  private:
    std::mutex mutex_;
    int fd_ = -1;
};

// A request's line: HOST - - [DD/Mon/YYYY:HH:MM:SS +0000] "METHOD PATH
// VERSION" STATUS BYTES, every byte outside printable ASCII, a quote and a
// backslash written as \xHH.
std::string AccessLogLine(const std::string& remote, std::int64_t nowMs, const std::string& method,
                          const std::string& path, const std::string& version, int status, std::size_t bytes);

}  // namespace quor::tools
