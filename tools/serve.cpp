// quorctl serve: the analyser's page and HTTP API for any number of viewers,
// until Ctrl-C or SIGTERM.
#include "tools/serve.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "quordll.h"
#include "tools/serve_http.h"
#include "tools/serve_link.h"

namespace quor::tools {
namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8080";

struct ServeArguments {
    ServeOptions options;
    std::string tokenPath;
    bool stopOnExit = false;
};

// Does nothing but store to an atomic, as a signal handler may do little more. SIGTERM shares
// Ctrl-C's flag, so one loop in RunServe waits for both.
void OnTerminate(int) { gInterrupted.store(1); }

// Takes the options in any order, a repeated one replacing the earlier value. Rules between
// options are tested after the loop, since --token may follow the --listen that needs it.
int ParseServeArguments(Session& session, const Arguments& args, ServeArguments* parsed) {
    std::string listen = kDefaultListen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that needs a value but comes last fails its test and drops to the final else,
        // so a lone --listen is a bad argument and args[i + 1] is not read past the end.
        bool hasValue = i + 1 < args.size();
        long long number = 0;
        if (arg == "--metrics-open") {
            parsed->options.metricsOpen = true;
        } else if (arg == "--stop-on-exit") {
            parsed->stopOnExit = true;
        } else if (arg == "--listen" && hasValue) {
            listen = args[++i];
        } else if (arg == "--token" && hasValue) {
            parsed->tokenPath = args[++i];
        } else if (arg == "--rate" && hasValue && ParseInt(args[i + 1], 1, 100000, &number)) {
            parsed->options.requestsPerSecond = static_cast<double>(number);
            ++i;
        } else {
            return UsageError(session, "serve", "bad argument " + arg);
        }
    }
    if (!ParseListenAddress(listen, &parsed->options.host, &parsed->options.port)) {
        return UsageError(session, "serve", "--listen takes HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080");
    }
    if (!IsLoopbackHost(parsed->options.host) && parsed->tokenPath.empty()) {
        return UsageError(
            session, "serve",
            "listening on " + parsed->options.host + " reaches other machines: give --token FILE");
    }
    if (parsed->options.metricsOpen && parsed->tokenPath.empty()) {
        return UsageError(session, "serve", "--metrics-open is for a server with --token");
    }
    return kExitOk;
}

std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

const char kServeSummary[] = "serve the live page and the HTTP API (tools/README.md)";
const char kServeHelp[] =
    "usage: quorctl serve [--listen HOST:PORT] [--token FILE] [--metrics-open]\n"
    "                     [--stop-on-exit] [--rate N]\n"
    "\n"
    "Owns the analyser's connection and serves a live page of the spectrum and\n"
    "the analyser's status, a JSON API and Prometheus metrics to any number of\n"
    "viewers, until Ctrl-C or SIGTERM. An analyser that stops answering is shown\n"
    "as such and reconnected when it answers again.\n"
    "  --listen A     address and port, default 127.0.0.1:8080; any address but\n"
    "                 this machine's own needs --token\n"
    "  --token FILE   every request must carry the token in FILE (Authorization:\n"
    "                 Bearer TOKEN); a random one is written there if FILE does\n"
    "                 not exist. The page asks for it once.\n"
    "  --metrics-open GET /metrics without the token\n"
    "  --stop-on-exit stop an acquisition this server started when it ends\n"
    "  --rate N       requests a second from one address, default 50\n";

// Starts the link and the server thread only after the port is bound, so the early returns have no
// thread to join.
int RunServe(Session& session, const Arguments& args, bool check) {
    ServeArguments parsed;
    int checked = ParseServeArguments(session, args, &parsed);
    // A check ends here, before a token file could be created or the analyser connected.
    if (checked != kExitOk || check) return checked;
    if (!parsed.tokenPath.empty()) {
        bool created = false;
        std::string error;
        if (!LoadOrCreateToken(parsed.tokenPath, &parsed.options.token, &created, &error)) {
            std::fprintf(session.err, "quorctl: serve: %s\n", error.c_str());
            return kExitFile;
        }
        if (created)
            std::fprintf(session.err, "quorctl: serve: new token written to %s\n", parsed.tokenPath.c_str());
    }
    // The first connect as every command makes it; a real analyser that does
    // not answer yet is tried again by the link's owner while serving.
    int connected = EnsureConnected(session);
    bool simulated = !session.options.portGiven;
    // Only kExitDevice from a real analyser lets the run go on; a simulator that fails, or any
    // other code, ends the command.
    if (connected != kExitOk && (simulated || connected != kExitDevice)) return connected;

    LinkTarget target{session.options.port, session.options.baud, session.options.expectedType,
                      session.options.powerUp, AnalyserDescription(session)};
    LinkOwner link(target, session.connected);
    session.connected = false;  // the owner closes the link
    ServeHttp http(link, parsed.options);
    std::string error;
    int port = http.Bind(&error);
    if (port < 0) {
        std::fprintf(session.err, "quorctl: serve: %s\n", error.c_str());
        return kExitDevice;
    }
    auto previous = std::signal(SIGTERM, OnTerminate);
    link.Start();
    // Run has its own thread, which leaves this one free to poll the flag. The lambda holds http
    // by reference, so the join must come before RunServe returns.
    std::thread server([&http] { http.Run(); });
    std::fprintf(session.out, "serving %s on http://%s:%d/ (Ctrl-C to stop)\n", target.description.c_str(),
                 UrlHost(parsed.options.host).c_str(), port);
    // Output to a pipe is fully buffered: without the flush, a script waiting for this line would
    // not see it while the server runs.
    std::fflush(session.out);
    while (gInterrupted.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server thread is joined before the link is stopped, so Run has returned by the time the
    // link goes.
    http.Stop();
    server.join();
    link.Stop(parsed.stopOnExit);
    std::signal(SIGTERM, previous);
    // Left set, the flag would end a later wait at once. The result is kExitOk because Ctrl-C is
    // the normal way out here.
    gInterrupted.store(0);
    std::fputs("stopped serving\n", session.out);
    return kExitOk;
}

}  // namespace quor::tools
