// quorctl: the analyser from the command line. See tools/README.md.
#include <csignal>
#include <cstdio>

#include "tools/quorctl_cli.h"
#include "tools/quorctl_session.h"

namespace {

// The first Ctrl-C asks the running command to stop; a second one ends
// quorctl at once.
void OnInterrupt(int) {
    if (quor::tools::gInterrupted.exchange(1) != 0) {
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, OnInterrupt);
    return quor::tools::RunQuorctl(argc, argv, stdout, stderr);
}
