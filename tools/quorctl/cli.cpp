/*
 * Turns an argument list into a chain of commands and runs it on one analyser connection. The
 * words are cut at 'then', and each segment is parsed by a freshly built CLI11 application that
 * writes into the same session options and yields one command object. Once the whole line is
 * parsed, the port is chosen, the chain is checked, the connection is made if a command asks for
 * it, the chain is checked again against the connected analyser, and the commands run in order.
 * The Session carries options, port, connection state and output streams through these steps. The
 * error helpers turn a failure into a message, a JSON object on request and an exit code.
 */
#include "tools/quorctl/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>

#include <string_view>

#include "quordll.h"
#include "quorsim.h"
#include "tools/common/acquisition.h"
#include "tools/common/errors.h"
#include "tools/common/serial_devices.h"
#include "tools/common/values.h"
#include "tools/quorctl/session.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quor::tools {
namespace {

// MapDevice starts its search at 1, so a path given with --device is not put on the simulator's
// number.
constexpr int kBuiltInSimPort = 0;

constexpr const char* kDescription =
    "Controls a pulse-height analyser on a serial port, or the built-in simulated\n"
    "analyser when no --port is given. Commands joined by 'then' run on one\n"
    "connection (the simulated analyser lives as long as quorctl); the whole chain\n"
    "is checked before anything is sent. Options may stand before or after a\n"
    "command.";

constexpr const char* kFooter =
    "Signals: the first Ctrl-C (or SIGTERM, SIGHUP) ends the running acquisition or\n"
    "read and the chain goes on, so that what was measured is saved; a second one\n"
    "ends quorctl at once, after stopping an acquisition it started.\n";

// The list is built from kExitCodes, so a code added to that table shows up in the help without a
// change here.
std::string Footer() {
    std::string text = std::string(kFooter) + "\nExit codes:\n";
    for (const ExitCode& exit : kExitCodes) text += "  " + std::to_string(exit.code) + "  " + exit.meaning + "\n";
    return text;
}

// CLI11's help as quorctl's commands need it: a positional shows its name
// once, and a command that parses its own words gives its synopsis as the
// one usage line.
class HelpFormatter : public CLI::Formatter {
  public:
    // An empty synopsis keeps CLI11's own usage line; UseSynopsis passes a filled one for a single
    // command.
    explicit HelpFormatter(std::string synopsis = "") : synopsis_(std::move(synopsis)) {}
    std::string make_option_opts(const CLI::Option* option) const override {
        // CLI11 prints the name itself ahead of this text, so an empty string for a positional
        // leaves the name standing once.
        return option->get_positional() ? std::string() : CLI::Formatter::make_option_opts(option);
    }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        // The name handed in is dropped when there is a synopsis, so the synopsis has to contain
        // the whole command line, program name included.
        return synopsis_.empty() ? CLI::Formatter::make_usage(app, std::move(name)) : "Usage: " + synopsis_ + "\n";
    }

  private:
    std::string synopsis_;
};

// The global options as one segment's parse saw them.
struct Given {
    bool port = false;
    bool device = false;
    bool sim = false;
};

// One map serves both the membership check and the lookup in the --progress callback. CLI11 runs
// the check first, so at() finds its key there.
const std::map<std::string, ProgressMode>& ProgressModes() {
    static const std::map<std::string, ProgressMode> modes = {
        {"auto", ProgressMode::kAuto}, {"bar", ProgressMode::kBar},   {"line", ProgressMode::kLine},
        {"json", ProgressMode::kJson}, {"none", ProgressMode::kNone},
    };
    return modes;
}

