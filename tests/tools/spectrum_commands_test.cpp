// quorctl's spectrum commands in-process against a simulated analyser whose
// memory the test sets: the start time of what it reads, calibrate and roi
// on known peaks, and files read back for plot, roi and convert.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quordll.h"
#include "quorsim.h"
#include "sim/library/sim_library.h"
#include "sim/sim.h"
#include "support/config_folder.h"
#include "support/in_process.h"
#include "support/readers.h"
#include "timing/micro_clock.h"
#include "tools/quorctl/session.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/formats.h"
#include "tools/spectrum/start_time.h"

namespace quor::testing {
using namespace tools;
namespace {

// Runs quorctl command lines in-process against a simulated analyser on port 4 and checks exit
// codes, printed text and the files written. The fixture attaches the simulator before a test and
// detaches it afterwards. A test sets the simulator's memory or lets it acquire, passes steps
// joined by "then" to RunInProcess, and loads the results through ReadBack. Expected start times
// come from the simulator's record of received packets, independently of what quorctl reports.
constexpr int kPort = 4;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A failed read is reported as a non-fatal failure and the document is returned as it stands, so
// the checks after the call still run and may fail as well.
SpectrumDocument ReadBack(const std::string& path) {
    SpectrumDocument spectrum;
    std::string error;
    EXPECT_TRUE(ReadSpectrumFile(path, &spectrum, &error)) << error;
    return spectrum;
}

class SpectrumCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fatal assertions here keep the test body from running, so the tests can use sim without
        // checking it for null.
        ASSERT_EQ(QuorSimAttach(kPort, "seed=3"), 0);
        sim = AttachedSimulator(kPort);
        ASSERT_NE(sim, nullptr);
    }
    // SavedFilesAsInput detaches in the middle of its body, so this call has to tolerate a port
    // that is already detached.
    void TearDown() override { QuorSimDetach(kPort); }

    // Two Gaussian peaks of the given area at channels a and b, on a flat 20.
    void SetTwoPeaks(double a, double b, double area) {
        std::vector<std::uint32_t> counts(4096);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            double value = 20;
            // Both peaks have a width (sigma) of 5 channels. Dividing the area by 5 * sqrt(2 pi)
            // gives the height, so the counts above the flat 20 add up to the area: an area of
            // 40000 gives a height of about 3192.
            for (double centre : {a, b}) {
                double z = (static_cast<double>(i) - centre) / 5;
                value += area / (5 * std::sqrt(2 * std::numbers::pi)) * std::exp(-0.5 * z * z);
            }
            counts[i] = static_cast<std::uint32_t>(std::lround(value));
        }
        sim::SetMemory(sim, 0, counts);
    }

    sim::Simulator* sim = nullptr;
};

// The computer's time at which the analyser received the packet that
// started its acquisition (the simulator keeps the library's clock).
std::int64_t StartPacketMs(sim::Simulator* sim) {
    // The two clocks are read back to back, so the age of a packet in microseconds can be taken
    // off the wall clock. A packet received 250000 microseconds before nowMicros dates from nowMs
    // - 250.
    std::int64_t nowMs = NowMs();
    double nowMicros = ElapsedMicros();
    for (const sim::SimPacket& packet : sim::ReceivedPackets(sim)) {
        if (packet.bytes[0] == 0x01 && (packet.bytes[1] & 0x10) != 0)
            return nowMs - static_cast<std::int64_t>((nowMicros - packet.micros) / 1000);
    }
    // ADD_FAILURE does not stop the test. The 0 returned then makes the caller's comparison of
    // start times fail too.
    ADD_FAILURE() << "no start packet";
    return 0;
}

// The start is the acquisition's, however long after it the reads come.
TEST_F(SpectrumCommands, StartOfAcquireThenReadIsTheAcquisitionsStart) {
    // With N42 built in, the last read uses another format than the first, so the comparison of
    // the two starts also covers both writers and readers.
    std::string first = TempPath("first.spe"),
                second = TempPath(N42Supported() ? "second.n42" : "second.spe");
    // The steps share one run, in which quorctl itself starts the acquisition. The CSV read in
    // between must not make the later read lose the recorded start.
    InProcessRun run =
        RunInProcess({"--port", "4", "set", "gain=1024", "then", "acquire", "--seconds", "1", "then", "read",
                      first, "then", "read", TempPath("between.csv"), "then", "read", second});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::int64_t started = StartPacketMs(sim);
    SpectrumDocument spe = ReadBack(first);
    ASSERT_TRUE(spe.startMs.has_value());
    EXPECT_NEAR(static_cast<double>(*spe.startMs - started), 0, 1000);
    // The measured difference goes into the test report. It does not affect the result.
    RecordProperty("start_minus_start_packet_ms", std::to_string(*spe.startMs - started));
    EXPECT_NE(std::find(spe.remarks.begin(), spe.remarks.end(),
                        "start recorded by quorctl when it started the acquisition"),
              spe.remarks.end());
    // Stopped once the second was reached; how soon after is measured by the
    // benchmarks, as a loaded machine stops late.
    EXPECT_GE(spe.realMs, 1000);
    EXPECT_LT(spe.realMs, 5000);
    // The starts must match exactly, not within a tolerance, because both reads are to report the
    // one recorded start and not work out a new one.
    EXPECT_EQ(ReadBack(second).startMs, spe.startMs);

    // A later run did not see the start, and the acquisition has stopped.
    std::string later = TempPath("later.spe");
    run = RunInProcess({"--port", "4", "read", later});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string text = ReadFile(later);
    EXPECT_FALSE(Contains(text, "$DATE_MEA:")) << text.substr(0, 400);
    EXPECT_TRUE(Contains(text, "start not known")) << text.substr(0, 400);
    EXPECT_FALSE(ReadBack(later).startMs.has_value());
}

