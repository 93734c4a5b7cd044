// quorctl's run: the options that apply to every command, the session that
// holds the connection, and the commands themselves.
#pragma once

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/spectrum_document.h"
#include "tools/start_time.h"

namespace quor::tools {

// Exit codes (tools/README.md).
constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;         // the library or the analyser reported an error
constexpr int kExitUsage = 2;          // the command line is wrong
constexpr int kExitFile = 3;           // a file could not be written
constexpr int kExitInterrupted = 130;  // Ctrl-C ended a command that cannot stop early

struct GlobalOptions {
    bool portGiven = false;  // false: the built-in simulated analyser
    int port = 0;
    int baud = 115200;
    int expectedType = 0;  // 0 accepts either device type
    bool powerUp = false;
    std::string simOptions;  // for the built-in simulated analyser
    std::string tracePath;   // empty: no wire trace
};

struct Session {
    GlobalOptions options;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool progress = false;  // err is a terminal: show updating lines
    bool connected = false;
    int simPort = -1;  // port the built-in simulator is attached to
    bool tracing = false;
    std::optional<RecordedStart> recordedStart;  // the acquisition this run started, until a clear
};

// Set by Ctrl-C; a command that honours it clears it when it has stopped.
extern std::atomic<int> gInterrupted;

using Arguments = std::vector<std::string>;

// A command: with check set it only validates its arguments (returning
// kExitUsage with a message on err, or kExitOk); otherwise it runs.
struct Command {
    const char* name;
    int (*run)(Session& session, const Arguments& args, bool check);
    const char* summary;
    const char* help;
    bool connectsItself = false;  // connects (EnsureConnected) only when it needs the analyser
};

const std::vector<Command>& Commands();

void PrintGeneralHelp(std::FILE* out);
int RunHelp(Session& session, const Arguments& args, bool check);

struct ChannelRange {
    int first = 0;
    int count = -1;  // -1: up to the last channel
};

// Reads the channels of range from the analyser with a progress bar, and
// what belongs with them: times, start, device type, serial number.
int ReadAnalyserSpectrum(Session& session, const ChannelRange& range, SpectrumDocument* spectrum);

// Connects to the analyser unless the session already is.
int EnsureConnected(Session& session);

// Helpers shared by the commands.
// Prints the failed result in words; kExitDevice. Operations that give 0 or
// an error fail on any other value (a positive one is a system error
// number); getters of values fail only on a negative one.
int ReportError(Session& session, const char* what, int result);
int UsageError(Session& session, const char* command, const std::string& message);
bool ParseInt(const std::string& text, long long low, long long high, long long* value);
bool ParseSeconds(const std::string& text, double* seconds);

}  // namespace quor::tools
