/*
 * Serves one analyser over HTTP: its state and spectrum as JSON, regions of interest, file
 * downloads, a live event stream, metrics text, a web page, and POST actions that start, stop or
 * clear. Routes registers the handlers at construction; Admit then sees a request before routing,
 * and a handler it lets through reads the shared LinkOwner and formats the result. Request threads
 * run side by side, so the stream and download counts are atomic and the rate limiter's buckets
 * sit under a mutex. The order of calls is construct, Bind, Run, Stop: Bind settles the port that
 * Admit compares Host with, Run blocks while serving, and Stop comes from another thread or the
 * destructor.
 */
#include "tools/serve/http.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "quordll.h"
#include "tools/common/errors.h"
#include "tools/common/file_write.h"
#include "tools/common/json.h"
#include "tools/common/values.h"
#include "tools/serve/assets.h"
#include "tools/spectrum/files.h"
#include "tools/spectrum/formats.h"
#include "tools/spectrum/roi.h"

namespace quor::tools {
namespace {

using std::chrono::milliseconds;

// The bodies used here are the small JSON objects that Action takes, so a low bound costs nothing.
// Routes hands it to the library, and the error handler words the 413 that follows.
constexpr std::size_t kMaxBodyBytes = 4096;
// Counted in characters after the blanks around the token are trimmed. It applies to a token read
// from a file; one made by LoadOrCreateToken has 64 characters and so passes when it is read back
// at the next start.
constexpr std::size_t kMinTokenLength = 16;
// Handed to LinkOwner::Perform, which keeps the request's thread until it has a result for the
// action.
constexpr milliseconds kActionTimeout{20000};
// The status goes out at least this often, also while the link is in one
// long read: the page shows an analyser that stopped answering as such.
constexpr milliseconds kStatusEventPeriod{500};
constexpr auto kEventKeepAlive = std::chrono::seconds(15);
// Threads for requests besides those that the event streams hold.
constexpr int kRequestThreads = 32;
// Downloads that may wait for a read at once: a quarter of those threads.
constexpr int kMaxWaitingDownloads = kRequestThreads / 4;
// Connections the kernel holds while every thread is busy: a burst of
// viewers and scrapers opening at once, not a flood.
constexpr int kListenBacklog = 128;

// The library's own socket options let a second server bind the same port
// (SO_REUSEPORT), and the kernel then splits requests between the two
// analysers. SO_REUSEADDR alone still lets a restarted server bind while
// connections of the last one linger, yet not beside a listening one; on
// Windows it would let another program take the port over, and the
// exclusive use is the form that refuses a second server.
void ListeningSocketOptions(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

// ---- answers ------------------------------------------------------------------

void SendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/json");
}

// The form of the refusals made here: an object with one "error" string. Because the body is then
// not empty, the error handler set in Routes leaves the message as it stands.
void SendError(httplib::Response& res, int status, const std::string& message) {
    SendJson(res, status, Json{{"error", message}});
}

// A time of zero or less stands for one that is not known and becomes null, so a client never
// shows the start of 1970 for something that has not happened yet.
Json NullableIso(std::int64_t ms) { return ms > 0 ? Json(IsoTimeUtc(ms)) : Json(nullptr); }

double Seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// How far the estimates may be off (SpectrumEstimate::uncertainty), as
// counts_uncertainty_percent gives it.
Json UncertaintyPercent(const SpectrumEstimate& e) { return JsonRounded(e.uncertainty * 100, 1); }

// The figures derived from a status poll and the spectrum as read.
struct Figures {
    // False until there is a status poll to derive from. The figures below then keep their
    // defaults, so StatusJson gives 0 for the times while MetricsBody, which looks at this first,
    // leaves the samples out.
    bool known = false;
    bool acquiring = false;
    double liveS = 0, realS = 0;
    std::optional<double> deadFraction;  // of the real time
    std::optional<double> countRate;     // counts per live second of the spectrum, once every channel is read
    std::optional<double> progress;      // of the preset this server set, 0..1
    std::optional<int> batteryPercent;
};

// Without a status nothing is derived, not even the count rate that the estimate might hold: the
// optionals stay empty and the times 0.
Figures Derive(const LinkSnapshot& s) {
    Figures f;
    if (!s.status) return f;
    const AnalyserStatus& status = *s.status;
    f.known = true;
    f.acquiring = Acquiring(status.record);
    f.liveS = Seconds(status.liveMs);
    f.realS = Seconds(status.realMs);
    // 90 s live in 100 s real gives 1 - 0.9 = 0.1. Real time 0 is kept out because it would divide
    // by zero, and the clamp turns a live time slightly above the real time into 0 instead of a
    // negative share.
    if (status.realMs > 0) f.deadFraction = std::clamp(1.0 - f.liveS / f.realS, 0.0, 1.0);
    // A negative rate in the estimate means that there is none, so it is left empty rather than
    // passed on as a number.
    if (s.estimate.ratePerSecond >= 0) f.countRate = s.estimate.ratePerSecond;
    // A preset of 0 gives no progress, which also keeps the division below from zero. The timer is
    // the one the analyser's record selects: with a preset of 300 s on live time and 150 s live,
    // progress is 0.5, and past the preset it stays at 1.
    if (s.presetSeconds && *s.presetSeconds > 0) {
        double timer = LiveTimerSelected(status.record) ? f.liveS : f.realS;
        f.progress = std::clamp(timer / *s.presetSeconds, 0.0, 1.0);
    }
    // A value above 100 cannot be a percentage and is treated as not known.
    if (status.batteryPercent <= 100) f.batteryPercent = status.batteryPercent;
    return f;
}

template <typename T>
Json Optional(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Station mode's state, or null without it.
Json StationJson(const StationCycles* station) {
    if (station == nullptr) return nullptr;
    // Taken once, so that the fields of one answer come from the same view even if a cycle is
    // saved meanwhile.
    StationView v = station->View();
    return {{"folder", v.folder},
            {"cycle_s", v.cycleSeconds},
            {"cycle_started", NullableIso(v.cycleStartMs)},
            {"cycles_saved", v.archive.saved},
            {"cycles_waiting", v.archive.waiting},
            {"failing", v.archive.failing},
            {"error", v.archive.failing ? Json(v.archive.error) : Json(nullptr)},
            {"last_file", v.archive.lastFile.empty() ? Json(nullptr) : Json(v.archive.lastFile)},
            {"last_saved", NullableIso(v.archive.lastSavedMs)}};
}

// The one form of the status: /api/status, the answer to an action and the event stream all send
// it, so a change here reaches each of them. The keys are there whatever is known; a missing value
// is null, except that acquiring, live_s and real_s fall back to false and 0 while "analyser" is
// null.
Json StatusJson(const LinkSnapshot& s, const std::string& device, const StationCycles* station) {
    Figures f = Derive(s);
    Json link = {{"state", LinkStateName(s.state)},
                 {"device", device},
                 {"error", s.lastErrorText.empty() ? Json(nullptr) : Json(s.lastErrorText)},
                 {"error_code", s.lastError != 0 ? Json(s.lastError) : Json(nullptr)},
                 {"error_at", NullableIso(s.lastErrorAtMs)},
                 {"last_exchange", NullableIso(s.lastExchangeMs)},
                 {"reconnects", s.reconnects}};
    Json json = {{"link", link}};
    // This calls another overload of the same name, which takes the bare AnalyserStatus; it is not
    // a recursion.
    json["analyser"] = s.status ? StatusJson(*s.status) : Json(nullptr);
    json["status_at"] = NullableIso(s.statusAtMs);
    json["acquiring"] = f.acquiring;
    json["live_s"] = f.liveS;
    json["real_s"] = f.realS;
    json["dead_time_percent"] = f.deadFraction ? JsonRounded(*f.deadFraction * 100, 2) : Json(nullptr);
    json["count_rate_cps"] = Optional(f.countRate);
    // Each channel's count scaled from the live time it was read at to
    // live_s; exact once every channel is read at live_s (stopped).
    json["total_counts"] = s.estimate.total;
    json["counts_exact"] = s.estimate.exact;
    // How far total_counts, count_rate_cps and the spectrum's counts may be
    // off where a loaded machine held reads off (the rate is null from 10 %).
    json["counts_uncertainty_percent"] = UncertaintyPercent(s.estimate);
    json["preset_s"] = Optional(s.presetSeconds);
    json["progress"] = Optional(f.progress);
    json["battery_percent"] = Optional(f.batteryPercent);
    json["channels"] = s.status ? Json(s.status->channels) : Json(nullptr);
    json["calibration"] =
        s.calibration ? Json{{"a", s.calibration->a}, {"b", s.calibration->b}, {"c", s.calibration->c}}
                      : Json(nullptr);
    json["spectrum"] = {
        {"complete", s.estimate.complete}, {"passes", s.passes}, {"pass_s", s.passSeconds}};
    json["link_time_s"] = {{"spectrum", s.times.spectrum},
                           {"status", s.times.status},
                           {"commands", s.times.commands},
                           {"connect", s.times.connect},
                           {"idle", s.times.idle}};
    json["station"] = StationJson(station);
    return json;
}

// ---- metrics -----------------------------------------------------------------

class MetricsText {
  public:
    // The text format wants a family's HELP and TYPE lines once, ahead of its samples. A metric
    // with several label sets therefore calls this once and then Sample for each, and families
    // must not be interleaved.
    void Family(const char* name, const char* type, const char* help) {
        text_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    // The labels go between the braces as given, so the caller passes finished name="value" pairs,
    // joined by commas and already free of characters that would need escaping. Seventeen
    // significant digits bring a double back unchanged when read, and such a number fits the
    // buffer with room to spare.
    void Sample(const char* name, double value, const std::string& labels = "") {
        char number[64];
        std::snprintf(number, sizeof number, "%.17g", value);
        text_ << name << (labels.empty() ? "" : "{" + labels + "}") << ' ' << number << '\n';
    }
    void Gauge(const char* name, const char* help, double value) {
        Family(name, "gauge", help);
        Sample(name, value);
    }
    std::string Text() const { return text_.str(); }

  private:
    std::ostringstream text_;
};

// A figure that is not known is left out rather than sent as 0, since a scraper would store the 0
// as a measurement. Values come from the same Derive as the status, so both report the same
// numbers for the same snapshot.
std::string MetricsBody(const LinkSnapshot& s, const StationCycles* station) {
    Figures f = Derive(s);
    MetricsText m;
    m.Gauge("quor_up", "Whether the analyser answered the last exchange.", s.state == LinkState::kConnected);
    m.Family("quor_link_state", "gauge",
             "1 for the link's state and 0 for the others: connecting, connected, no answer, "
             "unplugged, stopped (the server is ending).");
    // A sample goes out for each listed state, not just the current one: a state that has ended
    // then drops to 0 instead of its series simply stopping at 1.
    for (LinkState state : {LinkState::kConnecting, LinkState::kConnected, LinkState::kNoAnswer,
                            LinkState::kUnplugged, LinkState::kStopped}) {
        m.Sample("quor_link_state", s.state == state ? 1 : 0,
                 std::string("state=\"") + LinkStateName(state) + "\"");
    }
    m.Family("quor_info", "gauge", "The analyser served and this program's version, as labels.");
    // The value is a constant 1 and the labels carry the information. The serial number is given
    // for device type 2 alone; otherwise, or without a status, the labels stay present but empty,
    // so the set of label names does not change.
    m.Sample("quor_info", 1,
             "serial=\"" + (s.status && s.status->deviceType == 2 ? std::to_string(s.status->record.serialNumber) : "") +
                 "\",device_type=\"" + (s.status ? std::to_string(s.status->deviceType) : "") +
                 "\",version=\"" QUOR_VERSION "\"");
    // known is true only where Derive found a status, so the use of s.status for the channels
    // below relies on this check.
    if (f.known) {
        m.Gauge("quor_acquiring", "Whether the analyser is acquiring.", f.acquiring ? 1 : 0);
        m.Gauge("quor_live_time_seconds", "Live time of the acquisition.", f.liveS);
        m.Gauge("quor_real_time_seconds", "Real time of the acquisition.", f.realS);
        if (f.deadFraction)
            m.Gauge("quor_dead_time_ratio", "Dead time as a fraction of the real time.", *f.deadFraction);
        if (f.countRate) {
            m.Gauge("quor_count_rate_per_second", "Counts of the spectrum per live second.", *f.countRate);
        }
        if (f.batteryPercent) {
            m.Gauge("quor_battery_ratio", "Battery capacity left, as a fraction of a full battery.",
                    *f.batteryPercent / 100.0);
        }
        m.Gauge("quor_channels", "Channels of the spectrum (the gain).", s.status->channels);
    }
    m.Gauge("quor_spectrum_counts", "Counts in the spectrum at the live time, as estimated from its reads.",
            static_cast<double>(s.estimate.total));
    if (s.lastExchangeMs > 0) {
        m.Gauge("quor_last_exchange_timestamp_seconds", "When the analyser last answered, in Unix time.",
                Seconds(s.lastExchangeMs));
    }
    m.Family("quor_link_errors_total", "counter",
             "Failed exchanges with the analyser, by the library's code.");
    // A code without an entry in the error table is named by its sign: above zero it is taken as a
    // system error, otherwise as unknown. The number itself is in the code label either way.
    for (const auto& [code, count] : s.errorCounts) {
        const ErrorInfo* info = FindError(code);
        std::string name = info != nullptr ? info->name : (code > 0 ? "system error" : "unknown");
        m.Sample("quor_link_errors_total", static_cast<double>(count),
                 "code=\"" + std::to_string(code) + "\",name=\"" + name + "\"");
    }
    m.Family("quor_link_seconds_total", "counter", "Time of the link's thread, by what it did.");
    const std::pair<const char*, double> activities[] = {{"spectrum", s.times.spectrum},
                                                         {"status", s.times.status},
                                                         {"commands", s.times.commands},
                                                         {"connect", s.times.connect},
                                                         {"idle", s.times.idle}};
    for (const auto& [activity, seconds] : activities) {
        m.Sample("quor_link_seconds_total", seconds, std::string("activity=\"") + activity + "\"");
    }
    m.Family("quor_reconnects_total", "counter",
             "Connections made again to the analyser after it was lost or could not be made at the start.");
    m.Sample("quor_reconnects_total", static_cast<double>(s.reconnects));
    m.Family("quor_spectrum_reads_total", "counter", "Reads of the whole spectrum completed.");
    m.Sample("quor_spectrum_reads_total", static_cast<double>(s.passes));
    // Without station mode these families are absent altogether, so a series that exists tells
    // that the mode is on.
    if (station != nullptr) {
        StationView v = station->View();
        m.Gauge("quor_station_cycle_seconds", "The length of a station cycle.", static_cast<double>(v.cycleSeconds));
        m.Family("quor_station_cycles_saved_total", "counter", "Station cycles saved in the archive.");
        m.Sample("quor_station_cycles_saved_total", static_cast<double>(v.archive.saved));
        m.Family("quor_station_save_failures_total", "counter", "Tries to save a cycle in the archive that failed.");
        m.Sample("quor_station_save_failures_total", static_cast<double>(v.archive.failures));
        m.Gauge("quor_station_cycles_waiting", "Cycles measured and kept in memory, not saved yet.",
                static_cast<double>(v.archive.waiting));
        m.Gauge("quor_station_archive_failing", "Whether the last try to save a cycle failed (a full disk).",
                v.archive.failing ? 1 : 0);
        if (v.archive.lastSavedMs > 0) {
            m.Gauge("quor_station_last_save_timestamp_seconds", "When a cycle was last saved, in Unix time.",
                    Seconds(v.archive.lastSavedMs));
        }
    }
    return m.Text();
}

// ---- request checks ----------------------------------------------------------

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    // The time taken follows the length of a, the token the client sent, and not the place of the
    // first difference, so timing does not tell how many leading characters were right. Unequal
    // lengths set a bit at the start that nothing later clears.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The index wraps so that a longer a stays inside b. The max keeps an empty b from a
        // remainder by zero; b[0] is then the string's terminator, which may be read.
        difference |= static_cast<unsigned char>(a[i] ^ b[i % std::max<std::size_t>(b.size(), 1)]);
    }
    return difference == 0;
}

// The media type of a Content-Type header, in lower case, without its parameters.
std::string MediaType(const std::string& header) {
    // Without a semicolon find gives npos and the whole header is kept. " Application/JSON;
    // charset=utf-8" is cut to " Application/JSON", trimmed, and lowered to "application/json"; a
    // header of blanks alone becomes "".
    std::string type = header.substr(0, header.find(';'));
    std::size_t begin = type.find_first_not_of(" \t");
    type = begin == std::string::npos ? "" : type.substr(begin, type.find_last_not_of(" \t") - begin + 1);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

// Requests a second per client address, in bursts of up to twice that.
class RateLimiter {
  public:
    explicit RateLimiter(double perSecond) : rate_(perSecond), burst_(2 * perSecond) {}
    // A token bucket for each address: it starts full, each admitted request takes one token, and
    // time puts them back at rate_. At 10 a second the bucket holds 20, so 20 requests at once
    // pass, the next is refused, and a tenth of a second later one more passes.
    bool Allow(const std::string& address) {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        // The sweep runs once the map has grown past 1024 addresses and drops those idle for over
        // a minute. Forgetting them changes no decision: an empty bucket is full again after two
        // seconds, since it holds two seconds' worth, and a new one starts full too.
        if (buckets_.size() > 1024) {
            std::erase_if(buckets_,
                          [&](const auto& entry) { return now - entry.second.at > std::chrono::minutes(1); });
        }
        // try_emplace leaves an existing bucket alone. A new one is already full and stamped now,
        // so it skips the refill below.
        auto [it, added] = buckets_.try_emplace(address, Bucket{burst_, now});
        Bucket& bucket = it->second;
        if (!added) {
            double seconds = std::chrono::duration<double>(now - bucket.at).count();
            bucket.tokens = std::min(burst_, bucket.tokens + seconds * rate_);
            bucket.at = now;
        }
        // A refusal takes no token, and the part refilled so far is kept. At 10 a second, 0.4
        // tokens are refused, and 60 ms later there is a whole one; a client that keeps asking too
        // fast is slowed, not shut out.
        if (bucket.tokens < 1) return false;
        bucket.tokens -= 1;
        return true;
    }

  private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    const double rate_, burst_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
};

// A whole number within low..high, or nothing.
std::optional<int> IntegerParam(const httplib::Request& req, const char* name, int low, int high,
                                int fallback, std::string* error) {
    // The fallback is returned without a check against low and high, so the caller must choose one
    // within them.
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    char* end = nullptr;
    errno = 0;
    // strtol reports overflow only through errno, hence the reset before it. Empty text never
    // reaches strtol and leaves end null, so the test below must look at text.empty() before it
    // reads *end. "12x" stops at the x and is refused.
    long value = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high) {
        *error = std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// A download is named by the acquisition's start, in local time; one whose
// start is not known by the moment it was read.
std::string FileStamp(const SpectrumDocument& spectrum) {
    // The serial number is left out when it is not known, and "-read-" marks a name made from the
    // moment of the download instead of the start. The time pattern has no colons, which Windows
    // does not allow in file names.
    std::string name = "quor";
    if (spectrum.serialNumber) name += "-" + std::to_string(*spectrum.serialNumber);
    if (spectrum.startMs)
        return name + "-" +
               FormatTime(static_cast<std::time_t>(*spectrum.startMs / 1000), "%Y%m%dT%H%M%S", false);
    return name + "-read-" + FormatTime(std::time(nullptr), "%Y%m%dT%H%M%S", false);
}

}  // namespace

// ---- options -----------------------------------------------------------------

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
    // The last colon splits off the port, so "[::1]:8080" gives the host "::1" and the port 8080.
    // Both sides must be there: ":8080" and "localhost:" are refused. The outputs are written on
    // success alone.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string name = text.substr(0, colon);
    if (name.front() == '[') {
        // Fewer than three characters would be "[" or "[]", brackets with no address in them.
        if (name.size() < 3 || name.back() != ']') return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    std::string digits = text.substr(colon + 1);
    // With at most five digits the number stays within 99999, so stoi cannot overflow or throw;
    // the real limit is checked after it. Port 0 passes and makes Bind ask the system for a free
    // port.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    int number = std::stoi(digits);
    if (number > 65535) return false;
    *host = name;
    *port = number;
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    std::string lower = host;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "::1" || lower == "localhost") return true;
    // Four numbers 0..255 written plainly (no sign, no leading zero), the first 127.
    int parts = 0, first = -1;
    for (std::size_t begin = 0; begin <= host.size(); ++parts) {
        std::size_t dot = std::min(host.find('.', begin), host.size());
        std::string part = host.substr(begin, dot - begin);
        // The length and digit tests come before stoi, so it sees one to three digits and cannot
        // throw.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255) {
            return false;
        }
        if (parts == 0) first = std::stoi(part);
        begin = dot + 1;
    }
    return parts == 4 && first == 127;
}

// Splits the header into a name and the rest from the colon on: "localhost:8080" gives "localhost"
// and ":8080". In brackets nothing but exactly "[::1]" is taken, and the name passed on is then
// without them.
bool IsLoopbackHostHeader(const std::string& header, int port) {
    std::string name = header, rest;
    if (!header.empty() && header[0] == '[') {
        std::size_t close = header.find(']');
        if (close == std::string::npos || header.compare(0, close + 1, "[::1]") != 0) return false;
        name = "::1";
        rest = header.substr(close + 1);
    } else {
        std::size_t colon = header.find(':');
        if (colon != std::string::npos) {
            name = header.substr(0, colon);
            rest = header.substr(colon);
        }
        if (name == "::1") return false;  // an IPv6 address needs its brackets
    }
    // A client leaves the port out when it is http's default, so a bare name matches port 80 only.
    // The rest is compared as text, which refuses ":08080" or anything after the number.
    bool portMatches = rest.empty() ? port == 80 : rest == ":" + std::to_string(port);
    return portMatches && IsLoopbackHost(name);
}

namespace {

// The token file's text (at most a few kilobytes), or missing when there is
// none. On POSIX systems the file must be a regular file of this user's that
// no one else may read or change: the token is the only key to the server,
// and one that another user planted or can read is no key.
bool ReadTokenFile(const std::string& path, std::string* text, bool* missing, std::string* error) {
    // True comes back both for a file that was read and for one that is missing, so the caller
    // must look at *missing before it uses *text. False means that the file is there but cannot be
    // used, and *error says why.
    constexpr std::size_t kMaxTokenFileBytes = 4096;
    *missing = false;
#ifdef _WIN32
    static_cast<void>(error);  // a file that cannot be opened is taken as missing
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *missing = true;
        return true;
    }
    text->resize(kMaxTokenFileBytes);
    in.read(text->data(), static_cast<std::streamsize>(text->size()));
    text->resize(static_cast<std::size_t>(in.gcount()));
    return true;
#else
    // Not blocking, so that a pipe in its place is refused instead of waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Only a path that does not exist counts as missing and may lead to a new token. Any other
    // failure, such as a denied permission, is an error, so an existing file is not taken for an
    // absent one.
    if (fd < 0) {
        *missing = errno == ENOENT;
        if (!*missing) *error = path + ": " + SystemErrorText(errno);
        return *missing;
    }
    struct stat st {};
    std::string problem;
    // The checks go through the open descriptor, not the path, so they hold for the very file that
    // is read below even if the path is replaced in between.
    if (::fstat(fd, &st) != 0) {
        problem = SystemErrorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "the token file is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        problem = "the token file belongs to another user (uid " + std::to_string(st.st_uid) +
                  "), who may know the token: use a file of your own (a FILE that does not exist is "
                  "made with a new token)";
    } else if ((st.st_mode & 077) != 0) {
        // Any permission bit for the group or others refuses the file: mode 0640 leaves 040 under
        // the mask 077. The wider mask 07777 cuts the file type off, so the message shows the mode
        // as chmod takes it.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        problem = std::string("others may read or change the token file (mode ") + mode +
                  "): make it yours alone with chmod 600 " + path;
    }
    if (problem.empty()) {
        // One byte more than allowed is asked for: a file of exactly 4096 bytes gives 4096 and
        // passes, while a larger one fills the extra byte and is told apart without reading it
        // all.
        text->resize(kMaxTokenFileBytes + 1);
        ssize_t got = ::read(fd, text->data(), text->size());
        if (got < 0) problem = SystemErrorText(errno);
        if (got > static_cast<ssize_t>(kMaxTokenFileBytes)) problem = "the token file is larger than a token";
        text->resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!problem.empty()) *error = path + ": " + problem;
    return problem.empty();
#endif
}

}  // namespace

// Takes the token from the file, or makes one where there is no file. A file that exists but holds
// an unusable token is an error and is not replaced; *created is true only when a new token was
// stored.
bool LoadOrCreateToken(const std::string& path, std::string* token, bool* created, std::string* error) {
    *created = false;
    std::string text;
    bool missing = false;
    if (!ReadTokenFile(path, &text, &missing, error)) return false;
    if (!missing) {
        auto end = text.find_last_not_of(" \t\r\n");
        // Blanks are trimmed at both ends, so the newline that ends the file is no part of the
        // token. A file of blanks alone becomes empty here and fails the length check.
        text.erase(end == std::string::npos ? 0 : end + 1);
        text.erase(0, text.find_first_not_of(" \t\r\n"));
        // A blank inside the token is refused along with a short one: the token must be a single
        // word.
        if (text.size() < kMinTokenLength || text.find_first_of(" \t\r\n") != std::string::npos) {
            *error = path + ": the token must be one word of at least 16 characters";
            return false;
        }
        *token = text;
        return true;
    }
    std::random_device random;
    static const char kHex[] = "0123456789abcdef";
    std::string fresh;
    // Each round takes 8 random bits and writes them as two digits, so 0xA7 becomes "a7"; 32
    // rounds make 64 characters out of 256 bits.
    for (int i = 0; i < 32; ++i) {
        unsigned value = random() & 0xFF;
        fresh += kHex[value >> 4];
        fresh += kHex[value & 0xF];
    }
    // ownerOnly goes with ReadTokenFile, which on POSIX systems refuses a file that others may
    // read. The token is handed out only after the write succeeded, so the server never runs with
    // one that its user cannot find in the file.
    if (int number = WriteFileWhole(path, fresh + "\n", {.ownerOnly = true, .keepExisting = true});
        number != 0) {
        *error = path + ": " + SystemErrorText(number);
        return false;
    }
    *token = fresh;
    *created = true;
    return true;
}

// ---- the server ----------------------------------------------------------------

struct ServeHttp::Impl {
    // Members are initialised in the order they are declared, not as listed here. limiter and
    // server read the options member and device reads link, so those two must stay declared ahead
    // of them; opts has been moved from by then.
    Impl(LinkOwner& owner, ServeOptions opts)
        : link(owner), options(std::move(opts)), limiter(options.requestsPerSecond) {}

