// quorctl read, plot, roi, convert and calibrate: the commands that take a
// spectrum, from the analyser or from a saved file, and write, draw,
// measure or calibrate it.
#include <cmath>
#include <optional>

#include "quordll.h"
#include "tools/calibration.h"
#include "tools/quorctl_session.h"
#include "tools/roi.h"
#include "tools/spectrum_files.h"

namespace quor::tools {
namespace {

// Upper limit of the values accepted for --first and --count.
constexpr int kMaxChannels = 16384;

// Where a spectrum comes from and how it is calibrated.
struct SpectrumSource {
    // A negative count stands for all channels from first to the end, as CutRange reads it.
    ChannelRange range;
    std::optional<EnergyCalibration> calibration;  // --calibration
    std::string input;                             // --input: a saved file instead of the analyser
};

// kNo leaves the argument to the caller, and kYes means it was used up together with its value.
// With kBad the usage error has already been reported, so the caller just returns kExitUsage.
enum class Taken { kNo, kYes, kBad };

// Takes the option at args[*i] and its value when it is --first, --count,
// --calibration or (with inputAllowed) --input.
Taken TakeSpectrumOption(Session& session, const char* command, const Arguments& args, std::size_t* i,
                         bool inputAllowed, SpectrumSource* source) {
    const std::string& arg = args[*i];
    bool known =
        arg == "--first" || arg == "--count" || arg == "--calibration" || (inputAllowed && arg == "--input");
    if (!known) return Taken::kNo;
    // Checked before the index moves, so that an option at the very end does not read past the
    // arguments.
    if (*i + 1 >= args.size()) {
        UsageError(session, command, arg + " needs a value");
        return Taken::kBad;
    }
    // Moves the caller's index onto the value; the caller's own loop step then passes it. An
    // option given twice overwrites its earlier value, so the last one counts.
    const std::string& value = args[++*i];
    if (arg == "--calibration") {
        EnergyCalibration calibration;
        std::string error;
        if (!ParseCalibration(value, &calibration, &error)) {
            UsageError(session, command, error);
            return Taken::kBad;
        }
        source->calibration = calibration;
    } else if (arg == "--input") {
        FileFormat format = FormatForPath(value);
        // An .svg file is a known type, but a drawing to be written, not a source of counts.
        if (format == FileFormat::kUnknown || format == FileFormat::kSvg) {
            UsageError(session, command, "--input takes a .csv, .spe, .n42 or .xml file, not " + value);
            return Taken::kBad;
        }
        source->input = value;
    } else {
        long long number = 0;
        // --first may be 0, while --count must be at least 1.
        if (!ParseInt(value, arg == "--first" ? 0 : 1, kMaxChannels, &number)) {
            UsageError(session, command, arg + " needs a number of channels");
            return Taken::kBad;
        }
        (arg == "--first" ? source->range.first : source->range.count) = static_cast<int>(number);
    }
    return Taken::kYes;
}

// The channels of range out of a spectrum read from a file.
bool CutRange(const ChannelRange& range, SpectrumDocument* spectrum, std::string* error) {
    // Without a range the spectrum stays whole, whatever channel it starts at.
    if (range.first == 0 && range.count < 0) return true;
    // The range is in absolute channel numbers, while the file may start above 0. If it holds 100
    // to 1123, --first 0 --count 200 asks for 0 to 199 and gets 100 to 199.
    int first = std::max(range.first, spectrum->firstChannel);
    int last = range.count < 0 ? LastChannel(*spectrum)
                               : std::min(range.first + range.count - 1, LastChannel(*spectrum));
    if (first > last) {
        *error = "the file holds no channel of --first/--count";
        return false;
    }
    auto begin = spectrum->counts.begin() + (first - spectrum->firstChannel);
    // The copy is built completely before it replaces the counts, because begin points into the
    // old vector.
    spectrum->counts = std::vector<std::uint32_t>(begin, begin + (last - first + 1));
    // firstChannel is the channel of counts[0], so it has to move together with the cut.
    spectrum->firstChannel = first;
    return true;
}

// The spectrum from the input file or the analyser, calibrated by
// --calibration, else by the file's own or the analyser's saved one.
int LoadSpectrum(Session& session, const char* command, const SpectrumSource& source,
                 SpectrumDocument* spectrum) {
    // With an input file no connection is made. From the analyser, the range goes along with the
    // read, so CutRange is not needed there. Returns an exit code; on failure the spectrum may be
    // partly filled and must not be used.
    std::string error;
    if (!source.input.empty()) {
        if (!ReadSpectrumFile(source.input, spectrum, &error) || !CutRange(source.range, spectrum, &error)) {
            std::fprintf(session.err, "quorctl: %s: %s\n", command, error.c_str());
            return kExitFile;
        }
    } else {
        int connected = EnsureConnected(session);
        if (connected != kExitOk) return connected;
        int read = ReadAnalyserSpectrum(session, source.range, spectrum);
        if (read != kExitOk) return read;
        // A saved calibration is looked up only when it would be used, so a failure to load it
        // does not stop a command that was given --calibration. Without a serial number there is
        // nothing to look it up by.
        if (!source.calibration && spectrum->serialNumber &&
            !LoadSavedCalibration(*spectrum->serialNumber, &spectrum->calibration, &error)) {
            std::fprintf(session.err, "quorctl: %s: %s\n", command, error.c_str());
            return kExitFile;
        }
    }
    // Done last, so that it also replaces a calibration that came with the input file.
    if (source.calibration) spectrum->calibration = source.calibration;
    return kExitOk;
}

int WriteFiles(Session& session, const SpectrumDocument& spectrum, const std::vector<std::string>& files) {
    // Stops at the first file that fails; those written before it stay.
    for (const std::string& path : files) {
        std::string error;
        if (!WriteSpectrumFile(spectrum, path, &error)) {
            std::fprintf(session.err, "quorctl: %s\n", error.c_str());
            return kExitFile;
        }
        std::fprintf(session.out, "wrote %s: channels %d to %d, %llu counts\n", path.c_str(),
                     spectrum.firstChannel, LastChannel(spectrum),
                     static_cast<unsigned long long>(TotalCounts(spectrum)));
    }
    return kExitOk;
}

// Output files and the spectrum options, shared by read, plot and convert;
// convert takes its input as the first file.
int ParseWriteArguments(Session& session, const char* command, const Arguments& args, bool svgOnly,
                        bool inputAllowed, std::vector<std::string>* files, SpectrumSource* source) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The options come first, since what TakeSpectrumOption does not take is treated as a file
        // name.
        Taken taken = TakeSpectrumOption(session, command, args, &i, inputAllowed, source);
        if (taken == Taken::kBad) return kExitUsage;
        if (taken == Taken::kYes) continue;
        const std::string& arg = args[i];
        FileFormat format = FormatForPath(arg);
        // A leading dash means an unknown option or one not allowed here, such as --input for
        // read, and is refused even if it ends like a file name.
        if (arg.rfind("-", 0) == 0 || format == FileFormat::kUnknown ||
            (svgOnly && format != FileFormat::kSvg)) {
            return UsageError(
                session, command,
                "not a " + std::string(svgOnly ? ".svg file: " : "file of a known type: ") + arg);
        }
        files->push_back(arg);
    }
    if (files->empty()) return UsageError(session, command, "no file to write");
    return kExitOk;
}

