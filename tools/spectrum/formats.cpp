/*
 * Finds a format by the extension of a path and moves a spectrum between memory and a file through
 * it. FormatRowForPath looks the extension up in kFormats, and WriteSpectrumFile and
 * ReadSpectrumFile call that row's function pointers on a string stream, so the format code works
 * on text in memory. The lists for messages and help come from the same rows, leaving out formats
 * whose built() is false. A failure returns false with the path put in front of the message.
 */
#include "tools/spectrum/formats.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/common/errors.h"
#include "tools/common/file_write.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/plot.h"

namespace quor::tools {
namespace {

bool Always() { return true; }

// The writers that cannot fail, in the table's shape.
template <void (*write)(const SpectrumDocument&, std::ostream&)>
bool Infallible(const SpectrumDocument& spectrum, std::ostream& out, std::string*) {
    write(spectrum, out);
    return true;
}

// The order here is the order of ExtensionList and FormatHelp. Extensions must be lower case, as
// LowerExtension's result is compared with them exactly. A null read makes ReadSpectrumFile refuse
// the format.
const FileFormatRow kFormats[] = {
    {.format = FileFormat::kCsv,
     .name = "CSV",
     .extensions = {"csv", nullptr},
     .mediaType = "text/csv",
     .help = "channel,counts lines after a header line (channel,\n"
             "energy_keV,counts when calibrated)",
     .write = Infallible<WriteCsv>,
     .read = ReadCsv,
     .built = Always,
     .served = true},
    {.format = FileFormat::kSpe,
     .name = "SPE",
     .extensions = {"spe", nullptr},
     .mediaType = "text/plain",
     .help = "IAEA SPE text: $SPEC_ID with SN#, $SPEC_REM, $DATE_MEA,\n"
             "$MEAS_TIM live and real seconds, $DATA first and last\n"
             "channel and one count a line, $ENER_FIT and $MCA_CAL",
     .write = Infallible<WriteSpe>,
     .read = ReadSpe,
     .built = Always,
     .served = true},
    {.format = FileFormat::kN42,
     .name = "N42",
     .extensions = {"n42", "xml"},
     .mediaType = "application/xml",
     .help = "ANSI N42.42 (2011) XML",
     .write = WriteN42,
     .read = ReadN42,
     .built = N42Supported,
     .served = true},
    {.format = FileFormat::kSvg,
     .name = "SVG",
     .extensions = {"svg", nullptr},
     .mediaType = "image/svg+xml",
     .help = "a plot, as quorctl plot draws it",
     .write = Infallible<WriteSvg>,
     .read = nullptr,
     .built = Always,
     .served = false},
};

// Empty when the name has no dot or its last dot belongs to a directory: "run.d/spectrum" gives
// "", "a.b/Cs.SPE" gives "spe".
std::string LowerExtension(const std::string& path) {
    std::size_t dot = path.find_last_of('.');
    std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    // Without the cast a byte above 127 could reach tolower as a negative number, which is
    // undefined.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

}  // namespace

std::span<const FileFormatRow> FileFormats() { return kFormats; }

const FileFormatRow* FormatRowForPath(const std::string& path) {
    std::string extension = LowerExtension(path);
    for (const FileFormatRow& row : kFormats) {
        for (const char* name : row.extensions) {
            // An unused slot is null, and comparing a std::string with null is undefined.
            if (name && extension == name) return &row;
        }
    }
    return nullptr;
}

FileFormat FormatForPath(const std::string& path) {
    const FileFormatRow* row = FormatRowForPath(path);
    return row ? row->format : FileFormat::kUnknown;
}

std::string ExtensionList(bool readOnly, const char* separator) {
    std::vector<std::string> names;
    for (const FileFormatRow& row : kFormats) {
        if (!row.built() || (readOnly && !row.read)) continue;
        for (const char* name : row.extensions) {
            if (name) names.push_back(std::string(".") + name);
        }
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With no separator given, the last name is joined by " or " and the others by commas:
        // ".csv, .spe or .svg".
        if (i > 0) list += separator ? separator : i + 1 == names.size() ? " or " : ", ";
        list += names[i];
    }
    return list;
}

std::string FormatHelp() {
    constexpr std::size_t kColumn = 16;  // where the descriptions start
    std::string help;
    for (const FileFormatRow& row : kFormats) {
        if (!row.built()) continue;
        std::string names = "  ";
        for (const char* name : row.extensions) {
            if (name) names += std::string(names.size() > 2 ? ", ." : ".") + name;
        }
        // Pads to column 16, so "  .n42, .xml" (12 characters) gets four spaces. Names too long
        // for the column still get one space before the description.
        names.resize(std::max(names.size() + 1, kColumn), ' ');
        std::istringstream lines(row.help);
        std::string line;
        for (bool first = true; std::getline(lines, line); first = false) {
            help += (first ? names : std::string(kColumn, ' ')) + line + "\n";
        }
    }
    return help;
}

bool WriteSpectrumFile(const SpectrumDocument& spectrum, const std::string& path, std::string* error) {
    const FileFormatRow* row = FormatRowForPath(path);
    if (!row) {
        *error = path + ": unknown file type (use " + ExtensionList(false) + ")";
        return false;
    }
    // The text is complete before the path is opened for writing, so a writer that fails leaves an
    // existing file as it was.
    std::ostringstream text;
    if (!row->write(spectrum, text, error)) {
        *error = path + ": " + *error;
        return false;
    }
    if (int number = WriteFileWhole(path, text.str()); number != 0) {
        *error = path + ": " + SystemErrorText(number);
        return false;
    }
    return true;
}

bool ReadSpectrumFile(const std::string& path, SpectrumDocument* spectrum, std::string* error) {
    const FileFormatRow* row = FormatRowForPath(path);
    if (!row || !row->read) {
        *error = path + ": not a spectrum file quorctl reads (" + ExtensionList(true) + ")";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    // The stream need not set errno; 0 would give a message that speaks of success.
    if (!file) {
        *error = path + ": " + std::strerror(errno != 0 ? errno : ENOENT);
        return false;
    }
    // A spectrum file is far smaller; a device or a pipe in its place may never end.
    constexpr std::size_t kMaxFileBytes = 64u << 20;
    std::string text;
    char chunk[65536];
    // The last, short read sets the stream's fail state but still has bytes in gcount, so gcount
    // decides. The loop stops with at most one chunk beyond the limit in memory; a file of exactly
    // 64 MiB passes.
    while (text.size() <= kMaxFileBytes && file.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxFileBytes) {
        *error = path + ": larger than any spectrum file (64 MiB)";
        return false;
    }
    std::istringstream in(text);
    bool read = row->read(in, spectrum, error);
    if (!read) *error = path + ": " + *error;
    return read;
}

}  // namespace quor::tools
