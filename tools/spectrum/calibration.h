// Energy calibration of a spectrum: energy = a + b * channel + c * channel^2
// in keV, fitted from known peaks, and the calibration saved per analyser
// (by serial number) in the user's configuration folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/common/values.h"

namespace quor::tools {

struct EnergyCalibration {
    double a = 0;  // keV
    double b = 1;  // keV per channel
    double c = 0;  // keV per channel squared

    double EnergyAt(double channel) const { return a + b * channel + c * channel * channel; }
    // The channel whose energy is keV, on the rising branch; false when the
    // energy is never reached. The channel may lie outside the spectrum.
    bool ChannelAt(double keV, double* channel) const;
    // The same energies for a spectrum whose channel 0 is channel first of
    // this one.
    EnergyCalibration Shifted(int first) const;
};

// Whether the energy rises over every channel 0..kMostChannels.
bool CalibrationRises(const EnergyCalibration& calibration);

// "A,B" or "A,B,C". false with a message when the text is not that, or the
// energy does not rise over every channel.
bool ParseCalibration(const std::string& text, EnergyCalibration* calibration, std::string* error);
// "A,B,C", exact enough to read back the same energies.
std::string FormatCalibration(const EnergyCalibration& calibration);

struct CalibrationPoint {
    double channel = 0;
    double keV = 0;
};

// "CHANNEL=KEV", e.g. 1234.5=661.66.
bool ParseCalibrationPoint(const std::string& text, CalibrationPoint* point);

// Least-squares fit through two or more points: a straight line, or with
// quadratic a parabola (three or more points). false with a message when
// the points do not fix one, or give an energy that does not rise.
bool FitCalibration(const std::vector<CalibrationPoint>& points, bool quadratic,
                    EnergyCalibration* calibration, std::string* error);

// $QUOR_CONFIG_DIR when set (tests point it at a folder of their own);
// otherwise $XDG_CONFIG_HOME/quor or ~/.config/quor, and %APPDATA%\quor on
// Windows. Empty when none of these is known.
std::string ConfigFolder();

// The saved calibration of the analyser with this serial number: nullopt
// when none is saved; false with a message when the file is unreadable.
bool LoadSavedCalibration(int serialNumber, std::optional<EnergyCalibration>* calibration,
                          std::string* error);
// Saves it (creating the folder); the path written, or false with a message.
bool SaveCalibration(int serialNumber, const EnergyCalibration& calibration, std::string* path,
                     std::string* error);

}  // namespace quor::tools
