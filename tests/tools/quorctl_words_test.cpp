// What quorctl says, by class: every --json line parses and follows the one
// key convention, each exit code of the table comes from the failure it
// names, and the help lists the table.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quorsim.h"
#include "support/config_folder.h"
#include "support/in_process.h"
#include "support/readers.h"
#include "tools/common/json.h"
#include "tools/quorctl/session.h"

namespace quor::testing {
using namespace tools;
namespace {

// The tests that attach a simulated analyser to this port detach it at their end, so that the next
// one can attach its own.
constexpr int kPort = 6;

// The arguments are listed without --json, which the test puts in front of them.
struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> commands;  // of the JSON lines on standard output; "error" for an error
};

// The JSON objects of a stream, ignoring the lines in words.
std::vector<Json> JsonLines(const std::string& text, bool wordsAllowed) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Standard error may mix words with objects, so there a line counts as JSON when it begins
        // with a brace. With wordsAllowed false, each line must parse.
        if (wordsAllowed && line.rfind("{", 0) != 0) continue;
        // With exceptions turned off, a malformed line gives a discarded value, which is not an
        // object and so fails the next check instead of throwing out of the test.
        Json value = Json::parse(line, nullptr, false);
        EXPECT_TRUE(value.is_object()) << line;
        EXPECT_EQ(JsonKeyFault(value), "") << line;
        lines.push_back(value);
    }
    return lines;
}

TEST(QuorctlWords, EveryJsonLineFollowsTheConventionAndEveryExitCodeItsFailure) {
    ConfigFolderForTest config;
    std::string csv = TempPath("words.csv"), spe = TempPath("words.spe"), svg = TempPath("words.svg");
    const std::string port = std::to_string(kPort);
    // The order of the rows matters: the first writes the CSV file that the second converts, and
    // the second writes the spectrum that its own roi command then reads. In the failing rows, a
    // missing folder for output gives kExitFile, while a missing file to read gives kExitInput.
    const Case cases[] = {
        {{"--port", port, "status", "then", "set", "gain=256", "preset=0", "then", "clear", "then", "start",
          "--preset", "5", "then", "stop", "then", "acquire", "--seconds", "1", "--progress", "json", "then",
          "read", csv, "then", "plot", svg, "then", "roi", "10-20", "then", "calibrate", "10=20", "20=40",
          "then", "help", "read"},
         kExitOk,
         {"status", "set", "clear", "start", "stop", "acquire", "read", "plot", "roi", "calibrate", "help"}},
        {{"convert", csv, spe, "then", "roi", "10-20,30-40keV", "--input", spe, "--calibration", "0,2"}, kExitOk, {"convert", "roi"}},
        {{"ports"}, kExitOk, {"ports"}},
        {{"--port", port, "set", "gain=1"}, kExitUsage, {"error"}},
        {{"--port", port, "read", TempPath("no/such/folder/x.csv")}, kExitFile, {"error"}},
        {{"convert", TempPath("missing.spe"), csv}, kExitInput, {"error"}},
        {{"roi", "1-2", "--input", TempPath("missing.csv")}, kExitInput, {"error"}},
        {{"--device", TempPath("no-such-device"), "status"}, kExitDevice, {"error"}},
    };
    // Attached once before the loop, so the rows that name the port talk to the same analyser.
    ASSERT_EQ(QuorSimAttach(kPort, "seed=3"), 0);
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        InProcessRun run = RunInProcess(args);
        std::string shown = run.out + run.err;
        EXPECT_EQ(run.exitCode, c.exitCode) << args[3] << ": " << shown;
        std::vector<std::string> commands;
        // A failure is also reported as an object on standard output, so it is counted here as
        // "error" in the place of a command name.
        for (const Json& line : JsonLines(run.out, false))
            commands.push_back(line.contains("error") ? "error" : line.value("command", "?"));
        // The comparison covers order and number: a chain must give one line for each of its
        // commands, in the order they were given.
        EXPECT_EQ(commands, c.commands) << shown;
        // The returned objects are not needed; the call is made for the checks inside JsonLines.
        JsonLines(run.err, true);  // the progress objects
    }
    QuorSimDetach(kPort);
}

