// quorctl's run: the options that apply to every command, the session that
// holds the connection, and the table of commands.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/common/progress.h"
#include "tools/spectrum/document.h"
#include "tools/spectrum/start_time.h"

namespace CLI {
class App;
}

namespace quor::tools {

// Exit codes; ExitCodes() gives each its meaning for the help and the
// manual.
constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFile = 3;
constexpr int kExitInput = 4;
constexpr int kExitInterrupted = 130;

struct ExitCode {
    int code;
    const char* meaning;
};
constexpr ExitCode kExitCodes[] = {
    {kExitOk, "done"},
    {kExitDevice, "the library or the analyser reported an error"},
    {kExitUsage, "the command line is wrong"},
    {kExitFile, "a file or the output could not be written"},
    {kExitInput, "an input file (--input, convert's INPUT, a saved calibration) could not be read"},
    {kExitInterrupted, "a signal cut a read short or ended quorctl"},
};

struct GlobalOptions {
    int port = -1;       // -1: the built-in simulated analyser (unless device is given)
    std::string device;  // a device path, put behind a free port number for this run
    int baud = 115200;
    int expectedType = 0;  // 0 accepts either device type
    bool powerUp = false;
    std::string simOptions;  // for the built-in simulated analyser
    std::string tracePath;   // empty: no wire trace
    bool json = false;       // results and errors as JSON lines on standard output
    ProgressMode progress = ProgressMode::kAuto;
};

// The port quorctl talks to, chosen from the options in one place
// (ChoosePort).
struct PortChoice {
    int port = 0;
    bool simulated = false;   // the built-in simulated analyser is attached to it
    std::string name;         // "/dev/ttyS1", "com1", "/dev/ttyUSB0", "the built-in simulated analyser"
    bool usbAdapter = false;  // the device is a USB serial adapter, as far as the system tells
};

// Signals as the commands see them: the handler counts them. The first one
// ends the running acquisition or read; a second one ends quorctl (main
// stops an acquisition quorctl started first, told by ownAcquisition).
struct Interrupts {
    std::atomic<int> count{0};
    std::atomic<int> lastSignal{0};  // its number
    std::atomic<bool> ownAcquisition{false};
};
Interrupts& ProcessInterrupts();
// "Ctrl-C", "SIGTERM", "SIGHUP": the last signal, as the user knows it.
std::string LastSignalName();

struct Session {
    GlobalOptions options;
    PortChoice port;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool connected = false;
    bool tracing = false;
    int deviceType = 0;     // of the analyser connected; 0 before
    int chainChannels = 0;  // while checking: the channels the chain has set so far, 0 unknown
    // The spectrum as last read, kept while nothing changes the analyser:
    // acquire's final read serves the read, plot and roi after it.
    std::optional<SpectrumDocument> spectrum;
    std::optional<RecordedStart> recordedStart;  // the acquisition this run started, until a clear
    bool cutShort = false;                       // a read ended early: exit 130 at the end
    double readSeconds = -1;                     // the last read from the analyser took; -1: none (kept)
    bool tookSignal = false;                     // the running command ended its step on a signal

