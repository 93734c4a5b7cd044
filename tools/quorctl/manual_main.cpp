// Writes quorctl's manual page to standard output, for the build.
#include <cstdio>

#include "tools/quorctl/session.h"

int main() {
    std::fputs(quor::tools::ManualPage().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