// The acquisition is started through the library, so quorctl has no recorded start and must take
// the real time off the current time.
TEST_F(SpectrumCommands, StartOfARunningAcquisitionFromItsRealTimer) {
    ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
    ASSERT_EQ(QuorSetGain(1024), 0);
    ASSERT_EQ(QuorClearDataAndTime(), 0);
    ASSERT_EQ(QuorStartAcquisition(0), 0);
    std::int64_t started = StartPacketMs(sim);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The test's own connection is given up before quorctl opens the same port.
    QuorTerminateCom();
    std::string path = TempPath("running.spe");
    InProcessRun run = RunInProcess({"--port", "4", "read", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    SpectrumDocument spectrum = ReadBack(path);
    ASSERT_TRUE(spectrum.startMs.has_value());
    // The tolerance of 500 ms is well below the 1500 ms waited, so reporting the time of the read
    // as the start would fail.
    EXPECT_NEAR(static_cast<double>(*spectrum.startMs - started), 0, 500);
    RecordProperty("start_minus_start_packet_ms", std::to_string(*spectrum.startMs - started));
    EXPECT_GT(spectrum.realMs, 1400);
}

// calibrate from the centroids roi finds for two peaks: the calibration
// maps them back, is saved for the serial number, and read and roi use it.
TEST_F(SpectrumCommands, CalibrateFromTwoPeaksThenRoiInKeV) {
    // Declared first so that it outlives the runs below: calibrate saves into this folder, and the
    // later reads must find the calibration there.
    ConfigFolderForTest config;
    SetTwoPeaks(1000.4, 2600.2, 40000);
    // Each region reaches about 40 channels, or 8 sigma, to either side of its peak, so its edges
    // lie on the flat background.
    InProcessRun run = RunInProcess({"--port", "4", "set", "gain=4096", "then", "roi", "960-1040,2560-2640"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<double> centroids;
    // The text searched for is 17 characters long, hence the offset at which atof starts. The
    // search resumes one character further on to find the next region's centroid.
    for (std::size_t at = run.out.find("centroid channel "); at != std::string::npos;
         at = run.out.find("centroid channel ", at + 1)) {
        centroids.push_back(std::atof(run.out.c_str() + at + 17));
    }
    ASSERT_EQ(centroids.size(), 2u) << run.out;
    EXPECT_NEAR(centroids[0], 1000.4, 0.05);
    EXPECT_NEAR(centroids[1], 2600.2, 0.05);
    char pairs[2][64];
    // Three decimals are enough: the line through the peaks rises by about 0.4995 keV per channel,
    // so a rounding error of 0.0005 channels shifts the energy by about 0.00025 keV, within the
    // 1e-3 allowed below.
    std::snprintf(pairs[0], sizeof pairs[0], "%.3f=661.657", centroids[0]);
    std::snprintf(pairs[1], sizeof pairs[1], "%.3f=1460.82", centroids[1]);
    run = RunInProcess({"--port", "4", "calibrate", pairs[0], pairs[1]});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "661.657 keV, given 661.657 keV")) << run.out;
    EXPECT_TRUE(Contains(run.out, "saved for serial number 4711")) << run.out;

    std::string spe = TempPath("calibrated.spe");
    // No calibration is given here, so the keV region works only with the saved one. It covers
    // roughly channels 957 to 1037, around the first peak.
    run = RunInProcess({"--port", "4", "read", spe, "then", "roi", "640-680keV"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    SpectrumDocument spectrum = ReadBack(spe);
    ASSERT_TRUE(spectrum.calibration.has_value());
    EXPECT_NEAR(spectrum.calibration->EnergyAt(centroids[0]), 661.657, 1e-3);
    EXPECT_NEAR(spectrum.calibration->EnergyAt(centroids[1]), 1460.82, 1e-3);
    EXPECT_TRUE(Contains(run.out, "centroid channel 1000.4")) << run.out;
    // A calibration given on the command line wins over the saved one.
    run = RunInProcess({"--port", "4", "read", spe, "--calibration", "0,1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With 0,1 the energy equals the channel number. The saved calibration would give about 661.5
    // keV at channel 1000.
    EXPECT_DOUBLE_EQ(ReadBack(spe).calibration->EnergyAt(1000), 1000);
}

// plot, roi and convert take saved files and need no analyser.
TEST_F(SpectrumCommands, SavedFilesAsInput) {
    SetTwoPeaks(500, 1500, 20000);
    std::string spe = TempPath("saved.spe"), csv = TempPath("saved.csv"), svg = TempPath("saved.svg");
    InProcessRun run =
        RunInProcess({"--port", "4", "set", "gain=2048", "then", "read", spe, "--first", "100"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    QuorSimDetach(kPort);  // nothing to connect to from here on
    // The port is still named although nothing is attached to it, so a step that tried to connect
    // would fail the run.
    run = RunInProcess({"--port", "4", "convert", spe, csv, "then", "plot", svg, "--input", csv, "then",
                        "roi", "480-520", "--input", spe, "--calibration", "0,2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadBack(csv).counts, ReadBack(spe).counts);
    EXPECT_EQ(ReadBack(csv).firstChannel, 100);
    EXPECT_TRUE(ReadXml(ReadFile(svg)).wellFormed);
    // The calibration 0,2 turns channels 480 and 520 into 960 and 1040 keV.
    EXPECT_TRUE(Contains(run.out, "channels 480 to 520 (960.00 to 1040.00 keV): gross")) << run.out;
    // The marker is 6 characters long, and the net counts are read from just behind it.
    std::size_t net = run.out.find(", net ");
    ASSERT_NE(net, std::string::npos) << run.out;
    EXPECT_NEAR(std::atof(run.out.c_str() + net + 6), 20000, 400) << run.out;
    run = RunInProcess({"convert", TempPath("missing.spe"), csv});
    EXPECT_EQ(run.exitCode, kExitInput);
    EXPECT_FALSE(Contains(run.err, "no --port given")) << run.err;
    // The first region is valid in channels. The second step fails because a keV region needs a
    // calibration, and that decides the exit code.
    run = RunInProcess({"roi", "100-102", "--input", spe, "then", "roi", "5-9keV", "--input", spe});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, "needs an energy calibration")) << run.err;
    // quorctl's CSV keeps the times, so its rate; counts alone say why there is none.
    std::string counts = TempPath("counts-only.csv");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before quorctl reads it.
    std::ofstream(counts) << "12\n30\n12\n";
    run = RunInProcess({"roi", "480-520", "--input", csv, "then", "roi", "0-2", "--input", counts});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "channels 480 to 520: gross")) << run.out;
    EXPECT_TRUE(Contains(run.out, "per live second")) << run.out;
    // Gross is 12 + 30 + 12 = 54, with sqrt(54) = 7.3. The background is 3 * (12 + 12) / 2 = 36,
    // which leaves 18, and the variance 30 + (1 - 3/2)^2 * 24 = 36 gives 6.0.
    EXPECT_TRUE(Contains(
        run.out, "channels 0 to 2: gross 54 +- 7.3, net 18.0 +- 6.0, no rate: the live time is not known"))
        << run.out;
    std::string timeless = TempPath("timeless.spe");
    run = RunInProcess({"--json", "convert", counts, timeless});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With exceptions turned off, text that is not JSON yields a discarded value, which the next
    // assertion reports together with the output.
    Json converted = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(converted.is_object()) << run.out;
    // An unknown time must be null, as 0 would read like a measured time.
    EXPECT_TRUE(converted["live_s"].is_null()) << run.out;
    EXPECT_TRUE(converted["real_s"].is_null()) << run.out;
    EXPECT_FALSE(Contains(ReadFile(timeless), "$MEAS_TIM")) << ReadFile(timeless);
}

// Stands outside the fixture because it needs a simulator of device type 1, so it attaches and
// detaches its own.
TEST(SpectrumCommandsType1, NoSerialNumberAndNothingToSaveACalibrationUnder) {
    ASSERT_EQ(QuorSimAttach(kPort, "type=1"), 0);
    std::string spe = TempPath("type1.spe");
    InProcessRun run = RunInProcess({"--port", "4", "read", spe, "then", "calibrate", "100=200", "200=400"});
    EXPECT_EQ(run.exitCode, kExitUsage);
    EXPECT_TRUE(Contains(run.err, "device type 1 has no serial number")) << run.err;
    // The message offers the fitted calibration for use on the command line: 100=200 and 200=400
    // lie on a line of slope 2 through 0.
    EXPECT_TRUE(Contains(run.err, "--calibration 0,2,0")) << run.err;
    EXPECT_FALSE(Contains(ReadFile(spe), "SN")) << ReadFile(spe).substr(0, 300);
    EXPECT_FALSE(ReadBack(spe).serialNumber.has_value());
    // With --json the error is expected as an object on standard output, not as words on standard
    // error.
    run = RunInProcess({"--json", "--port", "4", "calibrate", "100=200", "200=400"});
    EXPECT_EQ(run.exitCode, kExitUsage);
    Json error = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(error.is_object()) << run.out;
    EXPECT_TRUE(Contains(error["error"].value("message", ""), "no serial number")) << run.out;
    QuorSimDetach(kPort);
}

}  // namespace
}  // namespace quor::testing