void AddGlobalOptions(CLI::App& app, GlobalOptions& options) {
    // The range starts at 0, so the command line can't produce a negative port, and ChoosePort can
    // read a negative value as no port given.
    app.add_option("--port", options.port,
                   "serial port 0..9 (/dev/ttySN on Linux, comN on Windows); without it the built-in "
                   "simulated analyser")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxPort).description(""));
    app.add_option("--device", options.device,
                   "the serial device by its path (/dev/ttyUSB0, /dev/serial/by-id/..., COM12), put behind a "
                   "free port number for this run; quorctl ports lists them")
        ->type_name("PATH");
    app.add_option("--baud", options.baud,
                   "line rate 115200 / n for n 1..255: 115200, 57600, 38400, ..., 480 (default 115200)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // CLI11 takes an empty string as approval and other text as the error. The bounds
                // are tested before IsLinkRate, so that function sees only 1..kMaxBaud. By the
                // rule in the message, 9600 passes as 115200 / 12, while 100000 is no whole
                // fraction and is refused.
                long long rate = 0;
                if (!ParseWholeNumber(text, 1, kMaxBaud, &rate) || !IsLinkRate(rate)) {
                    return "the rate is 115200 / n baud for a whole n 1..255 (115200, 57600, 38400, ..., "
                           "480), not " +
                           text;
                }
                return "";
            },
            ""))
        ->type_name("RATE");
    app.add_option("--type", options.expectedType, "refuse an analyser that is not of device type T (1 or 2)")
        ->type_name("T")
        ->check(CLI::Range(1, 2).description(""));
    app.add_flag("--power-up", options.powerUp,
                 "wake the analyser (about 4 s) and detect its handshake mode before connecting; needed "
                 "for an analyser in block mode");
    app.add_option("--sim", options.simOptions,
                   "options of the built-in simulated analyser, e.g. mode=paced,type=1,seed=7 (not with "
                   "--port); it starts at channels=4096")
        ->type_name("OPTIONS");
    app.add_option("--trace", options.tracePath, "write the wire trace of every exchange to FILE")
        ->type_name("FILE");
    app.add_flag("--json", options.json, "results and errors as JSON, one object a line, on standard output");
    // The callback and the options bound above write straight into the caller's GlobalOptions,
    // which must therefore outlive the parse.
    app.add_option_function<std::string>(
           "--progress", [&options](const std::string& mode) { options.progress = ProgressModes().at(mode); },
           "auto (an updating line on a terminal, else a line every 10 s), bar, line, json (an object a "
           "second on standard error) or none")
        ->type_name("MODE")
        ->check(CLI::IsMember(ProgressModes()).description(""));
    app.set_version_flag("--version", "quorctl " QUOR_VERSION);
}

// The application for one segment of the chain; lines[i] belongs to the
// i-th command of Commands().
std::unique_ptr<CLI::App> BuildApp(GlobalOptions& options, std::vector<std::unique_ptr<CommandLine>>* lines) {
    auto app = std::make_unique<CLI::App>(kDescription, "quorctl");
    // A CLI11 subcommand copies its parent's formatter and fallthrough when it is created, so both
    // are set before the loop adds the commands.
    app->formatter(std::make_shared<HelpFormatter>());
    app->fallthrough();  // inherited: a command's unknown options may be global ones
    AddGlobalOptions(*app, options);
    // One object is pushed for each table entry, in table order; ParseSegment relies on that to
    // find the object by index. The define functions bind options to members of these objects, so
    // the objects must stay alive while the application parses.
    for (const CommandEntry& entry : Commands()) {
        CLI::App* command = app->add_subcommand(entry.name, entry.summary);
        lines->push_back(entry.define(*command));
    }
    // Zero commands is allowed here so that ParseSegment can word the error itself and name an
    // unknown command.
    app->require_subcommand(0, 1);
    app->allow_extras();  // after the commands, which do not inherit it: an unknown command is named below
    app->footer(Footer());
    return app;
}

