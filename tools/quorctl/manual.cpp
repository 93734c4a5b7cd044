// quorctl's manual page, made from the same application the help comes
// from, so that every option and command it documents is the one parsed.
#include <CLI/CLI.hpp>
#include <sstream>
#include <string>

#include "quordll.h"
#include "tools/quorctl/session.h"

namespace quor::tools {
namespace {

// Text as roff shows it as given: backslashes and hyphens escaped, no line
// taken for a request.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // The zero-width \& keeps roff from reading a leading dot or quote as a request: .csv goes
        // out as \&.csv. The character itself is still added below.
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        // Set after the character is handled, so it speaks of the next one; only a newline makes
        // it true again.
        lineStart = c == '\n';
    }
    return out;
}

// Help text kept as laid out.
std::string Verbatim(const std::string& text) { return ".nf\n" + Roff(text) + (text.ends_with('\n') ? "" : "\n") + ".fi\n"; }

// Both strings are plain text, since Entries passes them through Roff; roff markup put here would
// be printed literally.
struct Entry {
    const char* name;
    const char* text;
};

// QUOR_PORT_ENV must expand to a string literal, or <N> cannot be joined to it. The QUOR_PORT3
// example is typed out and does not follow the macro. The folder entries read in sequence (HOME
// begins with "else"), so their order matters.
constexpr Entry kEnvironment[] = {
    {QUOR_PORT_ENV "<N>",
     "the device that port N (0..9) opens instead of its default name, e.g. QUOR_PORT3=/dev/ttyUSB0; "
     "--device sets one for the run"},
    {QUOR_TRACE_ENV, "a file for the wire trace of every port, as --trace writes it"},
    {"QUOR_CONFIG_DIR", "the folder of saved calibrations, in place of the one below"},
    {"XDG_CONFIG_HOME", "saved calibrations are in $XDG_CONFIG_HOME/quor when it is set"},
    {"HOME", "else in ~/.config/quor"},
    {"APPDATA", "on Windows, saved calibrations are in %APPDATA%\\quor"},
    {"COLUMNS", "the width of the progress line when the terminal does not tell"},
};

constexpr Entry kFiles[] = {
    {"CONFIG/calibration-SERIAL.txt",
     "the energy calibration quorctl calibrate saved for the analyser of that serial number (CONFIG is "
     "the folder ENVIRONMENT names); read, plot and roi use it"},
    {"*.csv, *.spe, *.n42, *.xml, *.svg",
     "spectra that read, plot and convert write, by their extension; roi, plot and convert read all but "
     ".svg (--input); each is written to a temporary name and renamed"},
    {"TOKEN FILE", "serve --token: the bearer token of the HTTP API, made when the file does not exist"},
    {"/usr/share/doc/quor/", "README.md and tools/README.md: the full reference of quorctl, the HTTP API and Python"},
};

constexpr Entry kExamples[] = {
    {"quorctl status", "the built-in simulated analyser's status"},
    {"quorctl --device /dev/ttyUSB0 status", "an analyser behind a USB serial adapter"},
    {"quorctl --port 1 clear then acquire --seconds 600 then read run.spe run.n42",
     "a ten-minute acquisition from zero, saved in two formats"},
    {"quorctl --port 1 set gain=1024 threshold=20 timer=live", "settings, checked before any is sent"},
    {"quorctl calibrate 661=662 1332=1332.5", "a linear energy calibration from two peaks"},
    {"quorctl roi 640-690keV --input run.spe", "the net counts and rate of a region of a saved spectrum"},
    {"quorctl --json status", "the status as one JSON object"},
    {"quorctl --port 1 serve --listen 127.0.0.1:8080", "the live page and the HTTP API"},
};

// .TP takes the next input line as the tag and what follows as its indented text, and .B covers
// only its own line, so a name must not contain a newline. An empty range still gets its heading.
void Entries(std::ostringstream& out, const char* section, const Entry* begin, const Entry* end) {
    out << ".SH " << section << "\n";
    for (const Entry* e = begin; e != end; ++e) out << ".TP\n.B " << Roff(e->name) << "\n" << Roff(e->text) << "\n";
}

}  // namespace

// The app must have its options and subcommands defined before this call, since the page is read
// off it.
std::string WriteManual(CLI::App& app) {
    std::ostringstream out;
    out << ".TH QUORCTL 1 \"\" \"quorctl " QUOR_VERSION "\" \"User Commands\"\n"
        << ".SH NAME\nquorctl \\- control a pulse-height analyser on a serial port\n"
        << ".SH SYNOPSIS\n.B quorctl\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fICOMMAND OPTIONS\\fR] "
           "[\\fBthen\\fR \\fICOMMAND\\fR ...]\n"
        << ".SH DESCRIPTION\n" << Roff(app.get_description()) << "\n"
        << ".SH OPTIONS\n";
    for (const CLI::Option* option : app.get_options()) {
        // Without arguments get_name gives a single name, the long one if there is one, so short
        // aliases do not show.
        out << ".TP\n.B " << Roff(option->get_name());
        // A type size of 0 marks a flag, which takes no value and gets no placeholder. The font
        // changes stay outside Roff, which would turn their backslashes into \e.
        if (option->get_type_size() != 0 && !option->get_type_name().empty())
            out << " \\fI" << Roff(option->get_type_name()) << "\\fR";
        out << "\n" << Roff(option->get_description()) << "\n";
    }
    out << ".SH COMMANDS\n";
    for (const CommandEntry& entry : Commands()) {
        // get_subcommand throws on an unknown name, so each entry of Commands() must be registered
        // in the app.
        CLI::App* command = app.get_subcommand(entry.name);
        // The argument goes before the command's name in the usage line, giving "quorctl serve"
        // for serve. Verbatim keeps the help's columns, which roff would otherwise run together
        // into paragraphs.
        out << ".SS " << entry.name << "\n" << Verbatim(command->help("quorctl"));
    }
    out << ".SH SIMULATOR\n"
        << Roff(
               "Without --port or --device quorctl talks to the built-in simulated analyser, which lives as "
               "long "
               "as quorctl. --sim gives it KEY=VALUE items separated by commas (mode=paced,type=1,seed=7), "
               "with "
               "the keys " +
               SimOptionKeysText() + "; tools/README.md says what each means.")
        << "\n";
    Entries(out, "ENVIRONMENT", std::begin(kEnvironment), std::end(kEnvironment));
    Entries(out, "FILES", std::begin(kFiles), std::end(kFiles));
    out << ".SH EXIT STATUS\n";
    for (const ExitCode& exit : kExitCodes) out << ".TP\n.B " << exit.code << "\n" << Roff(exit.meaning) << "\n";
    Entries(out, "EXAMPLES", std::begin(kExamples), std::end(kExamples));
    // The folder is also named in kFiles; the two have to be changed together.
    out << ".SH SEE ALSO\nThe reference documentation installed with quorctl: README.md and tools/README.md "
           "in the package's documentation folder (/usr/share/doc/quor/ from the Debian package).\n";
    return out.str();
}

}  // namespace quor::tools
