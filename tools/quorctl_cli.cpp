/*
 * Takes a quorctl command line from its global options to the exit code. RunQuorctl parses the
 * options, splits the rest at 'then' and goes through the commands twice: first with check set,
 * which only looks at the arguments, then for real. The connection is made late, by the first
 * command that needs it, and the Session carries it, the trace and the simulator on to the
 * commands after. Disconnect then undoes what was set up, whether the commands succeeded or not.
 * ReportError and UsageError print a message and return the exit code, so that callers can return
 * it directly.
 */
#include "tools/quorctl_cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quordll.h"
#include "quorsim.h"
#include "tools/errors.h"
#include "tools/quorctl_session.h"

#ifdef _WIN32
#include <io.h>
#define QUOR_ISATTY _isatty
#define QUOR_FILENO _fileno
#else
#include <unistd.h>
#define QUOR_ISATTY isatty
#define QUOR_FILENO fileno
#endif

namespace quor::tools {

// Nonzero asks the running command to end. WatchAcquisition sets it back to 0 once it has seen it,
// so that the final count and the commands after 'then' still run.
std::atomic<int> gInterrupted{0};

namespace {

constexpr int kBuiltInSimPort = 0;

constexpr const char* kGeneralHelp =
    "usage: quorctl [options] COMMAND [args] [then COMMAND [args]]...\n"
    "\n"
    "Controls a pulse-height analyser on a serial port, or the built-in\n"
    "simulated analyser when no --port is given. Commands joined by 'then'\n"
    "run on one connection (the simulated analyser lives as long as quorctl).\n"
    "\n"
    "options:\n"
    "  --port N          serial port 0..9 (/dev/ttySN on Linux, comN on Windows)\n"
    "  --baud RATE       line rate, 300..115200 (default 115200)\n"
    "  --type T          refuse an analyser not of device type T (1 or 2)\n"
    "  --power-up        wake the analyser and detect its handshake mode before\n"
    "                    connecting (needed for an analyser in block mode)\n"
    "  --sim OPTIONS     options of the built-in simulated analyser,\n"
    "                    e.g. mode=paced,type=1,seed=7 (without --port only)\n"
    "  --trace FILE      write the wire trace of every exchange to FILE\n"
    "  -h, --help        this text; COMMAND --help for a command's own\n"
    "\n"
    "commands:\n";

constexpr const char* kExitCodesHelp =
    "\n"
    "exit codes: 0 done, 1 the library or the analyser reported an error,\n"
    "2 wrong command line, 3 a file could not be written, 130 interrupted.\n";

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// The pointer leads into the static table behind Commands(), so it stays valid for the whole run.
const Command* FindCommand(const std::string& name) {
    for (const Command& command : Commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Global options up to the first command word. false after a usage error;
// *first is the index of the command word, args.size() when there is none.
bool ParseGlobalOptions(Session& session, const Arguments& args, std::size_t* first, bool* help) {
    GlobalOptions& options = session.options;
    bool simGiven = false;
    std::size_t i = 0;
    // Only words starting with '-' before the first command word are global; later ones belong to
    // the command.
    for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
        const std::string& arg = args[i];
        // Help wins at once: the options after it are not looked at, and *first is not set.
        if (IsHelp(arg)) {
            *help = true;
            return true;
        }
        if (arg == "--power-up") {
            options.powerUp = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            UsageError(session, nullptr, arg + " needs a value");
            return false;
        }
        // The next word is the value even when it starts with '-', so --port -1 parses as a number
        // and is left to the library.
        const std::string& value = args[++i];
        long long number = 0;
        // A value that does not parse makes its condition false and ends in the bad-option message
        // below. The wide limits for port and baud only keep the cast to int in range.
        if (arg == "--port" && ParseInt(value, -1000000, 1000000, &number)) {
            options.port = static_cast<int>(number);
            options.portGiven = true;
        } else if (arg == "--baud" && ParseInt(value, -1000000000, 1000000000, &number)) {
            options.baud = static_cast<int>(number);
        } else if (arg == "--type" && ParseInt(value, 0, 2, &number)) {
            options.expectedType = static_cast<int>(number);
        } else if (arg == "--sim") {
            options.simOptions = value;
            simGiven = true;
        } else if (arg == "--trace") {
            options.tracePath = value;
        } else {
            UsageError(session, nullptr, "bad option " + arg + " " + value);
            return false;
        }
    }
    // Tested after the loop, so that the order of the two options does not matter.
    if (simGiven && options.portGiven) {
        UsageError(session, nullptr, "--sim is for the built-in simulator, not for --port");
        return false;
    }
    *first = i;
    return true;
}

// The command lines between 'then' words.
std::vector<Arguments> SplitCommands(const Arguments& args, std::size_t first) {
    // Starting with one empty entry lets a leading, trailing or doubled 'then' show up as an empty
    // command: "status then" gives {status} and {}, which CheckCommands refuses.
    std::vector<Arguments> commands(1);
    for (std::size_t i = first; i < args.size(); ++i) {
        if (args[i] == "then") {
            commands.emplace_back();
        } else {
            commands.back().push_back(args[i]);
        }
    }
    return commands;
}

int AttachBuiltInSimulator(Session& session) {
    const std::string& simOptions = session.options.simOptions;
    int result = QuorSimAttach(kBuiltInSimPort, simOptions.c_str());
    if (result != 0) return ReportError(session, "simulator", result);
    // Set only once attached, because Disconnect detaches whenever simPort is not negative. The
    // port option is overwritten as well, since Connect passes it to the library.
    session.simPort = kBuiltInSimPort;
    session.options.port = kBuiltInSimPort;
    std::fprintf(session.err, "quorctl: no --port given: using the built-in simulated analyser (%s)\n",
                 simOptions.empty() ? "default options" : simOptions.c_str());
    return kExitOk;
}

// The simulator must be attached before its port is used, and the trace opens before power-up and
// connect so that it covers their exchanges. On failure the session already records the steps that
// succeeded, for Disconnect to undo.
int Connect(Session& session) {
    if (!session.options.portGiven) {
        int attached = AttachBuiltInSimulator(session);
        if (attached != kExitOk) return attached;
    }
    if (!session.options.tracePath.empty()) {
        // The result is an errno value, hence strerror and the file exit code instead of
        // ReportError.
        int result = QuorSimTrace(session.options.tracePath.c_str());
        if (result != 0) {
            std::fprintf(session.err, "quorctl: %s: %s\n", session.options.tracePath.c_str(),
                         std::strerror(result));
            return kExitFile;
        }
        session.tracing = true;
    }
    const GlobalOptions& options = session.options;
    if (options.powerUp) {
        int result = QuorPowerUp(options.port);
        if (result != 0) return ReportError(session, "power-up", result);
    }
    int result = QuorConnect(options.port, options.baud, options.expectedType);
    if (result != 0) return ReportError(session, "connect", result);
    session.connected = true;
    return kExitOk;
}

}  // namespace

// For the commands marked connectsItself, which RunCommands starts without connecting first.
int EnsureConnected(Session& session) { return session.connected ? kExitOk : Connect(session); }

namespace {

// Also runs after a Connect that failed halfway, so the session's fields decide what there is to
// undo. The trace ends after the disconnect and the simulator goes last, when its port is no
// longer in use.
void Disconnect(Session& session) {
    if (session.connected) QuorDisconnect();
    QuorTerminateCom();
    if (session.tracing) QuorSimTrace(nullptr);
    if (session.simPort >= 0) QuorSimDetach(session.simPort);
    session.connected = false;
    session.tracing = false;
    session.simPort = -1;
}

// Checks every command line first, so that a typo in the last one does not
// leave the analyser half configured.
int CheckCommands(Session& session, const std::vector<Arguments>& commands) {
    for (const Arguments& line : commands) {
        if (line.empty()) return UsageError(session, nullptr, "'then' must join two commands");
        const Command* command = FindCommand(line[0]);
        if (command == nullptr) return UsageError(session, nullptr, "unknown command " + line[0]);
        Arguments args(line.begin() + 1, line.end());
        // A lone --help is left to RunCommands, as a command's own argument check would refuse it.
        bool help = args.size() == 1 && IsHelp(args[0]);
        if (help) continue;
        int checked = command->run(session, args, true);
        if (checked != kExitOk) return checked;
    }
    return kExitOk;
}

int RunCommands(Session& session, const std::vector<Arguments>& commands) {
    for (const Arguments& line : commands) {
        // Neither an empty line nor a null command can occur here: CheckCommands has passed the
        // same lines.
        const Command* command = FindCommand(line[0]);
        Arguments args(line.begin() + 1, line.end());
        if (args.size() == 1 && IsHelp(args[0])) {
            std::fputs(command->help, session.out);
            continue;
        }
        // Connects at most once, as later commands find session.connected set. help is left out so
        // that it works with no analyser.
        if (!session.connected && !command->connectsItself && command->name != std::string("help")) {
            int connected = Connect(session);
            if (connected != kExitOk) return connected;
        }
        int result = command->run(session, args, false);
        // The first failure drops the remaining commands, and its code becomes quorctl's exit
        // code.
        if (result != kExitOk) return result;
    }
    return kExitOk;
}

}  // namespace

void PrintGeneralHelp(std::FILE* out) {
    std::fputs(kGeneralHelp, out);
    for (const Command& command : Commands())
        std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
    std::fputs(kExitCodesHelp, out);
}

int RunHelp(Session& session, const Arguments& args, bool check) {
    if (args.size() > 1) return UsageError(session, "help", "at most one command name");
    const Command* command = args.empty() ? nullptr : FindCommand(args[0]);
    if (!args.empty() && command == nullptr) return UsageError(session, "help", "unknown command " + args[0]);
    if (check) return kExitOk;
    if (command == nullptr) {
        PrintGeneralHelp(session.out);
    } else {
        std::fputs(command->help, session.out);
    }
    return kExitOk;
}

int ReportError(Session& session, const char* what, int result) {
    std::fprintf(session.err, "quorctl: %s: %s\n", what, DescribeResult(result).c_str());
    return kExitDevice;
}

int UsageError(Session& session, const char* command, const std::string& message) {
    if (command != nullptr) {
        std::fprintf(session.err, "quorctl: %s: %s (see quorctl %s --help)\n", command, message.c_str(),
                     command);
    } else {
        std::fprintf(session.err, "quorctl: %s (see quorctl --help)\n", message.c_str());
    }
    return kExitUsage;
}

// Base 0 also takes hexadecimal and octal: 0x10 is 16 and 010 is 8. *value is written only on
// success.
bool ParseInt(const std::string& text, long long low, long long high, long long* value) {
    // strtoll would leave end at the terminator of an empty text, which would then pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an older error would make a good
    // number fail.
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool ParseSeconds(const std::string& text, double* seconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    // An overflowing number such as 1e999 becomes infinity, so isfinite refuses it along with a
    // typed inf or nan.
    if (*end != '\0' || !std::isfinite(parsed) || parsed <= 0) return false;
    *seconds = parsed;
    return true;
}

int RunQuorctl(int argc, char** argv, std::FILE* out, std::FILE* err) {
    Session session;
    session.out = out;
    session.err = err;
    // The progress line is meant for a terminal; with err sent to a file it stays off.
    session.progress = QUOR_ISATTY(QUOR_FILENO(err)) != 0;
    Arguments args(argv + (argc > 0 ? 1 : 0), argv + argc);
    bool help = false;
    std::size_t first = 0;
    if (!ParseGlobalOptions(session, args, &first, &help)) return kExitUsage;
    if (help) {
        PrintGeneralHelp(out);
        return kExitOk;
    }
    if (first >= args.size()) {
        PrintGeneralHelp(err);
        return kExitUsage;
    }
    std::vector<Arguments> commands = SplitCommands(args, first);
    int checked = CheckCommands(session, commands);
    if (checked != kExitOk) return checked;
    int result = RunCommands(session, commands);
    Disconnect(session);
    return result;
}

}  // namespace quor::tools