    // Writes "quorctl: message" on err, after what is pending on out, so
    // that the two keep their order in one log.
    void Message(const std::string& message);
    // One JSON line on out.
    void EmitJson(const Json& value);
    ProgressDisplay Progress(const char* what) const {
        return ProgressDisplay(out, err, options.progress, what);
    }
};

// Failures, reported in words on err (and as {"error": ...} on out with
// --json); each returns its exit code.
// A library result: its name, message, the port, and what to try (the
// code's own remedy unless one is given).
int ReportError(Session& session, const char* step, int result, const std::string& remedy = "");
int UsageError(Session& session, const char* command, const std::string& message);
// A file that cannot be written: the system's error number, or a message
// that names the file.
int FileError(Session& session, const std::string& path, int number);
int FileError(Session& session, const std::string& message);
// An input file that cannot be read, the message naming it.
int InputError(Session& session, const std::string& message);

// A cancellation test for a step beginning now: true once a signal came
// after it began.
std::function<bool()> CancelledSinceNow();

// One command of a chain as parsed. The checks run for the whole chain
// before the command runs; each returns kExitOk or an exit code after
// reporting why.
class CommandLine {
  public:
    virtual ~CommandLine() = default;
    // Before anything is sent: the values and the files.
    virtual int Check(Session&) { return kExitOk; }
    // Connected, before any command runs: what the analyser found has.
    virtual int CheckAnalyser(Session&) { return kExitOk; }
    virtual int Run(Session& session) = 0;
    virtual bool NeedsAnalyser() const { return true; }
    // Reads only: the spectrum read before stays good.
    virtual bool KeepsSpectrum() const { return false; }
    // The words the parse did not take; false when the command takes none.
    virtual bool TakeWords(const std::vector<std::string>&) { return false; }
};

// A command: its name, a line for the list, and the function that adds its
// options to its CLI11 subcommand and returns the line they parse into.
struct CommandEntry {
    const char* name;
    const char* summary;
    std::unique_ptr<CommandLine> (*define)(CLI::App& command);
};

// Every command, in the order the help lists them.
const std::vector<CommandEntry>& Commands();

// A command that takes its arguments as words and parses them itself: with
// check set it only validates them (kExitUsage after saying why, or
// kExitOk), otherwise it runs, connecting (EnsureConnected) only if it
// needs the analyser.
using Arguments = std::vector<std::string>;
using WordsCommand = int (*)(Session& session, const Arguments& args, bool check);
std::unique_ptr<CommandLine> DefineWordsCommand(CLI::App& command, WordsCommand run,
                                                const std::string& usage);

// The commands, by the file that defines them.
std::unique_ptr<CommandLine> DefineStatus(CLI::App& command);
std::unique_ptr<CommandLine> DefineSet(CLI::App& command);
std::unique_ptr<CommandLine> DefineClear(CLI::App& command);
std::unique_ptr<CommandLine> DefineStart(CLI::App& command);
std::unique_ptr<CommandLine> DefineStop(CLI::App& command);
std::unique_ptr<CommandLine> DefineHelp(CLI::App& command);
std::unique_ptr<CommandLine> DefinePorts(CLI::App& command);
std::unique_ptr<CommandLine> DefineAcquire(CLI::App& command);
std::unique_ptr<CommandLine> DefineRead(CLI::App& command);
std::unique_ptr<CommandLine> DefinePlot(CLI::App& command);
std::unique_ptr<CommandLine> DefineRoi(CLI::App& command);
std::unique_ptr<CommandLine> DefineConvert(CLI::App& command);
std::unique_ptr<CommandLine> DefineCalibrate(CLI::App& command);
std::unique_ptr<CommandLine> DefineServe(CLI::App& command);  // serve_command.cpp, where built

struct ChannelRange {
    int first = 0;
    int count = -1;  // -1: up to the last channel
};

// The channels of range, with what belongs with them (times, start, device
// type, serial number): the spectrum acquire or an earlier read left, else
// read from the analyser with a progress display. A signal ends a read
// between pieces: the spectrum then holds the channels read so far.
int ReadAnalyserSpectrum(Session& session, const ChannelRange& range, SpectrumDocument* spectrum);

// The analyser as files and pages name it: "simulated analyser (OPTIONS)"
// or "analyser on /dev/ttyS1".
std::string AnalyserDescription(const Session& session);

// Connects to the analyser unless the session already is.
int EnsureConnected(Session& session);

// The built-in simulated analyser's option keys as words read them:
// "mode, type, serial, ...".
std::string SimOptionKeysText();

// A command's usage line, in place of the one CLI11 would make.
void UseSynopsis(CLI::App& command, const std::string& synopsis);

// The manual page (roff) of quorctl: the options and every command's help
// as the help shows them, with the environment, files, exit codes and
// examples; WriteManual makes it from the application ManualPage builds.
std::string ManualPage();
std::string WriteManual(CLI::App& app);

// The general help, and one command's.
std::string GeneralHelp();
std::string CommandHelp(const std::string& name);

}  // namespace quor::tools
