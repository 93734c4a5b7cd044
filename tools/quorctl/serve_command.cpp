// quorctl serve: the analyser's page and HTTP API for any number of viewers,
// until Ctrl-C or SIGTERM.
#include <CLI/CLI.hpp>
#include <chrono>
#include <thread>

#include "quordll.h"
#include "tools/quorctl/session.h"
#include "tools/quorctl/station.h"
#include "tools/serve/access_log.h"
#include "tools/serve/http.h"
#include "tools/serve/link_owner.h"
#include "tools/serve/station_cycles.h"

namespace quor::tools {
namespace {

std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

class ServeLine : public CommandLine {
  public:
    std::string listen = "127.0.0.1:8080";
    std::string tokenPath;
    bool metricsOpen = false;
    bool stopOnExit = false;
    int rate = 50;
    std::string logPath;
    StationLine station;

    int Check(Session& session) override {
        int checked = station.Check(session, "serve");
        if (checked != kExitOk) return checked;
        if (!ParseListenAddress(listen, &options_.host, &options_.port)) {
            return UsageError(session, "serve",
                              "--listen takes HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080");
        }
        if (!IsLoopbackHost(options_.host) && tokenPath.empty()) {
            return UsageError(session, "serve",
                              "listening on " + options_.host + " reaches other machines: give --token FILE");
        }
        if (metricsOpen && tokenPath.empty()) {
            return UsageError(session, "serve", "--metrics-open is for a server with --token");
        }
        options_.metricsOpen = metricsOpen;
        options_.requestsPerSecond = rate;
        return kExitOk;
    }

    int Run(Session& session) override {
        if (!tokenPath.empty()) {
            bool created = false;
            std::string error;
            if (!LoadOrCreateToken(tokenPath, &options_.token, &created, &error))
                return FileError(session, error);
            if (created) session.Message("serve: a new token is in " + tokenPath);
        }
        AccessLog accessLog;
        if (!logPath.empty()) {
            std::string error;
            if (!accessLog.Open(logPath, &error)) return FileError(session, error);
            options_.accessLog = &accessLog;
        }
        auto say = [&session](const std::string& line) { session.Message(line); };
        std::optional<Archive> archive;
        if (station.Active()) {
            std::string error;
            archive.emplace(station.Options(), say);
            if (!archive->Open(&error)) return FileError(session, error);
        }
        LinkTarget target{session.port.port, session.options.baud, session.options.expectedType,
                          session.options.powerUp, AnalyserDescription(session)};
        LinkOwner link(target);
        std::optional<StationCycles> cycles;
        if (archive) {
            cycles.emplace(link, *archive, station.cycleSeconds, say);
            options_.station = &*cycles;
        }
        // Signals count from before anything is said: one sent on seeing the
        // address is not missed.
        auto stopped = CancelledSinceNow();
        // The address first: a port in use ends serve before the analyser
        // is touched, and a page opened while it connects says so.
        ServeHttp http(link, options_);
        std::string error;
        int port = http.Bind(&error);
        if (port < 0) {
            session.Message("serve: " + error);
            return port == -2 ? kExitUsage : kExitDevice;
        }
        std::thread server([&http] { http.Run(); });
        const std::string url = "http://" + UrlHost(options_.host) + ":" + std::to_string(port) + "/";
        // The first connect as every command makes it; a real analyser that
        // does not answer yet is tried again by the link's owner.
        if (!session.connected) session.Message("serve: listening on " + url);
        int connected = EnsureConnected(session);
        if (connected != kExitOk && (session.port.simulated || connected != kExitDevice)) {
            http.Stop();
            server.join();
            return connected;
        }
        link.Start(session.connected);
        session.connected = false;  // the owner closes the link
        if (cycles && !stopped()) cycles->Start();  // a signal while connecting begins no cycle
        std::fprintf(session.out, "serving %s on %s (Ctrl-C to stop)\n", target.description.c_str(),
                     url.c_str());
        std::fflush(session.out);
        while (!stopped()) {
            // A second signal ends quorctl at once, stopping the acquisition
            // only if asked to.
            ProcessInterrupts().ownAcquisition.store(stopOnExit && link.Snapshot().ownAcquisition);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (cycles) cycles->Stop();  // the cycle cut short is saved while the link runs
        // The link first: downloads waiting for a read answer at once, so
        // that no request holds up the end.
        link.Stop(stopOnExit);
        http.Stop();
        server.join();
        ProcessInterrupts().ownAcquisition.store(false);
        session.tookSignal = true;  // the signal ends serving, as it should
        std::fputs("stopped serving\n", session.out);
        return kExitOk;
    }

    bool NeedsAnalyser() const override { return false; }  // it serves also while the analyser is away

  private:
    ServeOptions options_;
};

}  // namespace

std::unique_ptr<CommandLine> DefineServe(CLI::App& command) {
    auto line = std::make_unique<ServeLine>();
    command
        .add_option("--listen", line->listen,
                    "address and port (default 127.0.0.1:8080); any address but "
                    "this machine's own needs --token")
        ->type_name("HOST:PORT");
    command
        .add_option("--token", line->tokenPath,
                    "every request must carry the token in FILE (Authorization: Bearer TOKEN); "
                    "a random one is written there if FILE does not exist")
        ->type_name("FILE");
    command.add_flag("--metrics-open", line->metricsOpen, "GET /metrics without the token");
    command.add_flag("--stop-on-exit", line->stopOnExit,
                     "stop an acquisition this server started when it ends");
    command.add_option("--rate", line->rate, "requests a second from one address (default 50)")
        ->check(CLI::Range(1, 100000));
    command
        .add_option("--log", line->logPath,
                    "append a line for each request to FILE, in the common log format (no query, no token)")
        ->type_name("FILE");
    line->station.Define(command);
    command.footer(
        "Owns the analyser's connection and serves a live page of the spectrum and the\n"
        "analyser's status, a JSON API and Prometheus metrics to any number of viewers,\n"
        "until Ctrl-C or SIGTERM. An analyser that stops answering is shown as such and\n"
        "reconnected when it answers again. tools/README.md lists the API.");
    return line;
}

}  // namespace quor::tools
