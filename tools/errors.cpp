/*
 * Turns a result code into a line of text. Positive codes are the system's error numbers, and zero
 * or negative ones are looked up in a table built from quorerrors.h.
 */
#include "tools/errors.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quor::tools {
namespace {

// Each row of the included list becomes one table entry, with #name turning the identifier into
// its text.
#define QUOR_ERROR(code, name, message) {code, #name, message},
constexpr ErrorInfo kErrors[] = {
#include "quorerrors.h"
};
#undef QUOR_ERROR

}  // namespace

const ErrorInfo* FindError(int code) {
    for (const ErrorInfo& info : kErrors) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

std::string SystemErrorText(int number) {
#ifdef _WIN32
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(number), 0, text, sizeof text, nullptr);
    // Strips the closing full stop and line break, so the text fits inside a longer message.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) {
        text[--length] = '\0';
    }
    return length > 0 ? std::string(text) : "unknown system error";
#else
    return std::strerror(number);
#endif
}

std::string DescribeResult(int code) {
    if (code > 0) return "system error " + std::to_string(code) + ": " + SystemErrorText(code);
    const ErrorInfo* info = FindError(code);
    if (info == nullptr) return "unknown library error " + std::to_string(code);
    return std::string(info->name) + " (" + std::to_string(code) + "): " + info->message;
}

}  // namespace quor::tools