    // Held by reference, so the LinkOwner must outlive the server.
    LinkOwner& link;
    const ServeOptions options;
    RateLimiter limiter;
    GuardedServer server{options.connections};
    std::atomic<bool> stopping{false};
    // These tell Stop where Run is: not entered, inside, or done. Neither is ever set back.
    std::atomic<bool> runEntered{false}, runReturned{false};
    // The two counts are raised before they are compared with their limits, and a request that
    // turns out to be over the limit lowers them again.
    std::atomic<int> eventClients{0};
    std::atomic<int> waitingDownloads{0};
    const std::string device = link.Target().description;
    // Written by Bind and read by Admit on the request threads without a lock. That holds because
    // Bind is done before Run starts to serve, and the port does not change afterwards.
    int boundPort = -1;

    void Routes();
    bool Admit(const httplib::Request& req, httplib::Response& res);
    void Action(const httplib::Request& req, httplib::Response& res, LinkAction::Kind kind);
    void Spectrum(const httplib::Request& req, httplib::Response& res);
    void Roi(const httplib::Request& req, httplib::Response& res);
    void Download(httplib::Response& res, const FileFormatRow& format);
    void Events(httplib::Response& res);
};

// Every request passes here first: its host, its rate, its token, and for
// a state change its origin.
bool ServeHttp::Impl::Admit(const httplib::Request& req, httplib::Response& res) {
    // Set ahead of the checks, so that refusals carry these headers as well as answers do.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    std::string host = req.get_header_value("Host");
    if (options.token.empty() && (req.get_header_value_count("Host") != 1 || !IsLoopbackHostHeader(host, boundPort))) {
        // Without a token only this machine's names reach the server, so a
        // page elsewhere cannot rebind its own name to it.
        SendError(res, 403, "this server answers only to localhost");
        return false;
    }
    // This comes before the token check, so requests with a wrong token use up the address's rate
    // too and guessing is slowed. Requests refused for their Host above cost nothing.
    if (!limiter.Allow(req.remote_addr)) {
        res.set_header("Retry-After", "1");
        SendError(res, 429, "too many requests");
        return false;
    }
    // A browser that opens the page sends no Authorization header, so the page and its assets are
    // given without a token. The API routes behind it still ask for one, and /metrics does unless
    // it was opened by option.
    bool page = req.method == "GET" && (req.path == "/" || FindWebAsset(req.path) != nullptr);
    bool openMetrics = options.metricsOpen && req.method == "GET" && req.path == "/metrics";
    if (!options.token.empty() && !page && !openMetrics) {
        const std::string given = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // rfind from position 0 tests for a prefix without searching further. A missing header
        // reads as "" and fails here, so substr is reached only when the prefix is there.
        if (given.rfind(prefix, 0) != 0 || !ConstantTimeEqual(given.substr(prefix.size()), options.token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            SendError(res, 401, "a valid token is required (Authorization: Bearer TOKEN)");
            return false;
        }
    }
    if (req.method == "POST") {
        std::string origin = req.get_header_value("Origin");
        std::string site = req.get_header_value("Sec-Fetch-Site");
        bool crossOrigin = !origin.empty() && origin != "http://" + host;
        bool crossSite = !site.empty() && site != "same-origin" && site != "none";
        if (crossOrigin || crossSite) {
            SendError(res, 403, "cross-site requests are refused");
            return false;
        }
    }
    return true;
}

// Checks the body, performs the action on the link and answers with the status that follows.
// Nothing is sent to the link until the whole body has been accepted.
void ServeHttp::Impl::Action(const httplib::Request& req, httplib::Response& res, LinkAction::Kind kind) {
    LinkAction action;
    action.kind = kind;
    // A form of another site cannot send JSON without asking first.
    // Nor can it leave out the type of what it sends: a POST with none is
    // taken only without a body (curl -X POST).
    if ((!req.body.empty() || req.has_header("Content-Type")) &&
        MediaType(req.get_header_value("Content-Type")) != "application/json") {
        return SendError(res, 415, "the body must be JSON (Content-Type: application/json)");
    }
    // Without a body the loop below sees no fields, and the action runs with the defaults of
    // LinkAction.
    Json body = Json::object();
    if (!req.body.empty()) {
        // The false turns exceptions off: malformed text comes back as a discarded value and gets
        // a 400, not the 500 of the exception handler.
        body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return SendError(res, 400, "the body is not a JSON object");
    }
    // A field that is not expected is refused, not ignored: {"preset": 60} would otherwise start
    // an acquisition without the limit its sender meant. Stop and clear take no fields at all, and
    // a null preset_s counts as one not given.
    for (const auto& [key, value] : body.items()) {
        if (kind == LinkAction::kStart && key == "clear" && value.is_boolean()) {
            action.clear = value.get<bool>();
        } else if (kind == LinkAction::kStart && key == "preset_s" && value.is_number_integer() &&
                   value.get<long long>() >= 0 && value.get<long long>() <= kMaxPreset) {
            action.presetSeconds = value.get<int>();
        } else if (kind == LinkAction::kStart && key == "preset_s" && value.is_null()) {
        } else {
            return SendError(res, 400, "unexpected field or value: " + key);
        }
    }
    int result = link.Perform(action, kActionTimeout);
    if (result != 0) {
        // An analyser that stopped answering is as unavailable as one not
        // connected; 502 is kept for what an answering analyser refused.
        const bool unavailable = result == ERR_NOT_CONNECTED || result == ERR_QUEUE_FULL ||
                                 result == ERR_CANCELLED || result == ERR_NO_ANSWER ||
                                 result == ERR_READ_TIMEOUT || result == ERR_LINK_CLOSED;
        const int status = unavailable ? 503 : 502;
        return SendJson(res, status, Json{{"error", DescribeResult(result)}, {"code", result}});
    }
    // The snapshot is taken after Perform returned, so the answer is not the state from before the
    // action.
    SendJson(res, 200, StatusJson(link.Snapshot(), device, options.station));
}

void ServeHttp::Impl::Spectrum(const httplib::Request& req, httplib::Response& res) {
    std::string error;
    std::optional<int> first = IntegerParam(req, "first", 0, kMostChannels - 1, 0, &error);
    // count is parsed only if first was good, so error still holds the message about first. With
    // neither given, the range is the whole spectrum.
    std::optional<int> count =
        first ? IntegerParam(req, "count", 1, kMostChannels, kMostChannels, &error) : std::nullopt;
    if (!first || !count) return SendError(res, 400, error);
    LinkSnapshot snapshot = link.Snapshot();
    int channels = 0;
    std::vector<std::uint32_t> counts = link.Counts(*first, *count, &channels);
    // Zero channels means that there is no spectrum yet. This must come before the comparison
    // below, which would otherwise blame any value of first with a 400.
    if (channels == 0) return SendError(res, 503, "the analyser's spectrum is not known yet");
    // Only first is held against the real size. count may reach past the end, as its default does
    // whenever first is above 0.
    if (*first >= channels) {
        return SendError(res, 400,
                         "first must be below the spectrum's " + std::to_string(channels) + " channels");
    }
    Figures f = Derive(snapshot);
    // live_s is the live time of the estimate, which belongs to these counts, and not the one of
    // the last status poll that /api/status shows.
    SendJson(res, 200,
             Json{{"first", *first},
                  {"counts", counts},
                  {"live_s", Seconds(static_cast<std::int64_t>(snapshot.estimate.liveMs))},
                  {"real_s", f.realS},
                  {"channels", channels},
                  {"complete", snapshot.estimate.complete},
                  {"exact", snapshot.estimate.exact},
                  {"counts_uncertainty_percent", UncertaintyPercent(snapshot.estimate)}});
}

void ServeHttp::Impl::Roi(const httplib::Request& req, httplib::Response& res) {
    std::vector<RoiRange> ranges;
    std::string error;
    // A missing parameter leaves error empty and gets the usage text; a parameter that does not
    // parse gets the parser's own message.
    if (!req.has_param("ranges") || !ParseRoiRanges(req.get_param_value("ranges"), &ranges, &error)) {
        return SendError(res, 400, error.empty() ? "ranges=FROM-TO[,FROM-TO...] is required" : error);
    }
    if (ranges.size() > 32) return SendError(res, 400, "at most 32 ranges");
    LinkSnapshot snapshot = link.Snapshot();
    SpectrumDocument spectrum;
    spectrum.counts = link.Counts(0, kMostChannels, &spectrum.channelCount);
    if (spectrum.counts.empty()) return SendError(res, 503, "the analyser's spectrum is not known yet");
    spectrum.liveMs = static_cast<int>(snapshot.estimate.liveMs);  // the live time the counts are scaled to
    spectrum.calibration = snapshot.calibration;
    Json list = Json::array();
    for (const RoiRange& range : ranges) {
        int first = 0, last = 0;
        // One bad range refuses the request as a whole, so the list in an answer has one entry for
        // each range asked, in the same order.
        if (!RoiChannels(spectrum, range, &first, &last, &error)) return SendError(res, 400, error);
        RoiResult r = ComputeRoi(spectrum, first, last);
        list.push_back({{"first", r.firstChannel},
                        {"last", r.lastChannel},
                        {"gross", r.gross},
                        {"gross_sigma", r.grossSigma},
                        {"net", r.net},
                        {"net_sigma", r.netSigma},
                        {"centroid", r.centroid},
                        {"net_rate_cps", r.netRate},
                        {"net_rate_sigma", r.netRateSigma}});
    }
    // From the counts as scaled: estimates, as uncertain as they, until exact.
    SendJson(res, 200,
             Json{{"rois", list},
                  {"live_s", Seconds(spectrum.liveMs)},
                  {"exact", snapshot.estimate.exact},
                  {"counts_uncertainty_percent", UncertaintyPercent(snapshot.estimate)}});
}

// Waits for a spectrum from the link and sends it as a file in the given format. The request's
// thread is held during the wait, hence the limit on how many may wait.
void ServeHttp::Impl::Download(httplib::Response& res, const FileFormatRow& format) {
    if (!format.built()) {
        return SendError(res, 501,
                         std::string("this build of quorctl does not write ") + format.name + " files");
    }
    // A flood of downloads waiting for a read cannot take every request
    // thread: beyond a few, they are asked to come back.
    if (waitingDownloads.fetch_add(1) >= kMaxWaitingDownloads) {
        // Adding first and comparing the old value lets two requests that arrive together never
        // share the last place. With a limit of 8, the one that finds 7 is the eighth and stays;
        // the one that finds 8 gives its place back here.
        waitingDownloads.fetch_sub(1);
        res.set_header("Retry-After", "2");
        return SendError(res, 503, "too many downloads are waiting for the spectrum; try again");
    }
    LinkSnapshot snapshot = link.Snapshot();
    double passSeconds = std::max(snapshot.passSeconds, snapshot.passExpectedSeconds);
    // Three times the longer of the measured and the expected pass, in milliseconds, and never
    // below a minute: a pass of 10 s gives 30000 and so waits up to 60 s, one of 40 s gives 120 s.
    auto timeout = std::max(milliseconds(60000), milliseconds(static_cast<long long>(passSeconds * 3000)));
    SpectrumDocument spectrum;
    std::string error;
    bool read = link.WholeSpectrum(&spectrum, timeout, &error);
    // Given back before the result is looked at, so that a failed read returns its place too.
    // Writing the file needs no place, as the limit is for threads that wait on the link.
    waitingDownloads.fetch_sub(1);
    if (!read) return SendError(res, 503, error);
    // The file is built in memory first: a writer that fails half way can still be answered with a
    // 500 instead of a truncated download.
    std::ostringstream out;
    if (!format.write(spectrum, out, &error)) return SendError(res, 500, error);
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + FileStamp(spectrum) + "." + format.extensions[0] + "\"");
    res.set_content(out.str(), format.mediaType);
}

// Server-sent events: "status" after every poll or change of the link,
// "spectrum" with each piece read (the whole spectrum first), a comment
// now and then to keep quiet connections open.
void ServeHttp::Impl::Events(httplib::Response& res) {
    // A refused stream gives its place back at once. An accepted one keeps it until the library
    // drops the response and calls the releaser passed at the end, also when the client has gone
    // away.
    if (eventClients.fetch_add(1) >= options.maxEventClients) {
        eventClients.fetch_sub(1);
        return SendError(res, 503, "too many event streams are open");
    }
    // What one stream has sent so far. The library calls the provider again and again and keeps it
    // in a copyable std::function, so this state lives behind a shared pointer.
    struct Cursor {
        std::uint64_t status = 0, spectrum = 0;
        std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point lastStatus = lastWrite;
        bool started = false;
    };
    auto cursor = std::make_shared<Cursor>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](std::size_t, httplib::DataSink& sink) {
            // False ends the stream. Stop relies on it: a provider that went on would keep its
            // thread and the server could not finish.
            if (stopping.load()) return false;
            std::string text;
            const bool first = !cursor->started;
            if (first) {
                // Tells the browser to connect again two seconds after the stream breaks, for
                // instance when the server is restarted.
                text = "retry: 2000\n\n";
                cursor->started = true;
            }
            bool statusChanged = false;
            // This wait sets the pace of the stream. The first call does not wait, because its
            // text must go out at once; later ones come back on news or after the status period,
            // which also bounds how late a stop is noticed.
            std::vector<SpectrumUpdate> updates =
                link.WaitForUpdates(&cursor->status, &cursor->spectrum, &statusChanged,
                                    text.empty() ? kStatusEventPeriod : milliseconds(0));
            if (stopping.load()) return false;
            auto now = std::chrono::steady_clock::now();
            // A new viewer is shown the status at once, news or not (the
            // analyser may still be connecting).
            if (first || statusChanged || now - cursor->lastStatus >= kStatusEventPeriod) {
                // An event's data field ends at a line break. dump() without an indent writes the
                // JSON on a single line, so one data line holds it all.
                text += "event: status\ndata: " + StatusJson(link.Snapshot(), device, options.station).dump() + "\n\n";
                cursor->lastStatus = now;
            }
            for (const SpectrumUpdate& update : updates) {
                // The page scales each count to the live time it shows
                // from the live time it was read at, as the server does.
                Json piece = {{"channels", update.channels},
                              {"first", update.first},
                              {"counts", update.counts},
                              {"live_s", {update.firstLiveMs / 1000, update.lastLiveMs / 1000}}};
                text += "event: spectrum\ndata: " + piece.dump() + "\n\n";
            }
            if (text.empty() && now - cursor->lastWrite >= kEventKeepAlive) text = ": still here\n\n";
            // With nothing to send the stream stays open, and the library calls the provider
            // again.
            if (text.empty()) return true;
            cursor->lastWrite = now;
            return sink.write(text.data(), text.size());
        },
        [this](bool) { eventClients.fetch_sub(1); });
}