// The command of one segment, parsed; kExitOk with *line set, a usage
// error, or kExitOk with no line after showing help or the version.
int ParseSegment(Session& session, const std::vector<std::string>& segment, Given* given,
                 std::unique_ptr<CommandLine>* line) {
    std::vector<std::unique_ptr<CommandLine>> lines;
    // Each segment gets its own application but shares session.options, and CLI11 leaves a
    // variable alone when its option is not given. A global option thus holds for the whole chain:
    // after "status --baud 9600 then read" both commands use 9600, and a later --baud would
    // replace it for both.
    std::unique_ptr<CLI::App> app = BuildApp(session.options, &lines);
    std::vector<std::string> reversed(segment.rbegin(), segment.rend());  // as CLI11 takes them
    // At most one command can have been parsed, so the first entry is the chosen one; null means
    // that none was recognised.
    auto chosen = [&]() -> CLI::App* {
        std::vector<CLI::App*> parsed = app->get_subcommands();
        return parsed.empty() ? nullptr : parsed[0];
    };
    try {
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CLI11's help and version requests derive from ParseError, so they must be caught ahead
        // of it, or they would come out as usage errors. help() on the application passes on to
        // the parsed command, if there is one.
        std::fputs(app->help().c_str(), session.out);
        return kExitOk;
    } catch (const CLI::CallForVersion& e) {
        std::fprintf(session.out, "%s\n", e.what());
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // A global option's fault is the option's, wherever it stands.
        std::string message = e.what();
        CLI::App* command = chosen();
        // CLI11 starts the message with the option's name and a colon. A message beginning
        // "--baud:" thus drops the command, and the error points to quorctl --help even for "read
        // --baud 7".
        for (const CLI::Option* option : app->get_options()) {
            const std::string name = option->get_name();
            if (!name.empty() && message.rfind(name + ":", 0) == 0) command = nullptr;
        }
        return UsageError(session, command != nullptr ? command->get_name().c_str() : nullptr, message);
    }
    CLI::App* command = chosen();
    std::vector<std::string> extras = app->remaining();
    // With no command recognised, the leftover words are in extras, and the first of them is taken
    // for a mistyped command.
    if (command == nullptr) {
        return UsageError(session, nullptr, extras.empty() ? "no command" : "unknown command " + extras[0]);
    }
    const std::vector<CommandEntry>& specs = Commands();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // The index ties the table entry to its object from BuildApp. Only the chosen object is
        // moved out; the rest are destroyed on return.
        if (command->get_name() == specs[i].name) *line = std::move(lines[i]);
    }
    // Leftovers come from two places: words the command did not know, and words that stayed with
    // the application, such as those ahead of the command. They are joined in that order and
    // offered to TakeWords; a refusal becomes a usage error.
    std::vector<std::string> words = command->remaining();
    words.insert(words.end(), extras.begin(), extras.end());
    if (!words.empty() && !(*line)->TakeWords(words)) {
        // Cutting at '=' turns "--preset=5" into "--preset"; a word without '=' stays whole. In
        // "--clear start" the flag stands where the application can't know it, so the message
        // tells the user to move it behind the command instead of calling it unexpected.
        std::string name = words[0].substr(0, words[0].find('='));
        if (name.rfind("--", 0) == 0 && command->get_option_no_throw(name) != nullptr) {
            return UsageError(session, command->get_name().c_str(),
                              name + " is an option of " + command->get_name() + ": give it after the command");
        }
        return UsageError(session, command->get_name().c_str(), "unexpected " + words[0]);
    }
    // The flags only ever turn on, so after the last segment they tell whether an option appeared
    // anywhere in the chain.
    given->port = given->port || app->count("--port") > 0;
    given->device = given->device || app->count("--device") > 0;
    given->sim = given->sim || app->count("--sim") > 0;
    return kExitOk;
}

// Only a whole word "then" cuts the list, and n of them give n + 1 segments. "start then status"
// gives {start} and {status}, while "start then" gives {start} and an empty segment, which
// RunQuorctl refuses. The same goes for a leading or doubled "then".
std::vector<std::vector<std::string>> SplitChain(const std::vector<std::string>& args) {
    std::vector<std::vector<std::string>> segments(1);
    for (const std::string& arg : args) {
        if (arg == "then") {
            segments.emplace_back();
        } else {
            segments.back().push_back(arg);
        }
    }
    return segments;
}

std::string PortVariable(int port) { return QUOR_PORT_ENV + std::to_string(port); }

// The library reads the process environment (on Windows not the C
// runtime's copy).
void SetProcessEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
    // The last argument lets the new value replace an existing one, which MapDevice needs when it
    // falls back to a number already in use.
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

