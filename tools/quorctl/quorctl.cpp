// quorctl: the analyser from the command line. See tools/README.md.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quordll.h"
#include "tools/quorctl/cli.h"
#include "tools/quorctl/session.h"

namespace {

using quor::tools::ProcessInterrupts;

// The first signal asks the running step to end; the watcher below acts on
// a second; a third, should stopping the acquisition hang, ends quorctl
// here and now.
void OnSignal(int number) {
    ProcessInterrupts().lastSignal.store(number);
    if (ProcessInterrupts().count.fetch_add(1) + 1 >= 3) {
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
}

[[noreturn]] void EndBySignal(int number) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    std::_Exit(128 + number);
#else
    // Ended by the signal itself, so that a calling shell sees how.
    std::signal(number, SIG_DFL);
    std::raise(number);
    std::_Exit(128 + number);
#endif
}

// A second signal ends quorctl at once, whatever the main thread waits for,
// after stopping an acquisition that quorctl started.
void WatchSignals() {
    while (ProcessInterrupts().count.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fflush(stdout);
    if (ProcessInterrupts().ownAcquisition.load()) {
        std::fputs("quorctl: interrupted again: stopping the acquisition and ending\n", stderr);
        int result = QuorStopAcquisition();
        if (result != 0)
            std::fprintf(stderr, "quorctl: stop: failed (%d); the analyser may still acquire\n", result);
    } else {
        std::fputs("quorctl: interrupted again: ending\n", stderr);
    }
    EndBySignal(ProcessInterrupts().lastSignal.load());
}

}  // namespace

int main(int argc, char** argv) {
    for (int number : {SIGINT, SIGTERM}) std::signal(number, OnSignal);
#ifdef SIGHUP
    std::signal(SIGHUP, OnSignal);
#endif
#ifdef SIGBREAK
    std::signal(SIGBREAK, OnSignal);
#endif
    std::thread(WatchSignals).detach();
    return quor::tools::RunQuorctl(argc, argv, stdout, stderr);
}