// Must run before Bind, because the socket options below take effect when the library creates the
// listening socket.
void ServeHttp::Impl::Routes() {
    server.set_socket_options(ListeningSocketOptions);
    if (options.accessLog != nullptr) {
        server.set_logger([log = options.accessLog](const httplib::Request& req, const httplib::Response& res) {
            log->Write(req, res);
        });
    }
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(2);
    // An answer goes out whole at once, not after the client's delayed
    // acknowledgement of its first part.
    server.set_tcp_nodelay(true);
    // An event stream holds its thread for as long as it is open. With 16 streams allowed the pool
    // has 48 threads, so 32 are left for other requests even when all the streams are taken. The
    // library owns and deletes the pool.
    int threads = options.maxEventClients + kRequestThreads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // Handled stops the library before routing, with the refusal that Admit has written; Unhandled
    // lets the request go on to its route.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Refusals made with SendError keep their own message. What is left are those of the
        // library, such as a path without a route, which come with a status and no body.
        if (!res.body.empty()) return;
        const char* reason = res.status == 404   ? "no such resource"
                             : res.status == 413 ? "the request is too large"
                             : res.status == 414 ? "the request's address is too long"
                             : res.status == 405 ? "method not allowed"
                                                 : "bad request";
        SendError(res, res.status, reason);
    });
    // The answer is a fixed text, so what the exception says does not reach the client.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        SendError(res, 500, "the server failed to answer");
    });

    for (const WebAsset& asset : WebAssets()) {
        std::string path = asset.path == std::string("/index.html") ? "/" : asset.path;
        // The handler keeps a reference to the table's row, not a copy, so the table of assets
        // must live as long as the server.
        server.Get(path, [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'");
            res.set_content(asset.data, asset.size, asset.type);
        });
    }
    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, StatusJson(link.Snapshot(), device, options.station));
    });
    server.Get("/api/spectrum",
               [this](const httplib::Request& req, httplib::Response& res) { Spectrum(req, res); });
    server.Get("/api/roi", [this](const httplib::Request& req, httplib::Response& res) { Roi(req, res); });
    for (const FileFormatRow& format : FileFormats()) {
        if (!format.served) continue;
        // The handler keeps this pointer, so the table of formats must outlive the server. A
        // format that is served but not built into this program still gets its route, and Download
        // answers 501 there.
        const FileFormatRow* chosen = &format;
        server.Get(
            std::string("/api/spectrum.") + format.extensions[0],
            [this, chosen](const httplib::Request&, httplib::Response& res) { Download(res, *chosen); });
    }
    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { Events(res); });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(MetricsBody(link.Snapshot(), options.station), "text/plain; version=0.0.4; charset=utf-8");
    });
    const std::pair<const char*, LinkAction::Kind> actions[] = {{"/api/start", LinkAction::kStart},
                                                                {"/api/stop", LinkAction::kStop},
                                                                {"/api/clear", LinkAction::kClear}};
    for (const auto& [path, kind] : actions) {
        // A copy for the handler to capture: the array is local to Routes and is gone by the time
        // a request arrives.
        LinkAction::Kind chosen = kind;
        server.Post(path, [this, chosen](const httplib::Request& req, httplib::Response& res) {
            Action(req, res, chosen);
        });
        // A state change by GET would be one link away from any page.
        server.Get(path, [](const httplib::Request&, httplib::Response& res) {
            // HTTP asks that a 405 names the methods that are allowed.
            res.set_header("Allow", "POST");
            SendError(res, 405, "use POST");
        });
    }
}