int WriteSpectrum(Session& session, const char* command, const Arguments& args, bool check, bool svgOnly) {
    std::vector<std::string> files;
    SpectrumSource source;
    // svgOnly is passed twice: it also decides whether --input is allowed. So plot can draw a
    // saved file, while read works from the analyser.
    int parsed = ParseWriteArguments(session, command, args, svgOnly, svgOnly, &files, &source);
    // With check set, the command ends once its arguments are parsed, before the analyser or a
    // file is touched.
    if (parsed != kExitOk || check) return parsed;
    SpectrumDocument spectrum;
    int loaded = LoadSpectrum(session, command, source, &spectrum);
    return loaded != kExitOk ? loaded : WriteFiles(session, spectrum, files);
}

void PrintRoi(Session& session, const SpectrumDocument& spectrum, const RoiResult& roi) {
    std::fprintf(session.out, "channels %d to %d", roi.firstChannel, roi.lastChannel);
    if (spectrum.calibration) {
        std::fprintf(session.out, " (%.2f to %.2f keV)", spectrum.calibration->EnergyAt(roi.firstChannel),
                     spectrum.calibration->EnergyAt(roi.lastChannel));
    }
    std::fprintf(session.out, ": gross %.0f +- %.1f, net %.1f +- %.1f", roi.gross, roi.grossSigma, roi.net,
                 roi.netSigma);
    // Without a live time ComputeRoi leaves the rates at 0, which would read as a measured rate,
    // so they are left out.
    if (spectrum.liveMs > 0) {
        std::fprintf(session.out, ", net rate %.3f +- %.3f per live second", roi.netRate, roi.netRateSigma);
    }
    // ComputeRoi leaves 0 when no counts stand above the background.
    if (roi.centroid > 0) std::fprintf(session.out, ", centroid channel %.2f", roi.centroid);
    std::fputc('\n', session.out);
}

}  // namespace

int RunRead(Session& session, const Arguments& args, bool check) {
    return WriteSpectrum(session, "read", args, check, false);
}

int RunPlot(Session& session, const Arguments& args, bool check) {
    return WriteSpectrum(session, "plot", args, check, true);
}

