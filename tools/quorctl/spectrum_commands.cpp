// quorctl read, plot, roi, convert and calibrate: the commands that take a
// spectrum, from the analyser or from a saved file, and write, draw,
// measure or calibrate it.
#include <cmath>
#include <optional>

#include "quordll.h"
#include "tools/common/values.h"
#include "tools/quorctl/session.h"
#include "tools/spectrum/calibration.h"
#include "tools/spectrum/document.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/formats.h"
#include "tools/spectrum/roi.h"

namespace quor::tools {
namespace {

// Where a spectrum comes from and how it is calibrated.
struct SpectrumSource {
    // For a file, LoadSpectrum cuts the channels out with CutRange; for the analyser it passes the
    // range to ReadAnalyserSpectrum, so only one of the two applies it.
    ChannelRange range;
    // Empty when the option is not given: LoadSpectrum then keeps the calibration the file
    // brought, or looks for the one saved under the analyser's serial number.
    std::optional<EnergyCalibration> calibration;  // --calibration
    // Empty selects the analyser. RunConvert fills it from its first file word instead of from an
    // option.
    std::string input;                             // --input: a saved file instead of the analyser
};

// kNo leaves the word to the caller. kYes has also moved the index onto the option's value, so the
// caller's own ++i steps past both words. kBad means the usage error is already reported, and the
// caller only has to return kExitUsage.
enum class Taken { kNo, kYes, kBad };

// Takes the option at args[*i] and its value when it is --first, --count,
// --calibration or (with inputAllowed) --input.
Taken TakeSpectrumOption(Session& session, const char* command, const Arguments& args, std::size_t* i,
                         bool inputAllowed, SpectrumSource* source) {
    const std::string& arg = args[*i];
    // Where inputAllowed is false, --input comes back as kNo, and ParseWriteArguments then refuses
    // it as a word with a leading dash.
    bool known =
        arg == "--first" || arg == "--count" || arg == "--calibration" || (inputAllowed && arg == "--input");
    if (!known) return Taken::kNo;
    // An option that is the last word has no value; this must be tested before the index moves, or
    // the read below would run past the end of args.
    if (*i + 1 >= args.size()) {
        UsageError(session, command, arg + " needs a value");
        return Taken::kBad;
    }
    // Moves the caller's index too: with the words --first 100 a.svg it goes from 0 to 1, and the
    // caller's loop goes on at a.svg. An option given twice keeps its last value, since each one
    // overwrites the field in source.
    const std::string& value = args[++*i];
    if (arg == "--calibration") {
        EnergyCalibration calibration;
        std::string error;
        // Parsed into a local, so that source is changed only by a value that parsed.
        if (!ParseCalibration(value, &calibration, &error)) {
            UsageError(session, command, error);
            return Taken::kBad;
        }
        source->calibration = calibration;
    } else if (arg == "--input") {
        // Judged by the path's extension alone, without opening the file: the type must be known,
        // have a reader and be built into this quorctl. A missing or damaged file shows up later,
        // in LoadSpectrum.
        const FileFormatRow* format = FormatRowForPath(value);
        if (!format || !format->read || !format->built()) {
            UsageError(session, command, "--input takes a " + ExtensionList(true) + " file, not " + value);
            return Taken::kBad;
        }
        source->input = value;
    } else {
        long long number = 0;
        // --first starts at 0 and --count at 1. Neither a count of 0 nor -1 can be typed, so a
        // negative count in ChannelRange keeps its one meaning, up to the last channel.
        bool first = arg == "--first";  // a channel number, below the most channels there are
        if (!ParseWholeNumber(value, first ? 0 : 1, first ? kMostChannels - 1 : kMostChannels, &number)) {
            UsageError(session, command, arg + " needs a number of channels");
            return Taken::kBad;
        }
        (arg == "--first" ? source->range.first : source->range.count) = static_cast<int>(number);
    }
    return Taken::kYes;
}

// The channels of range out of a spectrum read from a file.
bool CutRange(const ChannelRange& range, SpectrumDocument* spectrum, std::string* error) {
    // With neither option given the spectrum stays as the file had it.
    if (range.first == 0 && range.count < 0) return true;
    // The range is in channel numbers, not indexes into counts, because a file may begin above
    // channel 0. For a file with channels 100 to 299, --first 50 --count 100 gives first = max(50,
    // 100) = 100 and last = min(149, 299) = 149, so 50 channels are kept.
    int first = std::max(range.first, spectrum->firstChannel);
    int last = range.count < 0 ? LastChannel(*spectrum)
                               : std::min(range.first + range.count - 1, LastChannel(*spectrum));
    // The range misses the file altogether: --first 300 on a file that ends at channel 299 gives
    // first 300 and last 299. The slice below needs at least one channel.
    if (first > last) {
        *error = "the file holds no channel of --first/--count";
        return false;
    }
    // counts[0] belongs to firstChannel, hence the subtraction. The slice is copied into a new
    // vector first, because its iterators point into the vector being replaced.
    auto begin = spectrum->counts.begin() + (first - spectrum->firstChannel);
    spectrum->counts = std::vector<std::uint32_t>(begin, begin + (last - first + 1));
    // Set only after the slice is taken, since the offset above is reckoned from the old first
    // channel.
    spectrum->firstChannel = first;
    return true;
}

// The spectrum from the input file or the analyser, calibrated by
// --calibration, else by the file's own or the analyser's saved one.
int LoadSpectrum(Session& session, const char* command, const SpectrumSource& source,
                 SpectrumDocument* spectrum) {
    std::string error;
    if (!source.input.empty()) {
        // Nothing is read from the analyser here, so the time of an earlier read in the same chain
        // must not appear as this command's read_s.
        session.readSeconds = -1;
        // The || keeps CutRange away from a spectrum that failed to load; whichever of the two
        // fails leaves its reason in error.
        if (!ReadSpectrumFile(source.input, spectrum, &error) || !CutRange(source.range, spectrum, &error)) {
            return InputError(session, std::string(command) + ": " + error);
        }
    } else {
        // Connecting is left until here, so a command with an input file gets by without an
        // analyser.
        int connected = EnsureConnected(session);
        if (connected != kExitOk) return connected;
        int read = ReadAnalyserSpectrum(session, source.range, spectrum);
        if (read != kExitOk) return read;
        // The saved calibration is looked up only when --calibration is absent and the serial
        // number is known. Finding none is no failure: the calibration then stays empty and the
        // spectrum is given in channels only.
        if (!source.calibration && spectrum->serialNumber &&
            !LoadSavedCalibration(*spectrum->serialNumber, &spectrum->calibration, &error)) {
            return InputError(session, std::string(command) + ": " + error);
        }
    }
    // Comes after both branches, so that --calibration wins over the file's own and the saved
    // calibration.
    if (source.calibration) spectrum->calibration = source.calibration;
    return kExitOk;
}

// Writes the files in the order given and stops at the first that fails. Those before it stay
// written, and with --json no result line follows, because the one object for the whole command is
// made after the loop.
int WriteFiles(Session& session, const char* command, const SpectrumDocument& spectrum,
               const std::vector<std::string>& files) {
    for (const std::string& path : files) {
        std::string error;
        if (!WriteSpectrumFile(spectrum, path, &error)) return FileError(session, error);
        if (session.options.json) continue;
        std::fprintf(session.out, "wrote %s: channels %d to %d, %llu counts\n", path.c_str(),
                     spectrum.firstChannel, LastChannel(spectrum),
                     static_cast<unsigned long long>(TotalCounts(spectrum)));
    }
    if (session.options.json) {
        // Times and start that are not known are given as null, which a reader can tell from a
        // measured 0. "complete" turns false when a signal ended a read early; the files then hold
        // only the channels read up to that point.
        session.EmitJson(
            {{"command", command},
             {"files", files},
             {"first_channel", spectrum.firstChannel},
             {"last_channel", LastChannel(spectrum)},
             {"complete", !session.cutShort},
             // The read of the channels and their details; null when kept from before.
             {"read_s", JsonRounded(session.readSeconds, 3)},
             {"counts", TotalCounts(spectrum)},
             {"live_s", spectrum.timesKnown ? JsonSeconds(spectrum.liveMs) : Json(nullptr)},
             {"real_s", spectrum.timesKnown ? JsonSeconds(spectrum.realMs) : Json(nullptr)},
             {"started", spectrum.startMs ? Json(IsoTimeUtc(*spectrum.startMs)) : Json(nullptr)}});
    }
    return kExitOk;
}

// Every output file can be written: checked before anything is sent.
int CheckOutputFiles(Session& session, const std::vector<std::string>& files) {
    for (const std::string& path : files) {
        // 0 means the path can be written; other values are system error numbers, which FileError
        // takes. Only the first bad path is reported.
        int number = CheckOutputPath(path);
        if (number != 0) return FileError(session, path, number);
    }
    return kExitOk;
}

// Output files and the spectrum options, shared by read, plot and convert;
// convert takes its input as the first file.
int ParseWriteArguments(Session& session, const char* command, const Arguments& args, bool svgOnly,
                        bool inputAllowed, std::vector<std::string>* files, SpectrumSource* source) {
    // Options and files may come in any order: a word that TakeSpectrumOption does not know has to
    // name a file, and its extension decides the format.
    for (std::size_t i = 0; i < args.size(); ++i) {
        Taken taken = TakeSpectrumOption(session, command, args, &i, inputAllowed, source);
        if (taken == Taken::kBad) return kExitUsage;
        if (taken == Taken::kYes) continue;
        const std::string& arg = args[i];
        const FileFormatRow* format = FormatRowForPath(arg);
        // Tested ahead of the general case because the type is known: without this, the test below
        // would accept the file although this build cannot write it.
        if (format && !format->built()) {
            return UsageError(
                session, command,
                std::string("this build of quorctl does not write ") + format->name + " files: " + arg);
        }
        // rfind from position 0 matches only at the start of the word. A leading dash is refused
        // even with a known extension, so a mistyped option such as --frist.svg does not become a
        // file name.
        if (arg.rfind("-", 0) == 0 || !format || (svgOnly && format->format != FileFormat::kSvg)) {
            return UsageError(
                session, command,
                "not a " + std::string(svgOnly ? ".svg file: " : "file of a known type: ") + arg);
        }
        // The order is kept, which RunConvert depends on: the first entry is its input.
        files->push_back(arg);
    }
    if (files->empty()) return UsageError(session, command, "no file to write");
    return kExitOk;
}

// The common body of read and plot. RunRead passes svgOnly false and RunPlot true, and the same
// flag decides whether --input is allowed: plot draws .svg files from either source, while read
// writes any type built in, from the analyser only. The check call and the real run each parse the
// words afresh; nothing is carried from one to the other.
int WriteSpectrum(Session& session, const char* command, const Arguments& args, bool check, bool svgOnly) {
    std::vector<std::string> files;
    SpectrumSource source;
    int parsed = ParseWriteArguments(session, command, args, svgOnly, svgOnly, &files, &source);
    // A parse error comes before the file test. With check set the function ends here in either
    // case, before anything is connected or read.
    if (parsed != kExitOk || check) return parsed != kExitOk ? parsed : CheckOutputFiles(session, files);
    SpectrumDocument spectrum;
    int loaded = LoadSpectrum(session, command, source, &spectrum);
    return loaded != kExitOk ? loaded : WriteFiles(session, command, spectrum, files);
}

void PrintRoi(Session& session, const SpectrumDocument& spectrum, const RoiResult& roi) {
    std::fprintf(session.out, "channels %d to %d", roi.firstChannel, roi.lastChannel);
    // The energies are those of the region's first and last channel, so they can differ a little
    // from the bounds the user gave in keV.
    if (spectrum.calibration) {
        std::fprintf(session.out, " (%.2f to %.2f keV)", spectrum.calibration->EnergyAt(roi.firstChannel),
                     spectrum.calibration->EnergyAt(roi.lastChannel));
    }
    std::fprintf(session.out, ": gross %.0f +- %.1f, net %.1f +- %.1f", roi.gross, roi.grossSigma, roi.net,
                 roi.netSigma);
    // A rate needs a live time above 0. Without one, timesKnown tells a timer that stands at 0
    // from a spectrum that carries no times.
    if (spectrum.liveMs > 0) {
        std::fprintf(session.out, ", net rate %.3f +- %.3f per live second", roi.netRate, roi.netRateSigma);
    } else {
        std::fputs(
            spectrum.timesKnown ? ", no rate: the live time is 0" : ", no rate: the live time is not known",
            session.out);
    }
    // A centroid of 0 or less is taken as none and left out; RoiJson gives null by the same test.
    if (roi.centroid > 0) std::fprintf(session.out, ", centroid channel %.2f", roi.centroid);
    std::fputc('\n', session.out);
}

// The region as the HTTP API gives it, with the energies when calibrated;
// no rate without a live time.
Json RoiJson(const SpectrumDocument& spectrum, const RoiResult& roi) {
    const auto& calibration = spectrum.calibration;
    // The same test as in PrintRoi, so that the text and the JSON agree on when there is a rate.
    // Null keeps a missing rate apart from a measured rate of 0.
    bool rate = spectrum.liveMs > 0;
    return {{"first", roi.firstChannel},
            {"last", roi.lastChannel},
            {"first_kev", calibration ? Json(calibration->EnergyAt(roi.firstChannel)) : Json(nullptr)},
            {"last_kev", calibration ? Json(calibration->EnergyAt(roi.lastChannel)) : Json(nullptr)},
            {"gross", roi.gross},
            {"gross_sigma", roi.grossSigma},
            {"net", roi.net},
            {"net_sigma", roi.netSigma},
            {"centroid", roi.centroid > 0 ? Json(roi.centroid) : Json(nullptr)},
            {"net_rate_cps", rate ? Json(roi.netRate) : Json(nullptr)},
            {"net_rate_sigma", rate ? Json(roi.netRateSigma) : Json(nullptr)}};
}

int RunRead(Session& session, const Arguments& args, bool check) {
    return WriteSpectrum(session, "read", args, check, false);
}

int RunPlot(Session& session, const Arguments& args, bool check) {
    return WriteSpectrum(session, "plot", args, check, true);
}

// Takes INPUT and the outputs as one list of files and splits it afterwards: of three names the
// first becomes the source and two are left to write. The tests on the input come before the check
// return, so the check call reports them too.
int RunConvert(Session& session, const Arguments& args, bool check) {
    std::vector<std::string> files;
    SpectrumSource source;
    int parsed = ParseWriteArguments(session, "convert", args, false, false, &files, &source);
    if (parsed != kExitOk) return parsed;
    if (files.size() < 2)
        return UsageError(session, "convert", "needs an input file and at least one output file");
    // A source with an input sends LoadSpectrum down its file branch, which is why convert does
    // not connect to an analyser.
    source.input = files.front();
    files.erase(files.begin());
    const FileFormatRow* input = FormatRowForPath(source.input);  // of a known type: checked above
    // ParseWriteArguments asks only for a type that is known and built in, so a type that can be
    // written but not read gets this far.
    if (!input->read) {
        return UsageError(session, "convert",
                          std::string("cannot read an .") + input->extensions[0] + " file: " + source.input);
    }
    if (check) return CheckOutputFiles(session, files);
    SpectrumDocument spectrum;
    int loaded = LoadSpectrum(session, "convert", source, &spectrum);
    return loaded != kExitOk ? loaded : WriteFiles(session, "convert", spectrum, files);
}

// A usage error unless a calibration is saved for the analyser connected.
int CheckSavedCalibration(Session& session) {
    // deviceType is 0 until an analyser is connected, so this must be called on a connected
    // session. RunRoi sees to that: it tests session.connected in the check call and calls
    // EnsureConnected first in the real run.
    if (session.deviceType != 2) {
        return UsageError(session, "roi",
                          "a region in keV needs --calibration A,B[,C]: an analyser of device type 1 has no "
                          "serial number to keep a calibration under");
    }
    int serial = QuorGetSerialNumber();
    // Negative values are the library's error codes and must not be used as a serial number.
    if (serial < 0) return ReportError(session, "serial number", serial);
    std::optional<EnergyCalibration> calibration;
    std::string error;
    if (!LoadSavedCalibration(serial, &calibration, &error)) return FileError(session, "roi: " + error);
    // A load that succeeds may still find nothing saved; the empty optional tells the two apart.
    if (calibration) return kExitOk;
    return UsageError(session, "roi",
                      "a region in keV needs a calibration: none is saved for serial number " +
                          std::to_string(serial) + " (quorctl calibrate); or give --calibration A,B[,C]");
}

int RunRoi(Session& session, const Arguments& args, bool check) {
    SpectrumSource source;
    std::vector<RoiRange> ranges;
    for (std::size_t i = 0; i < args.size(); ++i) {
        Taken taken = TakeSpectrumOption(session, "roi", args, &i, true, &source);
        if (taken == Taken::kBad) return kExitUsage;
        if (taken == Taken::kYes) continue;
        std::string error;
        std::vector<RoiRange> more;
        // One word may hold several regions, and there may be several words. They are joined in
        // the order given, which is also the order of the results.
        if (!ParseRoiRanges(args[i], &more, &error)) return UsageError(session, "roi", error);
        ranges.insert(ranges.end(), more.begin(), more.end());
    }
    if (ranges.empty()) return UsageError(session, "roi", "no region: give FROM-TO[,FROM-TO...]");
    // A region in keV of the analyser's spectrum needs the calibration saved
    // for it: known once connected, and checked before anything is read.
    bool inKeV = std::any_of(ranges.begin(), ranges.end(), [](const RoiRange& r) { return r.keV; });
    // With --input the file brings its own calibration or none, which is seen only once it is
    // read, so there is nothing to ask the analyser for.
    bool savedNeeded = inKeV && !source.calibration && source.input.empty();
    // Before the connection the serial number cannot be known, so a check at that time passes; a
    // check on a connected session looks the calibration up.
    if (check) return savedNeeded && session.connected ? CheckSavedCalibration(session) : kExitOk;
    // The real run repeats the test before LoadSpectrum, so that a missing calibration is reported
    // without first waiting for a whole read.
    if (savedNeeded) {
        int connected = EnsureConnected(session);
        if (connected == kExitOk) connected = CheckSavedCalibration(session);
        if (connected != kExitOk) return connected;
    }
    SpectrumDocument spectrum;
    int loaded = LoadSpectrum(session, "roi", source, &spectrum);
    if (loaded != kExitOk) return loaded;
    Json rois = Json::array();
    for (const RoiRange& range : ranges) {
        int first = 0, last = 0;
        std::string error;
        // A region can be placed only against the spectrum's channels and calibration, so this
        // error may come late. In text, the regions before it are already printed; with --json
        // nothing is, as the array goes out after the loop.
        if (!RoiChannels(spectrum, range, &first, &last, &error)) return UsageError(session, "roi", error);
        RoiResult roi = ComputeRoi(spectrum, first, last);
        if (session.options.json) {
            rois.push_back(RoiJson(spectrum, roi));
        } else {
            PrintRoi(session, spectrum, roi);
        }
    }
    if (session.options.json) session.EmitJson({{"command", "roi"}, {"rois", rois}});
    return kExitOk;
}

// Parses the points, fits them, shows the fit and saves it under a serial number. The analyser is
// used only to learn that number, and only when --serial is absent.
int RunCalibrate(Session& session, const Arguments& args, bool check) {
    std::vector<CalibrationPoint> points;
    bool quadratic = false;
    std::optional<int> serial;
    for (std::size_t i = 0; i < args.size(); ++i) {
        CalibrationPoint point;
        long long number = 0;
        // --serial without a number from 1 to 65535 after it does not match its branch. It falls
        // through to the last one, and the error names --serial itself.
        if (args[i] == "--quadratic") {
            quadratic = true;
        } else if (args[i] == "--serial" && i + 1 < args.size() &&
                   ParseWholeNumber(args[i + 1], 1, 65535, &number)) {
            serial = static_cast<int>(number);
            // Steps over the number, which would otherwise be tried as a calibration point.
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
    // The fit is part of the check call too, so points that cannot be fitted are reported before
    // any command of the chain runs.
    if (!FitCalibration(points, quadratic, &calibration, &error))
        return UsageError(session, "calibrate", error);
    if (check) return kExitOk;
    Json fitted = Json::array();
    for (const CalibrationPoint& point : points) {
        fitted.push_back(
            {{"channel", point.channel}, {"kev", calibration.EnergyAt(point.channel)}, {"given_kev", point.keV}});
    }
    // The text shows the fit before connecting and saving, so the user has it even if one of those
    // fails. The JSON result waits for the save, because it names the file and the serial number.
    if (!session.options.json) {
        std::fprintf(session.out, "calibration %s (keV = A + B*channel + C*channel^2)\n",
                     FormatCalibration(calibration).c_str());
        for (const CalibrationPoint& point : points) {
            std::fprintf(session.out, "  channel %.2f: %.3f keV, given %.3f keV\n", point.channel,
                         calibration.EnergyAt(point.channel), point.keV);
        }
    }
    if (!serial) {
        int connected = EnsureConnected(session);
        if (connected != kExitOk) return connected;
        // Tested before asking for the serial number, which type 1 does not have. The message
        // repeats the fitted values in the form --calibration takes, so the fit can still be used.
        if (QuorGetDeviceType() != 2) {
            return UsageError(session, "calibrate",
                              "an analyser of device type 1 has no serial number to keep the calibration "
                              "under: give the calibration to read, plot and roi with --calibration " +
                                  FormatCalibration(calibration));
        }
        int result = QuorGetSerialNumber();
        if (result < 0) return ReportError(session, "serial number", result);
        serial = result;
    }
    std::string path;
    if (!SaveCalibration(*serial, calibration, &path, &error)) {
        return FileError(session, "calibrate: " + error);
    }
    if (session.options.json) {
        session.EmitJson({{"command", "calibrate"},
                          {"calibration", {{"a", calibration.a}, {"b", calibration.b}, {"c", calibration.c}}},
                          {"points", fitted},
                          {"serial_number", *serial},
                          {"file", path}});
    } else {
        std::fprintf(session.out, "saved for serial number %d in %s\n", *serial, path.c_str());
    }
    return kExitOk;
}

}  // namespace

std::unique_ptr<CommandLine> DefineRead(CLI::App& command) {
    // The list of formats comes from FormatHelp instead of being written out here, so the help
    // need not be edited when the formats change.
    return DefineWordsCommand(
        command, RunRead,
        "usage: quorctl read FILE... [--first N] [--count N] [--calibration A,B[,C]]\n"
        "\n"
        "Reads the spectrum, with a progress bar, and writes it to every FILE in\n"
        "the format its extension names:\n" +
            FormatHelp() +
            "  --first N     first channel (default 0)\n"
            "  --count N     number of channels (default: up to the last)\n"
            "  --calibration A,B[,C]  energy in keV = A + B*channel + C*channel^2;\n"
            "                without it, the calibration saved for the analyser's\n"
            "                serial number (quorctl calibrate), if any\n"
            "Right after acquire, the spectrum it read is written without reading it\n"
            "again. The start of the acquisition is the one quorctl recorded when it ran\n"
            "the acquisition; else, while it still runs, this computer's time less\n"
            "the real time; else it is not known and the file says so.");
}

std::unique_ptr<CommandLine> DefinePlot(CLI::App& command) {
    // ExtensionList(true) also makes the message for a refused --input file, so the help and the
    // error name the same types.
    return DefineWordsCommand(
        command, RunPlot,
        "usage: quorctl plot FILE.svg [--input FILE] [--first N] [--count N]\n"
        "                            [--calibration A,B[,C]]\n"
        "\n"
        "Draws the spectrum of the analyser, or of a saved " +
            ExtensionList(true) +
            "\n"
            "file (--input): counts on a logarithmic axis over the channels, or over the\n"
            "energy when calibrated; start, serial number, live and real time in the\n"
            "title.");
}

std::unique_ptr<CommandLine> DefineRoi(CLI::App& command) {
    return DefineWordsCommand(
        command, RunRoi,
        "usage: quorctl roi FROM-TO[,FROM-TO...] [--input FILE] [--calibration A,B[,C]]\n"
        "\n"
        "For each region, in channels (100-200) or in keV (600-720keV, which needs\n"
        "a calibration): the gross counts, the net counts over a straight\n"
        "background from the region's first to its last channel, and the net\n"
        "count rate per live second, each with its counting uncertainty (one\n"
        "standard deviation). The spectrum is the analyser's, or a saved file's\n"
        "(--input).");
}

std::unique_ptr<CommandLine> DefineConvert(CLI::App& command) {
    return DefineWordsCommand(command, RunConvert,
                              "usage: quorctl convert INPUT OUTPUT... [--first N] [--count N]\n"
                              "                      [--calibration A,B[,C]]\n"
                              "\n"
                              "Reads INPUT (" +
                                  ExtensionList(true) +
                                  ", also from other programs) and writes\n"
                                  "each OUTPUT in the format its extension names, as quorctl read does.\n"
                                  "Needs no analyser.");
}

std::unique_ptr<CommandLine> DefineCalibrate(CLI::App& command) {
    // Two points settle the straight line: 100=200 and 300=600 give B = (600 - 200) / (300 - 100)
    // = 2 and A = 200 - 2 * 100 = 0.
    return DefineWordsCommand(
        command, RunCalibrate,
        "usage: quorctl calibrate CHANNEL=KEV CHANNEL=KEV... [--quadratic] [--serial N]\n"
        "\n"
        "Fits energy = A + B*channel (+ C*channel^2 with --quadratic, three peaks\n"
        "or more) through the peaks given by channel and energy, shows it, and\n"
        "saves it for the analyser's serial number (or N) in the configuration\n"
        "folder ($XDG_CONFIG_HOME/quor or ~/.config/quor; %APPDATA%\\quor on\n"
        "Windows; $QUOR_CONFIG_DIR when set). read, plot and roi then use it.");
}

}  // namespace quor::tools
