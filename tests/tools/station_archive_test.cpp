// The station's archive: a file per cycle named by its start, never written
// over, removed past the retention, and kept in memory while it cannot be
// written until it can.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/readers.h"
#include "tools/spectrum/start_time.h"
#include "tools/station/archive.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using tools::Archive;
using tools::SpectrumDocument;

// In the table -1 marks text that must be refused, since no accepted duration is below one second.
// A bare number counts as seconds and a suffix multiplies it, so 15m is 15 * 60 = 900.
TEST(StationArchive, DurationsAreWholeUnitsOfAtLeastASecond) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"90", 90}, {"90s", 90}, {"15m", 900}, {"2h", 7200}, {"7d", 604800}, {"1s", 1},
        {"", -1}, {"0", -1}, {"0s", -1}, {"-5m", -1}, {"1.5h", -1}, {"5 m", -1}, {"m", -1},
        {"5w", -1}, {"99999999999d", -1}, {"3650000d", -1}, {"36500d", 36500LL * 86400}};
    for (const auto& [text, seconds] : cases) {
        std::int64_t got = -1;
        bool parsed = tools::ParseStationDuration(text, &got);
        EXPECT_EQ(parsed, seconds >= 0) << text;
        if (parsed) {
            EXPECT_EQ(got, seconds) << text;
        }
    }
}

TEST(StationArchive, FileNamesGiveTheirStartBack) {
    const std::int64_t start = 1798266884446;  // 2026-12-26T06:34:44.446Z
    EXPECT_EQ(tools::CycleFileName(start, 4711), "quor-4711-20261226T063444.446Z.n42");
    EXPECT_EQ(tools::CycleFileName(start, std::nullopt), "quor-20261226T063444.446Z.n42");
    for (const char* name : {"quor-4711-20261226T063444.446Z.n42", "quor-20261226T063444.446Z.n42",
                             "quor-4711-20261226T063444.446Z-2.n42"}) {
        // The name ending in -2 must give the same start as the plain one, so a numbered duplicate
        // still has an age.
        EXPECT_EQ(tools::CycleFileStart(name), start) << name;
    }
    // Each name breaks one part of the pattern, among them the extension, a serial that is not a
    // number, the missing Z, month 13, hour 25 and a dash with no number after it.
    for (const char* name : {"notes.txt", "quor-20261226T063444.446Z.spe", "quor-x-20261226T063444.446Z.n42",
                             "quor-20261226T063444.446.n42", "quor-20261332T063444.446Z.n42",
                             "quor-20261226T063444.446Z-.n42", "other-20261226T063444.446Z.n42",
                             "quor-20261226T253444.446Z.n42", ".quor-20261226T063444.446Z.n42.tmp"}) {
        EXPECT_FALSE(tools::CycleFileStart(name)) << name;
    }
}

// All 129 channels hold the same count, so two cycles of one start still differ in content. The
// serial number 7 is what the tests pass to CycleFileName to predict the file's name.
SpectrumDocument Cycle(std::int64_t startMs, std::uint32_t counts) {
    SpectrumDocument spectrum;
    spectrum.channelCount = 129;
    spectrum.counts.assign(129, counts);
    spectrum.startMs = startMs;
    spectrum.liveMs = 900;
    spectrum.realMs = 1000;
    spectrum.deviceType = 2;
    spectrum.serialNumber = 7;
    return spectrum;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(StationArchive, ACycleOfAStartAlreadySavedGetsAFileOfItsOwn) {
    std::string folder = TempPath("archive");
    // Files left by an earlier run would upset the count of names below.
    fs::remove_all(folder);
    Archive archive({folder, 0}, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(archive.Open(&error)) << error;
    const std::int64_t start = tools::NowMs();
    archive.Add(Cycle(start, 1));
    std::string first = folder + "/" + tools::CycleFileName(start, 7);
    // The content is read before the second Add, whose counts differ, so writing over the first
    // file would show.
    std::string kept = ReadFile(first);
    archive.Add(Cycle(start, 2));  // a restart that finds the same start
    EXPECT_EQ(ReadFile(first), kept);
    EXPECT_EQ(Names(folder).size(), 2u);
    EXPECT_EQ(archive.State().saved, 2u);
    fs::remove_all(folder);
}

TEST(StationArchive, UnsavedCyclesWaitUntilThereIsRoomAndTheRetentionRemovesOnlyOldCycles) {
    std::string folder = TempPath("archive");
    fs::remove_all(folder);
    std::vector<std::string> said;
    Archive archive({folder, 3600}, [&said](const std::string& line) { said.push_back(line); });
    std::string error;
    ASSERT_TRUE(archive.Open(&error)) << error;
    const std::int64_t now = tools::NowMs();
    // With a retention of 3600 s, the cycle of 7200 s ago is past it and the one of 1800 s ago is
    // not. Both files are written just now, so only the start in the name can tell their ages.
    const std::string old = tools::CycleFileName(now - 7200 * 1000, 7);
    const std::string young = tools::CycleFileName(now - 1800 * 1000, 7);
    for (const std::string& name : {old, young, std::string("notes.txt")}) std::ofstream(folder + "/" + name) << "x";

    // Renaming instead of deleting keeps the three files for the check at the end.
    fs::rename(folder, folder + ".away");  // the folder is gone: nothing can be written
    archive.Add(Cycle(now - 2000, 1));
    archive.Add(Cycle(now - 1000, 2));
    tools::ArchiveState state = archive.State();
    EXPECT_TRUE(state.failing);
    EXPECT_EQ(state.waiting, 2u);
    EXPECT_EQ(state.saved, 0u);
    EXPECT_NE(state.error.find(folder), std::string::npos) << state.error;
    ASSERT_EQ(said.size(), 1u);  // said once, not at every try
    EXPECT_NE(said[0].find("kept in memory"), std::string::npos) << said[0];

    fs::rename(folder + ".away", folder);
    // Retry alone must write both waiting cycles, with no new cycle to prompt it.
    archive.Retry();
    state = archive.State();
    EXPECT_FALSE(state.failing);
    EXPECT_EQ(state.waiting, 0u);
    EXPECT_EQ(state.saved, 2u);
    archive.Add(Cycle(now, 3));
    // The whole set is compared, so the old cycle must be gone, notes.txt must remain although it
    // has no start, and no temporary file may be left behind.
    std::set<std::string> expected = {young, "notes.txt", tools::CycleFileName(now - 2000, 7),
                                      tools::CycleFileName(now - 1000, 7), tools::CycleFileName(now, 7)};
    EXPECT_EQ(Names(folder), expected);
    EXPECT_EQ(archive.State().lastFile, tools::CycleFileName(now, 7));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace quor::testing