// --device: a port number whose QUOR_PORT<N> the user has not set, so that
// the library opens the device behind it. Only this run sees the mapping.
int MapDevice(const std::string& device) {
    // The last number is the fallback: if 1..kMaxPort are all mapped, its mapping is replaced for
    // this process. With variables set for 1 and 2, the search stops at 3.
    int port = kMaxPort;
    for (int n = 1; n <= kMaxPort; ++n) {
        if (std::getenv(PortVariable(n).c_str()) == nullptr) {
            port = n;
            break;
        }
    }
    SetProcessEnvironment(PortVariable(port), device);
    return port;
}

// A device path goes first, then the absence of a port selects the simulator, and only then is a
// port number used. RunQuorctl has already refused --port together with --device and an empty
// --device, which would otherwise look like no device at all.
PortChoice ChoosePort(const GlobalOptions& options) {
    PortChoice choice;
    if (!options.device.empty()) {
        choice.port = MapDevice(options.device);
        choice.name = options.device;
    } else if (options.port < 0) {
        choice.port = kBuiltInSimPort;
        choice.simulated = true;
        choice.name = "the built-in simulated analyser";
        // A port mapped through the environment is shown, and tested for a USB adapter, under the
        // path behind it rather than its number.
        return choice;
    } else if (const char* mapped = std::getenv(PortVariable(options.port).c_str()); mapped != nullptr) {
        choice.port = options.port;
        choice.name = mapped;
    } else {
        choice.port = options.port;
#ifdef _WIN32
        choice.name = "com" + std::to_string(options.port);
#else
        choice.name = "/dev/ttyS" + std::to_string(options.port);
#endif
    }
    choice.usbAdapter = IsUsbAdapter(choice.name);
    return choice;
}

// What to give --sim instead: the first of its items the simulator refuses
// alone, by the keys it takes.
std::string SimOptionsRemedy(int port, const std::string& options) {
    // Takes the items one at a time and attaches the simulator with each alone. For
    // "mode=paced,sede=7" the first is accepted, the second refused, and as "sede" is not a key
    // the text offers the list of keys. With a known key the fault must be its value. Skipping
    // empty items covers doubled and trailing commas.
    const std::string keys = QUOR_SIM_OPTION_KEYS;
    for (std::size_t begin = 0; begin <= options.size();) {
        // A last item without a comma ends at options.size(); begin then becomes size + 1, which
        // ends the loop.
        std::size_t comma = std::min(options.find(',', begin), options.size());
        std::string item = options.substr(begin, comma - begin);
        begin = comma + 1;
        if (item.empty() || QuorSimAttach(port, item.c_str()) == 0) continue;
        std::string key = item.substr(0, item.find('='));
        // The commas around both strings make the key match as a whole; without them "see" would
        // be found inside "seed".
        if (("," + keys + ",").find("," + key + ",") != std::string::npos) {
            return "a value that " + key + " takes in place of " + item +
                   " (tools/README.md lists the simulator's options)";
        }
        return "one of the simulator's keys in place of " + key + " in " + item + ": " + SimOptionKeysText();
    }
    // Each item was accepted alone, so no single one can be blamed; ReportError then uses its
    // general remedy for the code.
    return "";
}

int Connect(Session& session) {
    const GlobalOptions& options = session.options;
    const PortChoice& port = session.port;
    AskNormalWorkerPriority();
    if (port.simulated) {
        // A whole read of 4096 channels takes about 2 s at 115200 baud: a
        // first look at acquire or serve sees passes go by. Later keys win.
        int result = QuorSimAttach(port.port, ("channels=4096," + options.simOptions).c_str());
        if (result == ERR_SIM_OPTIONS)
            return ReportError(session, "--sim", result, SimOptionsRemedy(port.port, options.simOptions));
        if (result != 0) return ReportError(session, "simulator", result);
        session.Message("no --port given: using the built-in simulated analyser (" +
                        (options.simOptions.empty() ? std::string("default options") : options.simOptions) +
                        ")");
    }
    // The trace is switched on ahead of the power-up and the connect, so their exchanges can be
    // recorded too. The flag is set only on success, as Disconnect uses it to decide whether there
    // is a trace to end.
    if (!options.tracePath.empty()) {
        int result = QuorSimTrace(options.tracePath.c_str());
        if (result != 0) return FileError(session, options.tracePath, result);
        session.tracing = true;
    }
    if (options.powerUp) {
        session.Message("waking the analyser on " + port.name + " (power-up, about 4 s)...");
        int result = QuorPowerUp(port.port);
        if (result != 0) return ReportError(session, "power-up", result);
    }
    session.Message("connecting to " + port.name + " at " + std::to_string(options.baud) + " baud...");
    int result = QuorConnect(port.port, options.baud, options.expectedType);
    if (result != 0) return ReportError(session, "connect", result);
    // Set only after QuorConnect succeeded: EnsureConnected and Disconnect both go by it. The
    // device type read next is what the CheckAnalyser methods compare against.
    session.connected = true;
    session.deviceType = QuorGetDeviceType();
    if (port.usbAdapter) {
        session.Message(
            "note: " + port.name +
            " is a USB adapter: block mode runs at full speed through it, but paced mode pays a USB "
            "round trip for every byte it reads (a 1024-channel read takes seconds instead of 0.6 s)");
    }
    return kExitOk;
}

}  // namespace

