// quorctl as a function, so that tests can run it in-process.
#pragma once

#include <cstdio>

namespace quor::tools {

// Runs one quorctl command line; the exit code. Output goes to out and err.
int RunQuorctl(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace quor::tools
