// Every kind of N42 file that quorctl writes validates against the N42.42
// 2011 schema, checked by xmllint (libxml2-utils) as other readers would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/readers.h"

#ifndef QUORCTL_PATH
#define QUORCTL_PATH "quorctl"
#endif
#ifndef QUOR_N42_SCHEMA
#define QUOR_N42_SCHEMA "n42-2011.xsd"
#endif

namespace quor::testing {
namespace {

std::string Quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The exit code of a shell command, its output in *output.
int Shell(const std::string& command, std::string* output) {
    std::string path = TempPath("shell.out");
    int status = std::system((command + " >" + Quote(path) + " 2>&1").c_str());
    *output = ReadFile(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(N42Schema, EveryFileQuorctlWritesValidates) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // global options and commands before the read
        std::vector<std::string> read;    // the read's own options
    };
    const Case cases[] = {
        {"full", {"set", "gain=4096", "then", "acquire", "--clear", "--seconds", "0.5", "then"}, {}},
        {"window", {"set", "gain=4096", "then"}, {"--first", "100", "--count", "500"}},
        {"type1", {"--sim", "type=1", "set", "gain=1024", "then"}, {}},
        {"wide", {"set", "gain=16384", "then"}, {"--calibration", "-2.5,0.09,1e-8"}},
        {"calibrated_window", {"set", "gain=2048", "then"}, {"--first", "7", "--calibration", "0,0.5"}},
    };
    for (const Case& c : cases) {
        std::string n42 = TempPath(std::string(c.name) + ".n42");
        std::string command = Quote(QUORCTL_PATH);
        for (const std::string& arg : c.before) command += " " + Quote(arg);
        command += " read " + Quote(n42);
        for (const std::string& arg : c.read) command += " " + Quote(arg);
        std::string output;
        ASSERT_EQ(Shell(command, &output), 0) << c.name << "\n" << output;
        ASSERT_EQ(Shell("xmllint --noout --schema " + Quote(QUOR_N42_SCHEMA) + " " + Quote(n42), &output), 0)
            << c.name << ": " << output;
        EXPECT_NE(output.find("validates"), std::string::npos) << output;
    }
    // Spectra from elsewhere: counts with no device type, channels or times
    // to tell, and an SPE whose times are zero.
    const std::pair<const char*, const char*> foreign[] = {
        {"counts.csv", "12\n30\n12\n"},
        {"zero_times.spe", "$SPEC_ID:\nx\n$MEAS_TIM:\n0 0\n$DATA:\n0 2\n12\n30\n12\n"},
    };
    for (const auto& [name, text] : foreign) {
        std::string source = TempPath(name), converted = TempPath(std::string(name) + ".n42");
        { std::ofstream(source) << text; }
        std::string output;
        ASSERT_EQ(Shell(Quote(QUORCTL_PATH) + " convert " + Quote(source) + " " + Quote(converted), &output), 0)
            << name << "\n" << output;
        ASSERT_EQ(Shell("xmllint --noout --schema " + Quote(QUOR_N42_SCHEMA) + " " + Quote(converted), &output), 0)
            << name << ": " << output;
    }
}

// The schema check itself catches the faults of a broken file.
TEST(N42Schema, XmllintRejectsAFileOutOfTheSchemasOrder) {
    std::string n42 = TempPath("broken.n42");
    std::string output;
    ASSERT_EQ(Shell(Quote(QUORCTL_PATH) + " set gain=1024 then read " + Quote(n42), &output), 0) << output;
    std::string text = ReadFile(n42);
    std::size_t model = text.find("    <RadInstrumentModelName>");
    std::size_t identifier = text.find("    <RadInstrumentIdentifier>");
    ASSERT_NE(model, std::string::npos);
    ASSERT_NE(identifier, std::string::npos);
    std::size_t end = text.find('\n', identifier) + 1;
    std::string line = text.substr(identifier, end - identifier);
    text.erase(identifier, end - identifier);
    text.insert(text.find('\n', text.find("    <RadInstrumentModelName>")) + 1, line);
    { std::ofstream(n42, std::ios::trunc) << text; }
    EXPECT_NE(Shell("xmllint --noout --schema " + Quote(QUOR_N42_SCHEMA) + " " + Quote(n42), &output), 0)
        << output;
}

}  // namespace
}  // namespace quor::testing
