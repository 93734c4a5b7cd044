/*
 * Turns channels into energies and back with keV = a + b*channel + c*channel^2, and obtains the
 * three coefficients from text, from a least-squares fit to known peaks, or from a file kept for
 * each serial number. Parsing and fitting both end in CalibrationRises and write their result only
 * once it has passed. Saving writes the text of FormatCalibration, and loading puts it through
 * ParseCalibration, so a file edited by hand meets the same checks as typed input.
 */
#include "tools/spectrum/calibration.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tools/common/errors.h"
#include "tools/common/file_write.h"

namespace quor::tools {
namespace {

bool ParseNumber(const std::string& text, double* value) {
    // Without this test an empty text would pass as 0, since strtod stops at once on the
    // terminator. The checks below refuse trailing characters, overflow such as 1e999, and the
    // words inf and nan, which strtod accepts.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t at; (at = text.find(separator, begin)) != std::string::npos; begin = at + 1)
        parts.push_back(text.substr(begin, at - begin));
    // The rest after the last separator is a part even when empty: "1,,2" gives three parts and an
    // empty text gives one, so callers can rely on the count.
    parts.push_back(text.substr(begin));
    return parts;
}

// Solves the n x n system m * x = v (n <= 3) by elimination with pivoting;
// false when it is singular.
bool Solve(double m[3][3], double v[3], int n, double x[3]) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int row = col + 1; row < n; ++row) {
            if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) pivot = row;
        }
        // Rounding seldom leaves an exact zero, so the pivot is measured against m[0][0]. In the
        // fit that is the number of points: with three points, a pivot below 3e-12 counts as
        // singular.
        if (std::fabs(m[pivot][col]) < 1e-12 * std::fabs(m[0][0])) return false;
        std::swap(m[col], m[pivot]);
        std::swap(v[col], v[pivot]);
        for (int row = col + 1; row < n; ++row) {
            double factor = m[row][col] / m[col][col];
            for (int k = col; k < n; ++k) m[row][k] -= factor * m[col][k];
            v[row] -= factor * v[col];
        }
    }
    // Last row first: each row needs the unknowns to its right already solved.
    for (int row = n - 1; row >= 0; --row) {
        double sum = v[row];
        for (int k = row + 1; k < n; ++k) sum -= m[row][k] * x[k];
        x[row] = sum / m[row][row];
    }
    return true;
}

std::string SavedCalibrationPath(const std::string& folder, int serialNumber) {
    return (std::filesystem::path(folder) / ("calibration-" + std::to_string(serialNumber) + ".txt"))
        .string();
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

}  // namespace

// The energy rises over every channel when its slope does at both ends.
bool CalibrationRises(const EnergyCalibration& calibration) {
    // The slope b + 2*c*channel is linear in the channel, so its smallest value lies at one end.
    // With b = 0.5, c must stay above -0.25 / kMostChannels. The finite tests matter because an
    // infinite b would pass the comparisons and a is not compared at all.
    return std::isfinite(calibration.a) && std::isfinite(calibration.b) && std::isfinite(calibration.c) &&
           calibration.b > 0 && calibration.b + 2 * calibration.c * kMostChannels > 0;
}

bool EnergyCalibration::ChannelAt(double keV, double* channel) const {
    double above = keV - a;
    double found = 0;
    if (c == 0) {
        if (b == 0) return false;
        found = above / b;
    } else {
        // With a = 0, b = 1, c = 0.001 and 110 keV this is 1.44, its root 1.2, and the channel 220
        // / 2.2 = 100. A negative value means that the parabola does not reach the energy. The
        // channel found may be fractional, negative or past the last one; callers must clip it.
        double discriminant = b * b + 4 * c * above;
        if (!(discriminant >= 0)) return false;
        // The root on the rising branch, in the form that loses no digits when c is small.
        double denominator = b + std::sqrt(discriminant);
        if (denominator == 0) return false;
        found = 2 * above / denominator;
    }
    // Extreme energies overflow on the way (infinity over infinity): no channel.
    if (!std::isfinite(found)) return false;
    *channel = found;
    return true;
}

EnergyCalibration EnergyCalibration::Shifted(int first) const {
    double f = first;
    return {a + b * f + c * f * f, b + 2 * c * f, c};
}

bool ParseCalibration(const std::string& text, EnergyCalibration* calibration, std::string* error) {
    std::vector<std::string> parts = Split(text, ',');
    double values[3] = {0, 0, 0};
    // The count is checked before any part is parsed, which keeps the loop inside values; with two
    // parts C stays 0.
    bool numbers = parts.size() == 2 || parts.size() == 3;
    for (std::size_t i = 0; numbers && i < parts.size(); ++i) numbers = ParseNumber(parts[i], &values[i]);
    if (!numbers) {
        *error = "a calibration is A,B or A,B,C (keV = A + B*channel + C*channel^2), not " + text;
        return false;
    }
    EnergyCalibration parsed{values[0], values[1], values[2]};
    if (!CalibrationRises(parsed)) {
        *error = "the calibration " + text + " does not give an energy that rises over the channels";
        return false;
    }
    *calibration = parsed;
    return true;
}

std::string FormatCalibration(const EnergyCalibration& calibration) {
    char text[96];
    // Ten significant digits, so a calibration read back can differ from the one saved beyond the
    // tenth.
    std::snprintf(text, sizeof text, "%.10g,%.10g,%.10g", calibration.a, calibration.b, calibration.c);
    return text;
}

