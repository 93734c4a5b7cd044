// The files the library writes itself, on a real file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"

namespace quor {
namespace {

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncated, binary, and closed when the process runs another program.
TEST(PlatformFile, WrittenFileIsTruncatedAndNotInherited) {
    const std::string path = ::testing::TempDir() + "quor-file-test";
    {
        std::ofstream old(path, std::ios::binary);
        old << "older and longer content";
    }
    std::FILE* file = OpenFileForWriting(path.c_str());
    ASSERT_NE(file, nullptr);
    const int flags = fcntl(fileno(file), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    std::fputs("a\nb\n", file);
    std::fclose(file);
    EXPECT_EQ(Contents(path), "a\nb\n");
    unlink(path.c_str());
}

TEST(PlatformFile, RefusalIsNullWithTheSystemsError) {
    errno = 0;
    EXPECT_EQ(OpenFileForWriting((::testing::TempDir() + "no-such-folder/trace").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace quor