ServeHttp::ServeHttp(LinkOwner& link, ServeOptions options)
    : impl_(std::make_unique<Impl>(link, std::move(options))) {
    impl_->Routes();
}

// Stop does not wait for Run to return, and Run still writes to impl_ after the server has ended.
// A thread that is in Run must therefore be joined before this object is destroyed.
ServeHttp::~ServeHttp() { Stop(); }

// Returns the port, or -1 when the address cannot be listened on, or -2 when it would be open to
// other machines without a token. After a failure the socket is closed and Run must not follow.
int ServeHttp::Bind(std::string* error) {
    const ServeOptions& options = impl_->options;
    // Port 0 asks the system for a free port, and the call returns the one it chose. A given port
    // is recorded further down, once the binding has succeeded.
    bool bound = options.port == 0 ? (impl_->boundPort = impl_->server.bind_to_any_port(options.host)) > 0
                                   : impl_->server.bind_to_port(options.host, options.port);
    if (!bound) {
        *error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                 SystemErrorText(errno);
        return -1;
    }
    if (options.port != 0) impl_->boundPort = options.port;
    if (!impl_->server.SetListenBacklog(kListenBacklog)) {
        *error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                 SystemErrorText(errno);
        // Comes after the message is built, because closing the socket could change the errno that
        // the message reports.
        impl_->server.stop();
        return -1;
    }
    std::string address;
    bool loopback = false;
    // Judged by the address the socket really has, not by the host as written, since a name may
    // resolve to anything. An address that cannot be found out is refused even with a token.
    if (!impl_->server.BoundAddress(&address, &loopback) || (!loopback && options.token.empty())) {
        impl_->server.stop();
        *error = "listening on " + options.host + " (" + (address.empty() ? "an unknown address" : address) +
                 ") reaches other machines: give --token FILE";
        return -2;
    }
    return impl_->boundPort;
}

void ServeHttp::Run() {
    // Run sets runEntered and then reads stopping; Stop sets stopping and then reads runEntered.
    // With these sequentially consistent atomics at least one of them sees the other, so a stop at
    // this moment is not lost. Swapping either pair would open a gap.
    impl_->runEntered.store(true);
    if (!impl_->stopping.load()) impl_->server.listen_after_bind();
    impl_->runReturned.store(true);
}

void ServeHttp::Stop() {
    // Set first, so that event streams end by themselves and a Run that comes later returns at
    // once. It is never cleared: a stopped server cannot run again. Calling Stop twice does no
    // harm, as happens when the destructor follows an explicit call.
    impl_->stopping.store(true);
    // The server ignores a stop before its loop runs: a Run not entered yet
    // sees stopping and returns; one entered is waited for until it listens.
    while (impl_->runEntered.load() && !impl_->runReturned.load() && !impl_->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
}

}  // namespace quor::tools
