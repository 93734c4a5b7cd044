// What quorctl checks before anything is sent: the ranges the library
// enforces, the calendar, and the files it will write.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

namespace quor::tools {

// The library's exports as its list names them (quorfunctions.h), each with
// whether device type 1 lacks what it reads or sets: a QUOR_TYPE2_FUNCTION
// row, refused there with ERR_NOT_SUPPORTED.
struct ExportRow {
    std::string_view name;
    bool type2Only;
};
inline constexpr ExportRow kExportRows[] = {
#define QUOR_FUNCTION(name, parameters) {#name, false},
#define QUOR_TYPE2_FUNCTION(name, parameters) {#name, true},
#include "quorfunctions.h"
#undef QUOR_TYPE2_FUNCTION
#undef QUOR_FUNCTION
};

// The row's place in the list, or -1. A place rather than a pointer: under
// GCC's undefined-behaviour sanitizer no address compares with null at
// compile time.
constexpr int FindExportRow(std::string_view name) {
    for (int i = 0; i < static_cast<int>(std::size(kExportRows)); ++i) {
        if (kExportRows[i].name == name) return i;
    }
    return -1;
}

// An export named in quorctl's code, found in the list as it is compiled:
// a name that is no export does not build. Null names none.
class ExportName {
  public:
    consteval ExportName(const char* name) : index_(name != nullptr ? FindExportRow(name) : -1) {
        if (name != nullptr && index_ < 0) throw "not an export of quorfunctions.h";
    }
    constexpr const ExportRow* row() const { return index_ < 0 ? nullptr : &kExportRows[index_]; }

  private:
    int index_;
};

// Whether an analyser of deviceType lacks what the export reads or sets.
constexpr bool AnalyserLacks(int deviceType, ExportName name) {
    const ExportRow* row = name.row();
    return deviceType == 1 && row != nullptr && row->type2Only;
}

// The analyser's most channels, at gain code 0: channel numbers run below it.
constexpr int kMostChannels = 16384;

// The library's ranges (quordll.h), inclusive.
constexpr int kMaxPort = 9;
constexpr int kMinGain = 129;
constexpr int kMaxGain = kMostChannels;  // a gain is a number of channels
constexpr int kMaxThreshold = 32767;
constexpr int kMaxGroup = 128;
constexpr int kMaxPreset = 16777215;
constexpr int kMaxLock = 65535;
// The analyser runs at 115200 / n for a divisor n of one byte (1..255); the
// library refuses any other rate.
constexpr int kMaxBaud = 115200;
constexpr int kMaxBaudDivisor = 255;
constexpr bool IsLinkRate(long long rate) {
    return rate > 0 && rate <= kMaxBaud && kMaxBaud % rate == 0 && kMaxBaud / rate <= kMaxBaudDivisor;
}
// All memory groups together: group times channels must stay below it.
constexpr int kMemoryChannels = 32768;

// A whole number, decimal or 0x-prefixed hexadecimal (no octal: a leading
// zero is decimal), within [low, high].
bool ParseWholeNumber(const std::string& text, long long low, long long high, long long* value);

// The channels a gain value (129..16384, as QuorSetGain takes it) gives, as
// the library rounds it: the next power of two, at least 256. Not the
// 3-bit gain code of the status record.
int ChannelsForGainValue(int gain);

// "MM/DD/CCYY" of a day that exists, in the years the analyser's clock
// keeps (1900..2099); "HH:MM:SS" of a time of day. Empty when good, else
// what is wrong.
std::string CheckDateText(const std::string& text);
std::string CheckTimeText(const std::string& text);

// Whether a file can be written at path without writing it: an existing
// file must be writable, and the folder that will hold it (and its
// temporary, file_write.h) must exist and be writable.
// 0, or the system's error number (ENOENT, EACCES, EISDIR, ...).
int CheckOutputPath(const std::string& path);

}  // namespace quor::tools