// For commands that report no need of an analyser up front and connect on first use. Once
// connected, a further call does nothing; after a failure, the next call tries again.
int EnsureConnected(Session& session) { return session.connected ? kExitOk : Connect(session); }

std::string SimOptionKeysText() {
    std::string text;
    for (char c : std::string_view(QUOR_SIM_OPTION_KEYS)) text += c == ',' ? std::string(", ") : std::string(1, c);
    return text;
}

namespace {

// Works from whatever point Connect reached, as the flags tell what has to be undone. The trace
// ends after the link is closed, and the simulator is detached last because the link runs on it.
void Disconnect(Session& session) {
    if (session.connected) QuorDisconnect();
    QuorTerminateCom();
    if (session.tracing) QuorSimTrace(nullptr);
    if (session.port.simulated) QuorSimDetach(session.port.port);
    session.connected = false;
    session.tracing = false;
}

// Standard output as it stands: a write that failed is exit 3.
int CheckOutput(Session& session) {
    // errno is cleared because the stream's error flag may stem from an earlier write. If the
    // flush then leaves errno at 0, EIO stands in, so the message still has a cause.
    errno = 0;
    if (std::fflush(session.out) == 0 && std::ferror(session.out) == 0) return kExitOk;
    int number = errno != 0 ? errno : EIO;
    std::fprintf(session.err, "quorctl: standard output: %s\n", SystemErrorText(number).c_str());
    return kExitFile;
}

// The member pointer lets one loop do both passes, Check and CheckAnalyser, and the first failure
// ends it. chainChannels goes back to 0, meaning no gain set so far, so that one pass does not
// start with the other's value.
int CheckChain(Session& session, const std::vector<std::unique_ptr<CommandLine>>& lines,
               int (CommandLine::*check)(Session&)) {
    session.chainChannels = 0;
    for (const auto& line : lines) {
        int result = ((*line).*check)(session);
        if (result != kExitOk) return result;
    }
    return kExitOk;
}

int RunChain(Session& session, const std::vector<std::unique_ptr<CommandLine>>& lines) {
    int signalsSeen = ProcessInterrupts().count.load();
    for (const auto& line : lines) {
        // A command that may change the analyser makes the spectrum held in the session stale, so
        // it is dropped before the command runs.
        if (!line->KeepsSpectrum()) session.spectrum.reset();
        int result = line->Run(session);
        // Output is checked even after a failed command, so a write error is still reported, but
        // the command's own exit code wins.
        int output = CheckOutput(session);
        if (result != kExitOk) return result;
        if (output != kExitOk) return output;
        // A signal that ended an acquisition or a read lets the chain go on
        // (the command took it); one that came during any other step ends it.
        int signals = ProcessInterrupts().count.load();
        // With the count at 0, a Ctrl-C during an acquisition makes it 1; the command sets
        // tookSignal and the chain goes on with signalsSeen at 1. A second signal during a later
        // "set" makes it 2, nothing claims it, and the chain stops. tookSignal is cleared each
        // round so that it can't excuse a later signal.
        if (signals > signalsSeen && !session.tookSignal) {
            session.Message("interrupted: the rest of the chain is not run");
            return kExitInterrupted;
        }
        session.tookSignal = false;
        signalsSeen = signals;
    }
    // A chain that ran to its end still returns the interrupted code when cutShort is set, so a
    // script can tell a shortened measurement from a complete one.
    return session.cutShort ? kExitInterrupted : kExitOk;
}

int RunParsed(Session& session, const std::vector<std::unique_ptr<CommandLine>>& lines) {
    int checked = CheckChain(session, lines, &CommandLine::Check);
    if (checked != kExitOk) return checked;
    // The trace path is tested before connecting, so a bad path is reported while the analyser is
    // still untouched.
    if (!session.options.tracePath.empty()) {
        int number = CheckOutputPath(session.options.tracePath);
        if (number != 0) return FileError(session, session.options.tracePath, number);
    }
    // One command that needs the analyser is enough to connect before the first one runs. The
    // second check has to follow Connect, which fills in the device type. If none asks, no
    // connection is made here, and a command may still call EnsureConnected from its Run.
    bool needsAnalyser =
        std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l->NeedsAnalyser(); });
    if (needsAnalyser) {
        int connected = Connect(session);
        if (connected == kExitOk) connected = CheckChain(session, lines, &CommandLine::CheckAnalyser);
        if (connected != kExitOk) return connected;
    }
    return RunChain(session, lines);
}

}  // namespace

