// Every result of the library in words: the library's codes by name and
// message, positive numbers as the system's error text.
#pragma once

#include <string>

namespace quor::tools {

struct ErrorInfo {
    int code;
    const char* name;     // e.g. "ERR_READ_TIMEOUT"
    const char* message;  // lower case, no final stop
};

// The row for a library code, or null for any other value.
const ErrorInfo* FindError(int code);

// "ERR_READ_TIMEOUT (-27): the analyser's reply did not arrive in time",
// "system error 2: No such file or directory", "unknown library error -99".
std::string DescribeResult(int code);

// The system's text for a positive error number (errno or GetLastError).
std::string SystemErrorText(int number);

// What to try after a failure to reach the analyser, or null when the code
// suggests nothing in particular.
const char* RemedyFor(int code);

}  // namespace quor::tools
