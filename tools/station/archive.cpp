/*
 * Puts a queue between the measuring side and the disk. Add appends a cycle, SaveWaiting writes
 * from the oldest until the queue is empty or a write fails, and Prune then deletes files whose
 * names give a start before the retention. Retry repeats the saving step alone. Add, Retry and
 * State take the one mutex that covers queue and state, so the private helpers must not lock it
 * again. CycleFileName and CycleFileStart are inverses and have to change together.
 */
#include "tools/station/archive.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "tools/common/errors.h"
#include "tools/common/file_write.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/start_time.h"

namespace quor::tools {
namespace {

namespace fs = std::filesystem;

// Cycles kept while none can be saved: a day of 5-minute cycles of 16384
// channels is about 20 MB.
constexpr std::size_t kMaxWaiting = 288;
// Years are counted as 366 days, giving 3162240000 seconds. Prune's conversion to milliseconds
// stays far inside 64 bits.
constexpr std::int64_t kMaxDurationSeconds = 100LL * 366 * 24 * 3600;
constexpr const char* kPrefix = "quor-";
// SaveOne cuts four characters off a name to insert a copy number, so the suffix must keep that
// length.
constexpr const char* kSuffix = ".n42";
constexpr std::size_t kStampLength = 20;  // YYYYMMDDTHHMMSS.mmmZ

bool AllDigits(const std::string& text) {
    // The limit of ten digits means stoll cannot overflow on text accepted here; an empty text is
    // refused because stoll would throw.
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<std::int64_t> ParseStamp(const std::string& stamp) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    char t = 0, dot = 0, z = 0;
    // The length is tested first, since the substr calls below rely on it. sscanf also accepts
    // signs and blanks within a field, so the digit positions are checked separately, leaving out
    // the T, the dot and the Z.
    if (stamp.size() != kStampLength ||
        std::sscanf(stamp.c_str(), "%4d%2d%2d%c%2d%2d%2d%c%3d%c", &year, &month, &day, &t, &hour, &minute, &second,
                    &dot, &ms, &z) != 10 ||
        t != 'T' || dot != '.' || z != 'Z' ||
        (stamp.substr(0, 8) + stamp.substr(9, 6) + stamp.substr(16, 3)).find_first_not_of("0123456789") !=
            std::string::npos) {
        return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses dates outside the calendar, such as 30 February. A leap second, written as 60,
    // is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    auto time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(ms);
    return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

bool ParseStationDuration(const std::string& text, std::int64_t* seconds) {
    if (text.empty() || text.size() > 12) return false;
    std::string digits = text;
    std::int64_t unit = 1;
    // A bare number means seconds. "2h" leaves the digits "2" with unit 3600 and gives 7200.
    switch (text.back()) {
        case 's': unit = 1; digits.pop_back(); break;
        case 'm': unit = 60; digits.pop_back(); break;
        case 'h': unit = 3600; digits.pop_back(); break;
        case 'd': unit = 86400; digits.pop_back(); break;
        default: break;
    }
    if (!AllDigits(digits)) return false;
    std::int64_t value = std::stoll(digits);
    // Dividing the limit instead of multiplying the value rules out overflow: with days the limit
    // is 36600, so "36600d" passes and "36601d" does not.
    if (value < 1 || value > kMaxDurationSeconds / unit) return false;
    *seconds = value * unit;
    return true;
}

std::string CycleFileName(std::int64_t startMs, const std::optional<int>& serial) {
    std::string iso = IsoTimeUtc(startMs);  // YYYY-MM-DDTHH:MM:SS.mmmZ
    std::string stamp;
    // Dropping dashes and colons turns 2024-01-31T08:09:10.250Z into 20240131T080910.250Z, which
    // needs no colon, a character Windows forbids in file names.
    for (char c : iso) {
        if (c != '-' && c != ':') stamp += c;
    }
    return kPrefix + (serial ? std::to_string(*serial) + "-" : std::string()) + stamp + kSuffix;
}

std::optional<std::int64_t> CycleFileStart(const std::string& name) {
    const std::string prefix = kPrefix, suffix = kSuffix;
    // The length test comes first so that prefix, stamp and suffix cannot overlap and the
    // subtraction below cannot wrap.
    if (name.size() < prefix.size() + kStampLength + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // SERIAL- before the stamp, -N after it for a second file of one start.
    std::size_t z = rest.find('Z');
    // The Z needs a whole stamp's length up to and including it, or begin would wrap below zero.
    if (z == std::string::npos || z + 1 < kStampLength) return std::nullopt;
    // For "12-20240131T080910.250Z-1" the Z is at 22, so begin is 3, before is "12-" and after is
    // "-1".
    std::size_t begin = z + 1 - kStampLength;
    std::string before = rest.substr(0, begin), after = rest.substr(z + 1);
    if (!before.empty() && (before.back() != '-' || !AllDigits(before.substr(0, before.size() - 1))))
        return std::nullopt;
    if (!after.empty() && (after.front() != '-' || !AllDigits(after.substr(1)))) return std::nullopt;
    return ParseStamp(rest.substr(begin, kStampLength));
}

Archive::Archive(ArchiveOptions options, std::function<void(const std::string&)> log)
    : options_(std::move(options)), log_(std::move(log)) {}

bool Archive::Open(std::string* error) {
    std::error_code code;
    fs::path folder(options_.folder);
    // create_directory makes a single level, so the parent folder must exist already.
    if (!fs::exists(folder, code)) fs::create_directory(folder, code);
    if (code || !fs::is_directory(folder, code)) {
        *error = "the archive " + options_.folder + " is no folder that can be made" +
                 (code ? ": " + code.message() : std::string());
        return false;
    }
    return true;
}

// Returns 0 on success and otherwise an error code, which SaveWaiting turns into text.
int Archive::SaveOne(const SpectrumDocument& cycle, std::string* name) {
    std::ostringstream text;
    std::string error;
    if (!WriteN42(cycle, text, &error)) return EINVAL;
    // Without a recorded start, the real time is counted back from now: 300000 ms means a start
    // five minutes ago.
    std::int64_t start = cycle.startMs ? *cycle.startMs : NowMs() - cycle.realMs;
    const std::string first = CycleFileName(start, cycle.serialNumber);
    FileWriteOptions keep;
    keep.keepExisting = true;  // a restart never writes over a cycle kept before
    // The plain name is tried first, then -1 to -99. Only an existing file leads to the next name;
    // any other result, success included, ends the search.
    for (int copy = 0; copy < 100; ++copy) {
        *name = copy == 0 ? first : first.substr(0, first.size() - 4) + "-" + std::to_string(copy) + kSuffix;
        int result = WriteFileWhole((fs::path(options_.folder) / *name).string(), text.str(), keep);
        if (result != kFileExistsError) return result;
    }
    return kFileExistsError;
}

void Archive::SaveWaiting() {
    while (!waiting_.empty()) {
        std::string name;
        int result = SaveOne(waiting_.front(), &name);
        if (result != 0) {
            ++state_.failures;
            std::string why = "cannot save " + name + " in " + options_.folder + ": " + SystemErrorText(result);
            // Logs the first failure and any change of reason, not every repeated try. It has to
            // run before the two assignments below, which overwrite what it compares.
            if (!state_.failing || why != state_.error) {
                log_("archive: " + why + "; " + std::to_string(waiting_.size()) +
                     " cycle(s) kept in memory until there is room");
            }
            state_.failing = true;
            state_.error = why;
            // Stopping here leaves the failed cycle at the front, so cycles are saved in the order
            // they were added.
            break;
        }
        // Removed from memory only once its file is written.
        waiting_.pop_front();
        ++state_.saved;
        state_.lastSavedMs = NowMs();
        state_.lastFile = name;
        if (state_.failing) log_("archive: saving again, " + name + " saved");
        state_.failing = false;
        state_.error.clear();
    }
    state_.waiting = waiting_.size();
}

void Archive::Prune() {
    if (options_.keepSeconds <= 0) return;
    // With a retention of 90 seconds, files that started more than 90000 ms ago go. Age comes from
    // the name, not from the file's modification time.
    const std::int64_t oldest = NowMs() - options_.keepSeconds * 1000;
    std::error_code code;
    // The error-code forms of the constructor and increment end the loop on a failure instead of
    // throwing.
    for (fs::directory_iterator it(options_.folder, code), end; !code && it != end; it.increment(code)) {
        std::string name = it->path().filename().string();
        std::optional<std::int64_t> start = CycleFileStart(name);
        std::error_code kind;
        // Files whose names do not parse are left alone, so other files may share the folder.
        if (!start || *start >= oldest || !it->is_regular_file(kind)) continue;
        // Kept apart from the loop's own code, so one file that cannot be removed does not end the
        // pass.
        std::error_code removed;
        if (fs::remove(it->path(), removed)) log_("archive: removed " + name + ", older than the retention");
    }
}

void Archive::Add(SpectrumDocument cycle) {
    // log_ is called while this lock is held, so the callback must not call Add, Retry or State,
    // which would lock the same mutex again.
    std::lock_guard lock(mutex_);
    // Makes room before adding, so the queue never exceeds the limit and the newest cycle is
    // always taken.
    if (waiting_.size() >= kMaxWaiting) {
        log_("archive: more than " + std::to_string(kMaxWaiting) + " cycles wait; the oldest is dropped");
        waiting_.pop_front();
    }
    waiting_.push_back(std::move(cycle));
    SaveWaiting();
    Prune();
}

void Archive::Retry() {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty()) SaveWaiting();
}

ArchiveState Archive::State() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller sees fields that belong together.
    return state_;
}

}  // namespace quor::tools