Interrupts& ProcessInterrupts() {
    static Interrupts interrupts;
    return interrupts;
}

std::string LastSignalName() {
    int number = ProcessInterrupts().lastSignal.load();
    if (number == SIGINT) return "Ctrl-C";
    if (number == SIGTERM) return "SIGTERM";
#ifdef SIGHUP
    if (number == SIGHUP) return "SIGHUP";
#endif
    return "signal " + std::to_string(number);
}

// The count is taken at the call, so earlier signals don't cancel the new step: with 1 already
// counted, the returned function turns true at 2. Each step that can be cancelled needs its own.
std::function<bool()> CancelledSinceNow() {
    int before = ProcessInterrupts().count.load();
    return [before] { return ProcessInterrupts().count.load() > before; };
}

void Session::Message(const std::string& message) {
    // Flushing out first keeps messages and results in order when both streams go to the same
    // place.
    std::fflush(out);
    std::fprintf(err, "quorctl: %s\n", message.c_str());
    std::fflush(err);
}

void Session::EmitJson(const Json& value) { std::fprintf(out, "%s\n", value.dump().c_str()); }

// The sign picks the kind of code: positive is a system error number, negative a code of the
// library, looked up with FindError. The text goes to err in either mode; with --json an error
// object follows on out. A remedy from the caller replaces the general one.
int ReportError(Session& session, const char* step, int result, const std::string& remedyGiven) {
    const ErrorInfo* info = result < 0 ? FindError(result) : nullptr;
    std::string name = result > 0 ? "system error" : info != nullptr ? info->name : "unknown library error";
    std::string message = result > 0        ? SystemErrorText(result)
                          : info != nullptr ? info->message
                                            : "the library gave an unknown code";
    const char* remedy = remedyGiven.empty() ? RemedyFor(result) : remedyGiven.c_str();
    // A system error concerns the device itself; the rest the link at its rate.
    std::string where = session.port.name;
    if (!session.port.simulated && result < 0)
        where += " at " + std::to_string(session.options.baud) + " baud";
    std::string what =
        result > 0 ? message + " (system error " + std::to_string(result) + ")" : DescribeResult(result);
    session.Message(std::string(step) + ": " + where + ": " + what);
    if (remedy != nullptr) session.Message(std::string("try: ") + remedy);
    if (session.options.json) {
        Json error = {{"code", result},
                      {"name", name},
                      {"message", message},
                      {"step", step},
                      {"port", session.port.name}};
        if (remedy != nullptr) error["remedy"] = remedy;
        session.EmitJson({{"error", error}});
    }
    return kExitDevice;
}