bool ParseCalibrationPoint(const std::string& text, CalibrationPoint* point) {
    std::vector<std::string> parts = Split(text, '=');
    CalibrationPoint parsed;
    if (parts.size() != 2 || !ParseNumber(parts[0], &parsed.channel) || !ParseNumber(parts[1], &parsed.keV) ||
        parsed.channel < 0 || parsed.channel > kMostChannels) {
        return false;
    }
    *point = parsed;
    return true;
}

bool FitCalibration(const std::vector<CalibrationPoint>& points, bool quadratic,
                    EnergyCalibration* calibration, std::string* error) {
    int terms = quadratic ? 3 : 2;
    if (static_cast<int>(points.size()) < terms) {
        *error = std::string(quadratic ? "a quadratic calibration needs three peaks or more"
                                       : "a calibration needs two peaks or more");
        return false;
    }
    // Peaks that share a channel add no new equation: 100=50 and 100=51 are two points but only
    // one channel. Two different channels or more also make spread positive, so the division by it
    // below is sound.
    std::vector<double> channels;
    for (const CalibrationPoint& point : points) {
        if (std::find(channels.begin(), channels.end(), point.channel) == channels.end())
            channels.push_back(point.channel);
    }
    if (static_cast<int>(channels.size()) < terms) {
        *error = std::string("the peaks do not fix a calibration: give peaks at ") +
                 (quadratic ? "three" : "two") + " different channels or more";
        return false;
    }
    // Channels taken from the peaks' middle, in units of their spread, keep
    // the normal equations well conditioned wherever the peaks lie.
    double middle = 0, spread = 0;
    for (const CalibrationPoint& point : points) middle += point.channel / static_cast<double>(points.size());
    for (const CalibrationPoint& point : points) spread = std::max(spread, std::fabs(point.channel - middle));
    double m[3][3] = {}, v[3] = {}, p[3] = {};
    for (const CalibrationPoint& point : points) {
        // Channels 100, 300 and 500 have middle 300 and spread 200, and become -1, 0 and 1. The
        // sums below are the normal equations, in which every peak weighs the same.
        double t = (point.channel - middle) / spread;
        double powers[3] = {1, t, t * t};
        for (int row = 0; row < terms; ++row) {
            for (int col = 0; col < terms; ++col) m[row][col] += powers[row] * powers[col];
            v[row] += powers[row] * point.keV;
        }
    }
    // Channels that differ only by a hair pass the exact comparison above and can still fail here.
    if (!Solve(m, v, terms, p)) {
        *error = "the peaks do not fix a calibration: give peaks at different channels";
        return false;
    }
    // Back from t = (channel - middle) / spread to the channel itself.
    double c = quadratic ? p[2] / (spread * spread) : 0;
    // Multiplies out the powers of (channel - middle). For a straight line through 100=50, 300=150
    // and 500=250, p is 150 and 100, so b = 100 / 200 = 0.5 and a = 150 - 100 * 300 / 200 = 0.
    EnergyCalibration fitted{p[0] - p[1] * middle / spread + c * middle * middle, p[1] / spread - 2 * c * middle, c};
    if (!CalibrationRises(fitted)) {
        *error =
            "the peaks give an energy that does not rise over the channels: " + FormatCalibration(fitted);
        return false;
    }
    *calibration = fitted;
    return true;
}

std::string ConfigFolder() {
    // The first variable that is set and not empty decides. This one names the folder itself,
    // while the others get a quor folder below them. An empty result tells callers that there is
    // nowhere to load from or save to.
    std::string own = Environment("QUOR_CONFIG_DIR");
    if (!own.empty()) return own;
#ifdef _WIN32
    std::string appData = Environment("APPDATA");
    return appData.empty() ? "" : (std::filesystem::path(appData) / "quor").string();
#else
    std::string xdg = Environment("XDG_CONFIG_HOME");
    if (!xdg.empty()) return (std::filesystem::path(xdg) / "quor").string();
    std::string home = Environment("HOME");
    return home.empty() ? "" : (std::filesystem::path(home) / ".config" / "quor").string();
#endif
}

bool LoadSavedCalibration(int serialNumber, std::optional<EnergyCalibration>* calibration,
                          std::string* error) {
    // Reset first, so that true with no value means nothing saved, and false means a file whose
    // content was refused.
    calibration->reset();
    std::string folder = ConfigFolder();
    if (folder.empty()) return true;
    std::string path = SavedCalibrationPath(folder, serialNumber);
    std::ifstream in(path);
    if (!in) return true;  // nothing saved
    std::string line;
    // Only the first line counts. An empty file leaves line empty, which ParseCalibration refuses,
    // so it is reported as an error and not taken for nothing saved.
    std::getline(in, line);
    EnergyCalibration saved;
    if (!ParseCalibration(line, &saved, error)) {
        *error = path + ": " + *error;
        return false;
    }
    *calibration = saved;
    return true;
}

bool SaveCalibration(int serialNumber, const EnergyCalibration& calibration, std::string* path,
                     std::string* error) {
    std::string folder = ConfigFolder();
    if (folder.empty()) {
        *error = "no configuration folder: set HOME, XDG_CONFIG_HOME or QUOR_CONFIG_DIR";
        return false;
    }
    std::error_code code;
    // A folder that exists already is no error here, and the code parameter makes failures come
    // back as a value instead of an exception.
    std::filesystem::create_directories(folder, code);
    if (code) {
        *error = folder + ": " + code.message();
        return false;
    }
    *path = SavedCalibrationPath(folder, serialNumber);
    if (int number = WriteFileWhole(*path, FormatCalibration(calibration) + "\n"); number != 0) {
        *error = *path + ": " + SystemErrorText(number);
        return false;
    }
    return true;
}

}  // namespace quor::tools
