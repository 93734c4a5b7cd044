// quorctl at a terminal: the built program in a tmux pane against its
// built-in simulated analyser, driven by keys and signals as a user would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/readers.h"

#ifndef QUORCTL_PATH
#define QUORCTL_PATH "quorctl"
#endif

namespace quor::testing {
namespace {

using namespace std::chrono_literals;

std::string Quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Shell(const std::string& command) {
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// One tmux server of its own, with one pane of the given width running a
// command under a shell that writes its exit code to a file (tmux may be
// slow to tell how an ended pane ended). The shell ignores the signals
// itself; the command installs its own handlers. The pane stays after the
// command has ended, so that what it showed can be read.
class Pane {
  public:
    Pane(int width, const std::string& command)
        : socket_(TempPath("tmux.sock")), exitPath_(TempPath("exit")) {
        std::remove(exitPath_.c_str());
        std::string script = "trap '' INT TERM HUP; " + command + "; echo $? >" + Quote(exitPath_);
        Tmux("new-session -d -x " + std::to_string(width) + " -y 12 " + Quote("sh -c " + Quote(script)) +
             " \\; set-option -g remain-on-exit on");
    }
    ~Pane() { Tmux("kill-server"); }

    std::vector<std::string> Rows() { return Lines(Tmux("capture-pane -p")); }
    std::string Text() { return Tmux("capture-pane -p -J"); }
    void Keys(const std::string& keys) { Tmux("send-keys " + keys); }
    // The command's process: the shell's child.
    int CommandPid() {
        int shell = std::atoi(Tmux("display-message -p '#{pane_pid}'").c_str());
        return std::atoi(Shell("pgrep -P " + std::to_string(shell)).c_str());
    }

    // Waits for the text to appear; false after the timeout.
    bool WaitFor(const std::string& text, std::chrono::seconds timeout) {
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            if (Text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool Ended() { return !ReadFile(exitPath_).empty(); }

    // The command's exit code as the shell saw it (128 + N when signal N
    // ended it); -1 after the timeout.
    int WaitEnd(std::chrono::seconds timeout) {
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            if (Ended()) return std::atoi(ReadFile(exitPath_).c_str());
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

  private:
    std::string Tmux(const std::string& arguments) {
        return Shell("tmux -S " + Quote(socket_) + " " + arguments + " 2>/dev/null");
    }
    std::string socket_;
    std::string exitPath_;
};

std::string Quorctl(const std::string& arguments) { return Quote(QUORCTL_PATH) + " " + arguments; }

class QuorctlTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("tmux -V >/dev/null 2>&1") != 0) FAIL() << "tmux is needed (bash .ci/install-deps)";
    }
};

TEST_F(QuorctlTerminal, ProgressLineStaysOnOneRowAt80And40Columns) {
    for (int width : {80, 40}) {
        std::string out = TempPath("progress.out");
        Pane pane(width, Quorctl("set gain=1024 timer=real then acquire --clear --seconds 4 >" + Quote(out)));
        ASSERT_TRUE(pane.WaitFor("%", 20s)) << pane.Text();
        int captures = 0;
        for (; !pane.Ended() && captures < 20; ++captures) {
            int progressRows = 0;
            for (const std::string& row : pane.Rows()) {
                if (row.find("real ") != 0) continue;
                ++progressRows;
                EXPECT_LT(row.size(), static_cast<std::size_t>(width)) << width << ": " << row;
                EXPECT_EQ(row.back(), '%') << width << ": " << row;
            }
            // One updating row: a wrapped line would leave a new row at each update.
            EXPECT_LE(progressRows, 1) << width << " columns:\n" << pane.Text();
            std::this_thread::sleep_for(150ms);
        }
        EXPECT_GT(captures, 3) << width;
        EXPECT_EQ(pane.WaitEnd(30s), 0) << pane.Text();
        EXPECT_NE(ReadFile(out).find("acquisition ended, real time reached"), std::string::npos)
            << ReadFile(out);
    }
}

TEST_F(QuorctlTerminal, FirstCtrlCEndsTheAcquisitionAndTheSpectrumIsSaved) {
    std::string out = TempPath("first.out"), spe = TempPath("first.spe");
    Pane pane(80, Quorctl("set gain=1024 then acquire --clear then read " + Quote(spe) + " >" + Quote(out)));
    ASSERT_TRUE(pane.WaitFor("%", 20s)) << pane.Text();
    pane.Keys("C-c");
    EXPECT_EQ(pane.WaitEnd(30s), 0) << pane.Text();
    EXPECT_NE(ReadFile(out).find("acquisition ended, stopped by Ctrl-C"), std::string::npos) << ReadFile(out);
    EXPECT_NE(ReadFile(spe).find("$DATA:\n0 1023\n"), std::string::npos);
}

TEST_F(QuorctlTerminal, SecondCtrlCDuringTheFinalReadEndsQuorctlAtOnce) {
    std::string out = TempPath("second.out"), spe = TempPath("second.spe");
    std::remove(spe.c_str());
    // Enough channels that the final read is still running at the second key.
    Pane pane(80, Quorctl("set gain=16384 then acquire --clear then read " + Quote(spe) + " >" + Quote(out)));
    ASSERT_TRUE(pane.WaitFor("%", 20s)) << pane.Text();
    auto pressed = std::chrono::steady_clock::now();
    // Two keys apart: a signal that comes while the first is pending merges with it.
    pane.Keys("C-c");
    std::this_thread::sleep_for(500ms);
    pane.Keys("C-c");
    EXPECT_EQ(pane.WaitEnd(30s), 128 + SIGINT) << pane.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s) << "not at once";
    EXPECT_NE(pane.Text().find("quorctl: interrupted again"), std::string::npos) << pane.Text();
    EXPECT_EQ(std::fopen(spe.c_str(), "r"), nullptr) << "the chain went on after the second Ctrl-C";
}

TEST_F(QuorctlTerminal, SigtermEndsTheAcquisitionAndTheOutputAndSpectrumAreKept) {
    std::string out = TempPath("term.out"), spe = TempPath("term.spe");
    Pane pane(80, Quorctl("set gain=1024 then acquire --clear --seconds 60 then read " + Quote(spe) + " >" +
                          Quote(out)));
    ASSERT_TRUE(pane.WaitFor("%", 20s)) << pane.Text();
    int pid = pane.CommandPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(pane.WaitEnd(30s), 0) << pane.Text();
    std::string text = ReadFile(out);
    EXPECT_EQ(text.find("gain: 1024 channels\n"), 0u) << text;
    EXPECT_NE(text.find("acquisition ended, stopped by SIGTERM"), std::string::npos) << text;
    EXPECT_NE(text.find("wrote " + spe), std::string::npos) << text;
    EXPECT_NE(ReadFile(spe).find("$DATA:\n0 1023\n"), std::string::npos);
}

}  // namespace
}  // namespace quor::testing