// A null command gives the general help hint and leaves the command out of the message and the
// JSON.
int UsageError(Session& session, const char* command, const std::string& message) {
    std::string help = command != nullptr ? std::string("quorctl ") + command + " --help" : "quorctl --help";
    session.Message((command != nullptr ? std::string(command) + ": " : std::string()) + message + " (see " +
                    help + ")");
    if (session.options.json) {
        Json error = {{"code", nullptr}, {"name", "usage"}, {"message", message}};
        if (command != nullptr) error["command"] = command;
        session.EmitJson({{"error", error}});
    }
    return kExitUsage;
}

int FileError(Session& session, const std::string& path, int number) {
    std::string message = path + ": " + SystemErrorText(number);
    session.Message(message);
    if (session.options.json) {
        session.EmitJson({{"error", {{"code", number}, {"name", "system error"}, {"message", message}}}});
    }
    return kExitFile;
}

// For faults that have no system error number; the JSON code is null, and the caller's message is
// shown as it is.
int FileError(Session& session, const std::string& message) {
    session.Message(message);
    if (session.options.json) {
        session.EmitJson({{"error", {{"code", nullptr}, {"name", "file"}, {"message", message}}}});
    }
    return kExitFile;
}

int InputError(Session& session, const std::string& message) {
    session.Message(message);
    if (session.options.json) {
        session.EmitJson({{"error", {{"code", nullptr}, {"name", "input"}, {"message", message}}}});
    }
    return kExitInput;
}

void UseSynopsis(CLI::App& command, const std::string& synopsis) {
    command.formatter(std::make_shared<HelpFormatter>(synopsis));
}

std::string ManualPage() {
    // Building the application needs somewhere to bind its options, so throwaway objects stand in;
    // nothing is parsed into them.
    GlobalOptions options;
    std::vector<std::unique_ptr<CommandLine>> lines;
    return WriteManual(*BuildApp(options, &lines));
}

std::string GeneralHelp() {
    GlobalOptions options;
    std::vector<std::unique_ptr<CommandLine>> lines;
    return BuildApp(options, &lines)->help();
}

std::string CommandHelp(const std::string& name) {
    GlobalOptions options;
    std::vector<std::unique_ptr<CommandLine>> lines;
    std::unique_ptr<CLI::App> app = BuildApp(options, &lines);
    // CLI11 throws for a name it does not have, so callers must pass a known command;
    // HelpLine::Check sees to that.
    return app->get_subcommand(name)->help("quorctl");
}

int RunQuorctl(int argc, char** argv, std::FILE* out, std::FILE* err) {
    Session session;
    session.out = out;
    session.err = err;
    // The program name is skipped only if there is one, so argc 0 gives an empty list instead of a
    // range that starts past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        std::fputs(GeneralHelp().c_str(), err);
        return kExitUsage;
    }
    std::vector<std::unique_ptr<CommandLine>> lines;
    Given given;
    for (const std::vector<std::string>& segment : SplitChain(args)) {
        if (segment.empty()) return UsageError(session, nullptr, "'then' must join two commands");
        std::unique_ptr<CommandLine> line;
        int parsed = ParseSegment(session, segment, &given, &line);
        // No line together with kExitOk means that help or the version was shown. That ends the
        // run there, even in the middle of a chain, and nothing has been sent yet.
        if (parsed != kExitOk || line == nullptr) return parsed == kExitOk ? CheckOutput(session) : parsed;
        lines.push_back(std::move(line));
    }
    // The conflicts are judged only after all segments are parsed, because the two options may
    // stand in different ones, as in "status --port 1 then read --sim seed=7".
    if (given.sim && (given.port || given.device))
        return UsageError(session, nullptr,
                          "--sim is for the built-in simulator, not for --port or --device");
    if (given.port && given.device) return UsageError(session, nullptr, "give --port or --device, not both");
    // An empty one is most often a variable left unset: never the simulator.
    if (given.device && session.options.device.empty())
        return UsageError(session, nullptr, "--device needs the path of a serial device");
    session.port = ChoosePort(session.options);
    int result = RunParsed(session, lines);
    // Runs after a failure too, as RunParsed may return with the simulator attached, a trace open
    // or the link up. The last output check covers what the final flush could not write, without
    // hiding an earlier error.
    Disconnect(session);
    return result != kExitOk ? result : CheckOutput(session);
}

}  // namespace quor::tools
