// quorctl run in-process, its output going to files of the test case.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/readers.h"
#include "tools/quorctl/cli.h"

namespace quor::testing {

// Calls quorctl's entry point directly in the test process and returns its exit code with the text
// it wrote to its two streams, captured through files.
struct InProcessRun {
    int exitCode;
    std::string out;
    std::string err;
};

inline InProcessRun RunInProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "quorctl");
    std::vector<char*> argv;
    // Pointers are taken only after the insert above, which can move the strings; args keeps them
    // alive through the call.
    for (std::string& arg : args) argv.push_back(arg.data());
    std::string outPath = TempPath("out.txt"), errPath = TempPath("err.txt");
    std::FILE* out = std::fopen(outPath.c_str(), "w");
    std::FILE* err = std::fopen(errPath.c_str(), "w");
    EXPECT_TRUE(out != nullptr && err != nullptr);
    if (out == nullptr || err == nullptr) return {-1, "", ""};
    int code = tools::RunQuorctl(static_cast<int>(argv.size()), argv.data(), out, err);
    // Closing flushes buffered output, so both files are complete before they are read back.
    std::fclose(out);
    std::fclose(err);
    return {code, ReadFile(outPath), ReadFile(errPath)};
}

}  // namespace quor::testing