// The built-in simulated analyser ends with quorctl, and a run on it with
// it; an analyser on a port keeps running after start.
TEST(QuorctlWords, StartAndStopSayWhatHappensToTheRun) {
    const std::string port = std::to_string(kPort);
    struct Words {
        std::vector<std::string> args;
        // Phrases that must appear in standard output, and phrases that must not.
        std::vector<std::string> said, notSaid;
    };
    // Rows without --port each get a fresh built-in analyser, so a lone stop finds nothing
    // running. In the fourth row the acquisition has already ended by itself after 0.1 s, and the
    // hint about starting afresh is left out. The last three rows share the analyser on the port
    // and must stay in this order: the first starts a run, the second stops it, the third finds
    // none.
    const Words cases[] = {
        {{"start", "--preset", "30"}, {"until this quorctl ends", "then"}, {"quorctl stop"}},
        {{"stop"},
         {"no acquisition was running", "starts afresh with every quorctl"},
         {"acquisition stopped"}},
        {{"start", "then", "stop"}, {"acquisition stopped"}, {"no acquisition"}},
        {{"set", "gain=256", "then", "acquire", "--seconds", "0.1", "then", "stop"},
         {"no acquisition was running"},
         {"afresh"}},
        {{"--port", port, "start", "--preset", "30"}, {"or until quorctl stop"}, {"this quorctl ends"}},
        {{"--port", port, "stop"}, {"acquisition stopped"}, {"no acquisition"}},
        {{"--port", port, "stop"}, {"no acquisition was running"}, {"afresh"}},
    };
    ASSERT_EQ(QuorSimAttach(kPort, "seed=3"), 0);
    for (const Words& c : cases) {
        InProcessRun run = RunInProcess(c.args);
        // A failed run ends the test here, since later rows build on the state that earlier ones
        // leave on the port.
        ASSERT_EQ(run.exitCode, kExitOk) << run.err;
        for (const std::string& words : c.said) EXPECT_NE(run.out.find(words), std::string::npos) << run.out;
        for (const std::string& words : c.notSaid)
            EXPECT_EQ(run.out.find(words), std::string::npos) << run.out;
    }
    // The same facts as JSON: on the built-in analyser the run does not outlive quorctl, but a
    // stop in the same chain still finds it running.
    std::vector<Json> lines = JsonLines(RunInProcess({"--json", "start", "then", "stop"}).out, false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outlives_quorctl"], false);
    EXPECT_EQ(lines[1]["was_acquiring"], true);
    // The table left the analyser on the port idle, so this chain starts its own run; the first
    // stop ends it and the second reports that nothing was acquiring.
    lines = JsonLines(RunInProcess({"--json", "--port", port, "start", "then", "stop", "then", "stop"}).out,
                      false);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["outlives_quorctl"], true);
    EXPECT_EQ(lines[1]["was_acquiring"], true);
    EXPECT_EQ(lines[2]["was_acquiring"], false);
    QuorSimDetach(kPort);
}

TEST(QuorctlWords, TheHelpListsEveryExitCode) {
    InProcessRun run = RunInProcess({"--help"});
    ASSERT_EQ(run.exitCode, kExitOk);
    // The loop goes over the table itself, so a code added there must also show up in the help, as
    // the number, two spaces and its meaning.
    for (const ExitCode& exit : kExitCodes)
        EXPECT_NE(run.out.find(std::to_string(exit.code) + "  " + exit.meaning), std::string::npos) << run.out;
}

// The manual has its sections, and every command and option of the help.
TEST(QuorctlWords, TheManualDocumentsEveryCommandAndOption) {
    // Sections and commands are looked up as whole .SH and .SS lines, so a mention in running text
    // does not count.
    std::string manual = ManualPage();
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "SIMULATOR",
                                "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
        EXPECT_NE(manual.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
    // The manual writes a hyphen as a backslash and a hyphen, so "--port" must be searched for as
    // "\-\-port".
    auto roff = [](std::string text) {
        // After the insertion the hyphen stands at at + 1, so the search goes on from at + 2;
        // starting any earlier would find the same hyphen again and never end.
        for (std::size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 2)) text.insert(at, "\\");
        return text;
    };
    for (const CommandEntry& entry : Commands()) {
        std::string help = CommandHelp(entry.name);
        // The first and the last match are at the same place when there is no second one.
        EXPECT_EQ(help.find("Usage:"), help.rfind("Usage:")) << help;  // one usage, CLI11's
        EXPECT_EQ(help.find("usage:"), std::string::npos) << help;
        EXPECT_NE(manual.find(std::string("\n.SS ") + entry.name + "\n"), std::string::npos) << entry.name;
        std::istringstream words(help);
        for (std::string word; words >> word;) {
            if (word.rfind("--", 0) != 0) continue;
            // Punctuation stuck to the option is cut off, so "--preset," becomes "--preset"; a
            // word with none of these characters is kept whole.
            std::string option = word.substr(0, word.find_first_of("=,)]"));
            EXPECT_NE(manual.find(roff(option)), std::string::npos) << entry.name << " " << option;
        }
    }
}

}  // namespace
}  // namespace quor::testing
