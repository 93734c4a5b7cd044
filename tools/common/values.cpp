/*
 * Checks values given as text before they are used, and works out the channel count for a gain.
 * The text checks test the shape first and the ranges after, because the later steps index into
 * the text or a table on the strength of the earlier ones. Results come in three forms: true or
 * false for numbers, an empty string or a complaint for dates and times, and 0 or a system error
 * number for paths. Only the path check looks at the file system.
 */
#include "tools/common/values.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#define QUOR_ACCESS _access
constexpr int kWritable = 2;
constexpr int kSearchable = 0;  // folders have no execute bit there
#else
#include <fcntl.h>
#include <unistd.h>
#define QUOR_ACCESS access
constexpr int kWritable = W_OK;
// Creating a file in a folder takes search permission as well as write permission.
constexpr int kSearchable = X_OK;
#endif

namespace quor::tools {
namespace {

// 1900 is not a leap year, 2000 is.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be known to be 1 to 12.
int DaysInMonth(int month, int year) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Two digits at text[at]; -1 if they are not.
int TwoDigits(const std::string& text, std::size_t at) {
    // No bounds test here: the caller must have checked the length.
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (!digit(at) || !digit(at + 1)) return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

bool ParseWholeNumber(const std::string& text, long long low, long long high, long long* value) {
    bool negative = !text.empty() && text[0] == '-';
    // One minus sign is taken off before the prefix is looked for, so "-0x10" gives -16, while
    // "--5" fails the digit test.
    std::string digits = negative ? text.substr(1) : text;
    // A bare "0x" is not taken as hexadecimal and then fails on its x.
    bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (hex) digits = digits.substr(2);
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        return false;
    }
    // strtoll reports overflow through errno, which it does not clear on success.
    errno = 0;
    long long parsed = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0) return false;
    if (negative) parsed = -parsed;
    // value is left untouched on every refusal.
    if (parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

int ChannelsForGainValue(int gain) {
    // Doubles from 256: 129 gives 256, 257 gives 512, 16384 stays.
    int channels = 256;
    while (channels < gain) channels *= 2;
    return channels;
}

std::string CheckDateText(const std::string& text) {
    if (text.size() != 10 || text[2] != '/' || text[5] != '/') return "a date is MM/DD/CCYY";
    int month = TwoDigits(text, 0), day = TwoDigits(text, 3), century = TwoDigits(text, 6);
    int yearInCentury = TwoDigits(text, 8);
    if (month < 0 || day < 0 || century < 0 || yearInCentury < 0) return "a date is MM/DD/CCYY";
    if (century != 19 && century != 20) return "the analyser's clock keeps the years 1900 to 2099";
    int year = century * 100 + yearInCentury;
    if (month < 1 || month > 12) return "there is no month " + text.substr(0, 2);
    // Comes after the month test, which DaysInMonth relies on.
    if (day < 1 || day > DaysInMonth(month, year)) return text + " is not a day of the calendar";
    return "";
}

std::string CheckTimeText(const std::string& text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return "a time is HH:MM:SS";
    int hours = TwoDigits(text, 0), minutes = TwoDigits(text, 3), seconds = TwoDigits(text, 6);
    if (hours < 0 || minutes < 0 || seconds < 0) return "a time is HH:MM:SS";
    if (hours > 23 || minutes > 59 || seconds > 59) return text + " is not a time of day";
    return "";
}

int CheckOutputPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path file(path);
    // With an error code this does not throw; a missing file goes on to the folder checks.
    fs::file_status status = fs::status(file, error);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) return EISDIR;
        if (QUOR_ACCESS(path.c_str(), kWritable) != 0) return errno;
        // A device or a pipe is written as it is; a file is replaced by a new one beside it.
        if (!fs::is_regular_file(status)) return 0;
        std::error_code resolved;
        // Follows links, so the folder checked is the one that holds the real file.
        file = fs::canonical(file, resolved);
        if (resolved) return resolved.value();
    }
    fs::path folder = file.parent_path();
    // A bare file name has no parent and means the current folder.
    if (folder.empty()) folder = ".";
    fs::file_status folderStatus = fs::status(folder, error);
    if (!fs::exists(folderStatus)) return ENOENT;
    if (!fs::is_directory(folderStatus)) return ENOTDIR;
    if (QUOR_ACCESS(folder.string().c_str(), kWritable | kSearchable) != 0) return errno;
#ifndef _WIN32
    // The file is written as a new one beside it: make one and remove it.
    // Some folders take no new file whatever their permissions say (/proc,
    // a read-only mount for root).
    fs::path probe =
        folder / ("." + file.filename().string() + ".quorctl-check-" + std::to_string(::getpid()));
    // O_EXCL makes the open fail rather than touch a file that already has this name.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 0 : errno;
    ::close(fd);
    ::unlink(probe.c_str());
#endif
    return 0;
}

}  // namespace quor::tools
