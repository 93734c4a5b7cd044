// The spectrum file formats, one row each: every reader, writer, help text
// and check of a file name takes what it needs from the row.
#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "tools/spectrum/document.h"

namespace quor::tools {

enum class FileFormat { kUnknown, kCsv, kSpe, kN42, kSvg };

struct FileFormatRow {
    FileFormat format;
    const char* name;           // as messages name it: "N42"
    const char* extensions[2];  // lower case, without the dot; the first names a download; unused ones null
    const char* mediaType;      // of a download
    const char* help;           // what read's help says of it, lines apart by '\n'
    // false with a message naming what is wrong.
    bool (*write)(const SpectrumDocument& spectrum, std::ostream& out, std::string* error);
    bool (*read)(std::istream& in, SpectrumDocument* spectrum, std::string* error);  // null: written only
    bool (*built)();  // whether this build reads and writes it
    bool served;      // a download of the web server
};

// In the order help texts and messages list them.
std::span<const FileFormatRow> FileFormats();

// The row of the extension path ends in, ignoring case; null when none.
const FileFormatRow* FormatRowForPath(const std::string& path);
FileFormat FormatForPath(const std::string& path);

// ".csv, .spe, .n42 or .xml": the extensions of every format this build
// has, or of those it reads; with separator " " instead, ".csv .spe .n42
// .xml .svg".
std::string ExtensionList(bool readOnly, const char* separator = nullptr);

// The lines of read's help that name the formats this build has, each line
// ending in '\n'.
std::string FormatHelp();

// Writes the file in the format its extension names. false with a message
// when the extension is unknown or the file cannot be written.
bool WriteSpectrumFile(const SpectrumDocument& spectrum, const std::string& path, std::string* error);
// Reads a file of a format that is read.
bool ReadSpectrumFile(const std::string& path, SpectrumDocument* spectrum, std::string* error);

}  // namespace quor::tools
