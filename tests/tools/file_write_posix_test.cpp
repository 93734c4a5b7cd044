// Files written whole: what the writer keeps of a file it replaces, and
// every file quorctl writes on a full disk, where the old file must stay as
// it was and nothing else may be left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/readers.h"
#include "tools/common/file_write.h"

#ifndef QUORCTL_PATH
#define QUORCTL_PATH "quorctl"
#endif

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using tools::WriteFileWhole;

std::string Folder(const std::string& name) {
    std::string folder = TempPath(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileWrite, ReplacesWholeKeepingPermissionsLinksAndPipes) {
    std::string folder = Folder("files");
    std::string file = folder + "/run.csv";
    Put(file, "old\n");
    chmod(file.c_str(), 0640);
    ASSERT_EQ(WriteFileWhole(file, "new\n"), 0);
    EXPECT_EQ(ReadFile(file), "new\n");
    EXPECT_EQ(Mode(file), 0640u);
    EXPECT_EQ(Names(folder), std::set<std::string>{"run.csv"});

    mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(WriteFileWhole(folder + "/fresh.spe", "x"), 0);
    EXPECT_EQ(Mode(folder + "/fresh.spe"), 0666u & ~mask);

    // A link stays a link; the file it names gets the contents.
    fs::create_symlink("run.csv", folder + "/latest.csv");
    ASSERT_EQ(WriteFileWhole(folder + "/latest.csv", "through the link\n"), 0);
    EXPECT_TRUE(fs::is_symlink(folder + "/latest.csv"));
    EXPECT_EQ(ReadFile(file), "through the link\n");

    // A pipe cannot be replaced: what reads it gets the contents.
    std::string pipe = folder + "/pipe.csv";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    int reader = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(WriteFileWhole(pipe, "piped\n"), 0);
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 6);
    EXPECT_STREQ(got, "piped\n");
    close(reader);
    EXPECT_TRUE(fs::is_fifo(pipe));

    EXPECT_EQ(WriteFileWhole(folder, "x"), EISDIR);
    EXPECT_EQ(WriteFileWhole(folder + "/no such folder/x.csv", "x"), ENOENT);
}

TEST(FileWrite, SecretsAreTheOwnersAndNeverReplaceAFile) {
    std::string folder = Folder("secret");
    std::string token = folder + "/token";
    ASSERT_EQ(WriteFileWhole(token, "first\n", {.ownerOnly = true, .keepExisting = true}), 0);
    EXPECT_EQ(Mode(token), 0600u);
    EXPECT_EQ(WriteFileWhole(token, "second\n", {.ownerOnly = true, .keepExisting = true}), EEXIST);
    EXPECT_EQ(ReadFile(token), "first\n");
    // Not even through a link that points nowhere yet.
    fs::create_symlink(folder + "/elsewhere", folder + "/dangling");
    EXPECT_EQ(WriteFileWhole(folder + "/dangling", "x", {.ownerOnly = true, .keepExisting = true}), EEXIST);
    EXPECT_FALSE(fs::exists(folder + "/elsewhere"));
    EXPECT_EQ(Names(folder), (std::set<std::string>{"token", "dangling"}));
}

// ---- a full disk ----------------------------------------------------------------

// A folder whose file system is full but for a few kilobytes: a small tmpfs
// in a private mount namespace (as root, or in a user namespace of its own);
// where neither is allowed, a limit on the size of every file a command
// writes (RLIMIT_FSIZE, with SIGXFSZ ignored so that writes fail instead).
class FullDisk {
  public:
    std::string folder;
    std::string how;
    std::string shellPrefix;  // before each command

    bool Make(const std::string& path) {
        folder = path;
        if (EnterMountNamespace() && mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0) {
            how = "a full 256 KiB tmpfs in a private mount namespace";
            return true;
        }
        how = "a file size limit of 0 (ulimit -f), no namespace being allowed here";
        shellPrefix = "trap '' XFSZ; ulimit -f 0; ";
        return true;
    }

    // Fills the file system to the last byte.
    void Fill() {
        if (!shellPrefix.empty()) return;
        std::string filler = folder + "/.filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(65536, 'f');
        off_t size = 0;
        for (std::size_t chunk = block.size(); chunk > 0; chunk /= 2) {
            for (ssize_t n; (n = write(fd, block.data(), chunk)) > 0;) size += n;
        }
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_GT(size, 0);
        close(fd);
    }

  private:
    static bool WriteText(const char* path, const std::string& text) {
        int fd = open(path, O_WRONLY);
        if (fd < 0) return false;
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return written;
    }

    static bool EnterMountNamespace() {
        if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0)
            return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        return WriteText("/proc/self/setgroups", "deny") &&
               WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
               WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};

std::string Quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct CommandRun {
    int exitCode;
    std::string err;
};

CommandRun Quorctl(const std::string& prefix, const std::vector<std::string>& args,
                   const std::string& errPath) {
    std::string command = prefix + "timeout 60 " + Quote(QUORCTL_PATH);
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " >/dev/null 2>" + Quote(errPath);
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(errPath)};
}

TEST(FileWrite, EveryFileOnAFullDiskKeepsItsOldContents) {
    // The spectrum to write: 4096 channels, tens of kilobytes in every format.
    std::string input = TempPath("input.spe");
    std::string spe = "$SPEC_ID:\nfull disk\n$MEAS_TIM:\n10.000 12.000\n$DATA:\n0 4095\n";
    for (int channel = 0; channel < 4096; ++channel) spe += std::to_string(100000 + channel) + "\n";
    Put(input, spe);
    std::string errPath = TempPath("err");

    FullDisk disk;
    ASSERT_TRUE(disk.Make(Folder("disk")));
    std::printf("full disk: %s\n", disk.how.c_str());
    RecordProperty("full_disk", disk.how);
    const std::string& f = disk.folder;
    setenv("QUOR_CONFIG_DIR", f.c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        std::string file;  // what the command writes; "" for a file that did not exist before
    };
    const Case cases[] = {
        {{"convert", input, f + "/run.csv"}, "run.csv"},
        {{"convert", input, f + "/run.spe"}, "run.spe"},
        {{"convert", input, f + "/run.n42"}, "run.n42"},
        {{"plot", f + "/run.svg", "--input", input}, "run.svg"},
        {{"convert", input, f + "/new.csv"}, ""},
        {{"calibrate", "100=60", "4000=2400", "--serial", "7"}, "calibration-7.txt"},
        {{"calibrate", "100=60", "4000=2400", "--serial", "8"}, ""},
        {{"serve", "--listen", "127.0.0.1:0", "--token", f + "/token"}, ""},
    };
    std::set<std::string> before;
    for (const Case& c : cases) {
        if (c.file.empty()) continue;
        Put(f + "/" + c.file, "old contents of " + c.file + "\n");
        before.insert(c.file);
    }
    disk.Fill();
    if (disk.shellPrefix.empty()) before.insert(".filler");
    for (const Case& c : cases) {
        CommandRun run = Quorctl(disk.shellPrefix, c.args, errPath);
        EXPECT_EQ(run.exitCode, 3) << c.args[0] << " " << c.args.back() << ": " << run.err;
        if (!c.file.empty()) {
            EXPECT_EQ(ReadFile(f + "/" + c.file), "old contents of " + c.file + "\n");
        }
        EXPECT_EQ(Names(f), before) << c.args[0] << " " << c.args.back() << ": " << run.err;
    }
    unsetenv("QUOR_CONFIG_DIR");
    if (disk.shellPrefix.empty()) umount(f.c_str());
}

}  // namespace
}  // namespace quor::testing
