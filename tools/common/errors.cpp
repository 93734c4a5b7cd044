/*
 * Turns a result code into text for the user: a description and, for some codes, a hint on what to
 * try. The sign picks the source of the description: positive numbers go to the operating system's
 * text, zero and negative ones to a table built at compile time from the library's error list. The
 * functions hold no state of their own and can be called in any order.
 */
#include "tools/common/errors.h"

#include <cerrno>
#include <cstring>

#include "quordll.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quor::tools {
namespace {

// The list is included inside the array's braces, so each QUOR_ERROR entry becomes one row; #name
// gives the identifier's spelling, unexpanded.
#define QUOR_ERROR(code, name, message) {code, #name, message},
constexpr ErrorInfo kErrors[] = {
#include "quorerrors.h"
};
#undef QUOR_ERROR

}  // namespace

// The row returned lives in the static table: it stays valid for the whole run and must not be
// freed.
const ErrorInfo* FindError(int code) {
    for (const ErrorInfo& info : kErrors) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

std::string SystemErrorText(int number) {
#ifdef _WIN32
    // A message too long for this buffer makes the call return 0, which gives the unknown text
    // below.
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(number), 0, text, sizeof text, nullptr);
    // System messages often end in a stop and a line break: "Access is denied.\r\n" loses three
    // characters here.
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

const char* RemedyFor(int code) {
    switch (code) {
        case ERR_READ_TIMEOUT:
        case ERR_LINK_CLOSED:
        case ERR_NO_ANSWER:
            return "check that the analyser is switched on and its cable is in this port; an analyser "
                   "that is asleep or in block mode needs --power-up; a long cable may need a lower --baud";
        case ERR_STATUS_CHECKSUM:
        case ERR_DATA_CHECKSUM:
            return "the line garbles the replies: try a lower --baud or a shorter cable";
        case ERR_NOT_SERIAL_PORT:
            return "this device is not a serial port: give the analyser's with --port N or --device PATH "
                   "(quorctl ports lists them)";
        case ERR_NO_HANDSHAKE_LINES:
            return "the port or its adapter must carry RTS, CTS, DTR and DSR: use one with all the "
                   "handshake lines";
        case ERR_DEVICE_TYPE:
            return "leave out --type to accept either device type";
        default:
            break;
    }
#ifdef _WIN32
    if (code == ERROR_FILE_NOT_FOUND)
        return "there is no such device here: check --port or --device (quorctl ports lists them)";
    if (code == ERROR_ACCESS_DENIED) return "another program may have the port open";
#else
    // ENOENT is a missing path; ENXIO and ENODEV can come from a device node with no device behind
    // it.
    if (code == ENOENT || code == ENXIO || code == ENODEV)
        return "there is no such device here: check --port or --device (quorctl ports lists them)";
    if (code == EACCES || code == EPERM)
        return "you may not open the port: join the group that owns the device (often dialout) and log in "
               "again";
    if (code == EBUSY) return "another program has the port open";
#endif
    return nullptr;
}

}  // namespace quor::tools
