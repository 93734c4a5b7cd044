// quorctl serve under viewers: the program itself serving its built-in
// simulated analyser while it acquires, with 1, 10 or 50 viewers following
// the event stream for 15 s, each from a loopback address of its own as
// viewers on other machines would be (the server limits the connections of
// one address). Counters: updates a second delivered to each viewer (status
// and spectrum events), the link's share of time reading the spectrum and
// idle, and the server's CPU (user + system, of one core). A case that
// cannot measure fails the run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kWindow = 15s;
// LinkTimes insists on a number for each of these parts, and share() divides by their summed
// growth, so a part left out here would make the other shares come out too large.
constexpr const char* kParts[] = {"spectrum", "status", "commands", "connect", "idle"};

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the program's name in parentheses, which may itself
    // hold spaces or a parenthesis. Cutting after the last ')' and its space makes the next word
    // field 3 whatever the name is.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields are counted from 1 as in the proc manual page: 14 is utime and 15 is stime, both in
    // clock ticks. At 100 ticks a second, 250 ticks become 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Set by Fail because SkipWithError marks just the one case; main turns it into the exit status.
bool gFailed = false;

void Fail(benchmark::State& state, const std::string& why) {
    gFailed = true;
    state.SkipWithError(why.c_str());
}

// The link's seconds by activity from /api/status; false with why not.
bool LinkTimes(httplib::Client& api, nlohmann::json* times, std::string* why) {
    httplib::Result result = api.Get("/api/status");
    if (!result) {
        *why = "no status: " + httplib::to_string(result.error());
        return false;
    }
    // With exceptions off, a malformed body parses to a discarded value, which the is_object test
    // below refuses.
    nlohmann::json status = nlohmann::json::parse(result->body, nullptr, false);
    // The order matters: only on an object does indexing a missing key yield null, which then
    // fails the second is_object. The loop below rests on the same behaviour for each part.
    if (result->status != 200 || !status.is_object() || !status["link_time_s"].is_object()) {
        *why = "status " + std::to_string(result->status) + ": " + result->body;
        return false;
    }
    *times = status["link_time_s"];
    for (const char* part : kParts) {
        if (!(*times)[part].is_number()) {
            *why = std::string("link_time_s has no number for ") + part + ": " + result->body;
            return false;
        }
    }
    return true;
}

// Runs quorctl as a child process and learns its port from the first line it prints. The port
// stays 0 when no address could be read, which is what the caller tests.
struct Server {
    pid_t pid = -1;
    int port = 0;
    Server() {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            // Port 0 lets the system pick a free port, so the real number is known only from the
            // child's output.
            execl(QUORCTL_PATH, QUORCTL_PATH, "serve", "--listen", "127.0.0.1:0", "--rate", "100000", nullptr);
            // Reached only when execl fails. _exit leaves without running the exit handlers or
            // flushing the stdio buffers copied from the parent.
            _exit(127);
        }
        // While the parent held this end open, fgets would never see the end of the stream from a
        // child that died without printing.
        close(out[1]);
        std::FILE* stream = fdopen(out[0], "r");
        char line[512] = {};
        if (std::fgets(line, sizeof line, stream) != nullptr) {
            const char* at = std::strstr(line, "http://127.0.0.1:");
            if (at != nullptr) port = std::atoi(at + 17);
        }
        std::fclose(stream);
    }
    ~Server() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

void BM_ServeViewers(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Server server;
        if (server.port == 0) return Fail(state, "quorctl serve did not start");
        httplib::Client api("127.0.0.1", server.port);
        httplib::Result started = api.Post("/api/start", R"({"clear": true})", "application/json");
        if (!started || started->status != 200) return Fail(state, "the acquisition did not start");
        std::this_thread::sleep_for(1s);
        nlohmann::json before, after;
        std::string why;
        if (!LinkTimes(api, &before, &why)) return Fail(state, why);
        double cpuBefore = CpuSeconds(server.pid);
        std::atomic<bool> done{false};
        std::atomic<long long> events{0};
        std::atomic<int> followed{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < viewers; ++i) {
            clients.emplace_back([&, i] {
                httplib::Client client("127.0.0.1", server.port);
                client.set_interface("127.0.1." + std::to_string(i + 1));
                // Longer than the 15 s window, so a quiet stream does not end a viewer early.
                client.set_read_timeout(30, 0);
                bool counted = false;
                client.Get("/api/events", [&](const char* data, std::size_t size) {
                    std::string_view text(data, size);
                    if (!counted && text.find("event: ") != std::string_view::npos) {
                        counted = true;
                        followed.fetch_add(1);
                    }
                    // One chunk may carry several events, so every marker in it is counted.
                    for (std::size_t at = text.find("event: "); at != std::string_view::npos;
                         at = text.find("event: ", at + 1)) {
                        events.fetch_add(1);
                    }
                    // Returning false makes httplib drop the stream. A viewer therefore notices
                    // done at its next chunk, or ends at its read timeout.
                    return !done.load();
                });
            });
        }
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = CpuSeconds(server.pid) - cpuBefore;
        // The result is kept and looked at only after the joins: returning here would destroy
        // joinable threads, which terminates the program.
        bool measured = LinkTimes(api, &after, &why);
        done.store(true);
        for (std::thread& client : clients) client.join();
        if (!measured) return Fail(state, why);
        if (followed.load() != viewers) {
            return Fail(state, std::to_string(viewers - followed.load()) + " of the viewers got no events");
        }
        // A part's growth over the growth of all parts: 9 s of reading in 15 s accounted for is
        // 0.6.
        auto share = [&](const char* part) {
            double total = 0;
            for (const char* p : kParts) total += after[p].get<double>() - before[p].get<double>();
            return (after[part].get<double>() - before[part].get<double>()) / total;
        };
        // For example, 3000 events in 15 s over 10 viewers is 20.
        state.counters["updates_per_s_per_viewer"] = static_cast<double>(events.load()) / seconds / viewers;
        state.counters["reading_share"] = share("spectrum");
        state.counters["status_share"] = share("status");
        state.counters["idle_share"] = share("idle");
        state.counters["server_cpu"] = cpu / seconds;
    }
}
BENCHMARK(BM_ServeViewers)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gFailed ? 1 : 0;
}
