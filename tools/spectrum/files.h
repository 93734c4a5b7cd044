// The files a spectrum is written to and read from: CSV, the IAEA SPE text
// format and ANSI N42.42 (2011) XML (formats.h holds them as rows, with the
// SVG plot).
#pragma once

#include <cstdint>
#include <ctime>
#include <istream>
#include <ostream>
#include <string>

#include "tools/spectrum/document.h"

namespace quor::tools {

// time in strftime's format, in UTC or local time; the reentrant
// conversions, as quorctl runs the library's threads beside it.
std::string FormatTime(std::time_t time, const char* format, bool utc);

void WriteCsv(const SpectrumDocument& spectrum, std::ostream& out);
void WriteSpe(const SpectrumDocument& spectrum, std::ostream& out);
// false with a message when quorctl was built without N42 support.
bool WriteN42(const SpectrumDocument& spectrum, std::ostream& out, std::string* error);

// Readers of the files quorctl writes, and of such files from elsewhere.
// false with a message naming what is wrong.
bool ReadCsv(std::istream& in, SpectrumDocument* spectrum, std::string* error);
// An SPE file that ends inside a line was cut: its last word is not read
// (it may be the start of a longer number), and a file cut inside its
// calibration is refused unless a whole calibration section was read.
bool ReadSpe(std::istream& in, SpectrumDocument* spectrum, std::string* error);
bool ReadN42(std::istream& in, SpectrumDocument* spectrum, std::string* error);

// Whether this build reads and writes N42.
bool N42Supported();

// Times as the files hold them: ISO 8601 in UTC with milliseconds
// (2008-12-31T23:59:58.250Z), and back, also with a zone offset.
std::string IsoTimeUtc(std::int64_t ms);
bool ParseIsoTime(const std::string& text, std::int64_t* ms);

}  // namespace quor::tools