int RunConvert(Session& session, const Arguments& args, bool check) {
    std::vector<std::string> files;
    SpectrumSource source;
    // --input is not allowed here, as the input is the first file name. --first, --count and
    // --calibration still apply, so a conversion can also cut or calibrate.
    int parsed = ParseWriteArguments(session, "convert", args, false, false, &files, &source);
    if (parsed != kExitOk) return parsed;
    if (files.size() < 2)
        return UsageError(session, "convert", "needs an input file and at least one output file");
    // The input must leave the list before WriteFiles runs, or it would be written over. Setting
    // source.input also makes LoadSpectrum read the file and not the analyser.
    source.input = files.front();
    files.erase(files.begin());
    FileFormat input = FormatForPath(source.input);
    // ParseWriteArguments lets .svg through because it is valid as output, so the input needs a
    // test of its own.
    if (input == FileFormat::kSvg)
        return UsageError(session, "convert", "cannot read an .svg file: " + source.input);
    if (check) return kExitOk;
    SpectrumDocument spectrum;
    int loaded = LoadSpectrum(session, "convert", source, &spectrum);
    return loaded != kExitOk ? loaded : WriteFiles(session, spectrum, files);
}

int RunRoi(Session& session, const Arguments& args, bool check) {
    SpectrumSource source;
    std::vector<RoiRange> ranges;
    for (std::size_t i = 0; i < args.size(); ++i) {
        Taken taken = TakeSpectrumOption(session, "roi", args, &i, true, &source);
        if (taken == Taken::kBad) return kExitUsage;
        if (taken == Taken::kYes) continue;
        std::string error;
        // ParseRoiRanges clears its output, so each argument is parsed into a fresh list and then
        // appended; parsing straight into ranges would drop the regions of earlier arguments.
        std::vector<RoiRange> more;
        if (!ParseRoiRanges(args[i], &more, &error)) return UsageError(session, "roi", error);
        ranges.insert(ranges.end(), more.begin(), more.end());
    }
    if (ranges.empty()) return UsageError(session, "roi", "no region: give FROM-TO[,FROM-TO...]");
    // Only the form of the regions is checked by now; whether they fit the spectrum shows after
    // loading.
    if (check) return kExitOk;
    SpectrumDocument spectrum;
    int loaded = LoadSpectrum(session, "roi", source, &spectrum);
    if (loaded != kExitOk) return loaded;
    for (const RoiRange& range : ranges) {
        int first = 0, last = 0;
        std::string error;
        // A region that does not fit ends the command here, after the regions before it have been
        // printed.
        if (!RoiChannels(spectrum, range, &first, &last, &error)) return UsageError(session, "roi", error);
        PrintRoi(session, spectrum, ComputeRoi(spectrum, first, last));
    }
    return kExitOk;
}

int RunCalibrate(Session& session, const Arguments& args, bool check) {
    std::vector<CalibrationPoint> points;
    bool quadratic = false;
    std::optional<int> serial;
    for (std::size_t i = 0; i < args.size(); ++i) {
        CalibrationPoint point;
        long long number = 0;
        if (args[i] == "--quadratic") {
            quadratic = true;
        } else if (args[i] == "--serial" && i + 1 < args.size() && ParseInt(args[i + 1], 1, 65535, &number)) {
            serial = static_cast<int>(number);
            // Skips the number just used. If it is missing or outside 1 to 65535, the branch is
            // not taken and --serial is tried as a calibration point instead.
            ++i;
        } else if (ParseCalibrationPoint(args[i], &point)) {
            points.push_back(point);
        } else {
            return UsageError(session, "calibrate",
                              "expected CHANNEL=KEV, --quadratic or --serial N, not " + args[i]);
        }
    }
    EnergyCalibration calibration;
    std::string error;
    // The fit runs before the check returns, so a check also reports points that cannot be fitted.
    if (!FitCalibration(points, quadratic, &calibration, &error))
        return UsageError(session, "calibrate", error);
    if (check) return kExitOk;
    std::fprintf(session.out, "calibration %s (keV = A + B*channel + C*channel^2)\n",
                 FormatCalibration(calibration).c_str());
    // Shows the fitted energy beside the given one for each point, so that a mistyped point stands
    // out before the calibration is used.
    for (const CalibrationPoint& point : points) {
        std::fprintf(session.out, "  channel %.2f: %.3f keV, given %.3f keV\n", point.channel,
                     calibration.EnergyAt(point.channel), point.keV);
    }
    // With --serial the calibration is stored without connecting to an analyser. Without it, the
    // connected analyser supplies the number; the fit is already printed by then, so it can still
    // be passed to --calibration if this fails.
    if (!serial) {
        int connected = EnsureConnected(session);
        if (connected != kExitOk) return connected;
        // Asked only after EnsureConnected has succeeded, and before the serial number is read,
        // which serves type 2 here.
        if (QuorGetDeviceType() != 2) {
            std::fputs(
                "quorctl: calibrate: an analyser of device type 1 has no serial number to keep the "
                "calibration under; give it with --calibration\n",
                session.err);
            return kExitDevice;
        }
        int result = QuorGetSerialNumber();
        // A negative result is an error code, not a serial number, and must not become the key to
        // save under.
        if (result < 0) return ReportError(session, "serial number", result);
        serial = result;
    }
    std::string path;
    if (!SaveCalibration(*serial, calibration, &path, &error)) {
        std::fprintf(session.err, "quorctl: calibrate: %s\n", error.c_str());
        return kExitFile;
    }
    std::fprintf(session.out, "saved for serial number %d in %s\n", *serial, path.c_str());
    return kExitOk;
}

}  // namespace quor::tools
