// quorctl serve as a program: it prints where it listens, answers, and ends
// with exit code 0 on SIGTERM or Ctrl-C; it refuses to listen beyond this
// machine without a token.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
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

// quorctl serve in a child process, its standard output read through a pipe.
class ServeProcess {
  public:
    // withErrors: its standard error comes through the pipe too.
    explicit ServeProcess(std::vector<std::string> args, bool withErrors = false) {
        args.insert(args.begin(), QUORCTL_PATH);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (withErrors) dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~ServeProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr) std::fclose(out_);
    }

    // The port from "serving ... on http://127.0.0.1:PORT/" (after what the
    // commands before serve print); 0 when the program ended first.
    int Port() {
        char line[512];
        while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
            first_ = line;
            std::size_t at = first_.find("http://127.0.0.1:");
            if (at != std::string::npos) return std::atoi(first_.c_str() + at + 17);
        }
        return 0;
    }
    // Sends the signal and waits (at most 20 s) for the exit code; -1 on a
    // hang or a death by signal.
    int Stop(int signal) {
        kill(pid_, signal);
        for (int i = 0; i < 400; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    // Reads on to the line holding text; false when the program ended first.
    bool WaitForLine(const std::string& text) {
        char line[512];
        while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
            if (std::strstr(line, text.c_str()) != nullptr) return true;
        }
        return false;
    }
    std::string Rest() {
        std::string text;
        char buffer[512];
        while (out_ != nullptr && std::fgets(buffer, sizeof buffer, out_) != nullptr) text += buffer;
        return text;
    }
    const std::string& FirstLine() const { return first_; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::FILE* out_ = nullptr;
    std::string first_;
};

TEST(ServeProgramTest, ServesTheSimulatorUntilSigtermOrCtrlC) {
    for (int signal : {SIGTERM, SIGINT}) {
        ServeProcess serve({"serve", "--listen", "127.0.0.1:0"});
        int port = serve.Port();
        ASSERT_GT(port, 0) << serve.FirstLine();
        EXPECT_NE(serve.FirstLine().find("simulated analyser"), std::string::npos);
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);  // a sanitizer build on a loaded machine starts slowly; 60 s is a hang
        httplib::Result status = client.Get("/api/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, 200);
        httplib::Result started = client.Post("/api/start", "{}", "application/json");
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status, 200) << started->body;
        EXPECT_EQ(serve.Stop(signal), 0);
        EXPECT_NE(serve.Rest().find("stopped serving"), std::string::npos);
    }
}

// SIGTERM ends the server at once while a download waits for a read that
// takes minutes (16384 channels at 9600 baud).
TEST(ServeProgramTest, SigtermDoesNotWaitForDownloads) {
    ServeProcess serve({"--baud", "9600", "set", "gain=16384", "then", "serve", "--listen", "127.0.0.1:0"});
    int port = serve.Port();
    ASSERT_GT(port, 0) << serve.FirstLine();
    httplib::Client client("127.0.0.1", port);
    ASSERT_EQ(client.Post("/api/start", "{}", "application/json")->status, 200);
    std::thread download([port] {
        httplib::Client waiting("127.0.0.1", port);
        waiting.set_read_timeout(120, 0);
        waiting.Get("/api/spectrum.csv");
    });
    std::this_thread::sleep_for(1s);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 12s) << "the end waited for the download";
    download.join();
}

TEST(ServeProgramTest, OtherAddressesNeedAToken) {
    for (const char* listen : {"0.0.0.0:0", "127.lan:0", "127.0.0.1.nip.io:0"}) {
        ServeProcess refused({"serve", "--listen", listen});
        EXPECT_EQ(refused.Port(), 0) << listen;
        EXPECT_EQ(refused.Stop(0), 2) << listen;  // a usage error: it never listened
    }

    std::string tokenPath = TempPath("token");
    std::remove(tokenPath.c_str());
    ServeProcess serve({"serve", "--listen", "127.0.0.1:0", "--token", tokenPath});
    int port = serve.Port();
    ASSERT_GT(port, 0);
    struct stat info {};
    ASSERT_EQ(stat(tokenPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // only its owner reads the token
    std::string token = Lines(ReadFile(tokenPath)).at(0);
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(client.Get("/api/status")->status, 401);
    EXPECT_EQ(client.Get("/metrics")->status, 401);
    EXPECT_EQ(client.Get("/api/status", {{"Authorization", "Bearer " + token}})->status, 200);
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
}

// The kernel would split requests between two servers on one port, so the
// second one ends at once naming the address. The port is free again as soon
// as its server ends, though connections to it may linger.
TEST(ServeProgramTest, OneServerPerAddress) {
    ServeProcess first({"serve", "--listen", "127.0.0.1:0"});
    int port = first.Port();
    ASSERT_GT(port, 0) << first.FirstLine();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Get("/api/status"));  // a connection of its own, left to linger

    // Its analyser would take seconds to wake; the address is tried first.
    ServeProcess second({"--sim", "awake=0", "--power-up", "serve", "--listen", address}, true);
    EXPECT_EQ(second.Port(), 0);
    EXPECT_EQ(second.Stop(0), 1);
    std::string said = second.FirstLine() + second.Rest();
    EXPECT_NE(said.find("cannot listen on " + address), std::string::npos) << said;
    EXPECT_NE(said.find("in use"), std::string::npos) << said;
    EXPECT_EQ(said.find("analyser"), std::string::npos) << "it went to the analyser first: " << said;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(client.Get("/api/status")->status, 200);

    EXPECT_EQ(first.Stop(SIGTERM), 0);
    ServeProcess again({"serve", "--listen", address});
    EXPECT_EQ(again.Port(), port) << again.FirstLine();
    EXPECT_EQ(again.Stop(SIGTERM), 0);
}

// The page and the API answer while the analyser is still waking (about
// 4 s), showing it as connecting, and go on once it is there.
TEST(ServeProgramTest, AnswersWhileTheAnalyserConnects) {
    ServeProcess serve({"--sim", "awake=0", "--power-up", "serve", "--listen", "127.0.0.1:0"}, true);
    int port = serve.Port();  // from the line that says where it listens
    ASSERT_GT(port, 0) << serve.FirstLine();
    ASSERT_EQ(serve.FirstLine().find("serving"), std::string::npos) << serve.FirstLine();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Result page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    httplib::Result status = client.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_NE(status->body.find(R"("state":"connecting")"), std::string::npos) << status->body;
    httplib::Result metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find(R"(quor_link_state{state="connecting"} 1)"), std::string::npos);
    httplib::Result started = client.Post("/api/start", "{}", "application/json");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 503) << started->body;
    std::string events;  // the page's own stream, up to its first status
    client.Get("/api/events", [&](const char* data, std::size_t size) {
        events.append(data, size);
        std::size_t at = events.find("event: status\n");
        return at == std::string::npos || events.find("\n\n", at) == std::string::npos;
    });
    EXPECT_NE(events.find(R"("state":"connecting")"), std::string::npos) << events;

    ASSERT_TRUE(serve.WaitForLine("serving simulated analyser"));
    status = client.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find(R"("state":"connected")"), std::string::npos) << status->body;
    started = client.Post("/api/start", "{}", "application/json");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
}

// An analyser that cannot be had ends serve with its error, however soon
// after the server began to listen (a few tries: the end raced its start).
TEST(ServeProgramTest, AnAnalyserThatCannotBeHadEndsServe) {
    for (int i = 0; i < 5; ++i) {
        ServeProcess serve({"--sim", "bogus=1", "serve", "--listen", "127.0.0.1:0"}, true);
        ASSERT_EQ(serve.Stop(0), 1) << "it hung or died";
        EXPECT_NE(serve.Rest().find("ERR_SIM_OPTIONS"), std::string::npos);
    }
}

// A signal while the analyser wakes ends serving once it is connected, and
// a station whose first cycle never began leaves no file.
TEST(ServeProgramTest, SignalWhileConnectingEndsServingWithoutACycle) {
    std::string archive = TempPath("archive");
    std::filesystem::remove_all(archive);
    ServeProcess serve({"--sim", "awake=0", "--power-up", "serve", "--listen", "127.0.0.1:0", "--cycle", "5s",
                        "--archive", archive},
                       true);
    ASSERT_GT(serve.Port(), 0) << serve.FirstLine();
    ASSERT_EQ(serve.Stop(SIGTERM), 0);
    EXPECT_NE(serve.Rest().find("stopped serving"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(archive));
}

// A line per request in the common log format; no query and no header (so
// no token) is written, and what a request sends is escaped, so one
// request gives one line.
TEST(ServeProgramTest, AccessLogHasALinePerRequestWithoutSecrets) {
    std::string log = TempPath("access.log"), tokenPath = TempPath("token");
    std::remove(log.c_str());
    std::remove(tokenPath.c_str());
    ServeProcess serve({"serve", "--listen", "127.0.0.1:0", "--token", tokenPath, "--log", log});
    int port = serve.Port();
    ASSERT_GT(port, 0) << serve.FirstLine();
    std::string token = Lines(ReadFile(tokenPath)).at(0);
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(client.Get("/api/status", {{"Authorization", "Bearer " + token}})->status, 200);
    EXPECT_EQ(client.Get("/api/spectrum?first=0&secret=hunter2", {{"Authorization", "Bearer hunter3"}})->status, 401);
    EXPECT_EQ(client.Get("/api/%22%0a%20x", {{"Authorization", "Bearer " + token}})->status, 404);
    EXPECT_EQ(serve.Stop(SIGTERM), 0);

    std::string text = ReadFile(log);
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    const std::string stamp = R"(^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d \+0000\] )";
    const char* requests[] = {R"("GET /api/status HTTP/1\.1" 200 \d+$)", R"("GET /api/spectrum HTTP/1\.1" 401 \d+$)",
                              R"("GET /api/\\x22\\x0A x HTTP/1\.1" 404 \d+$)"};
    // Lines come in the order the answers finish: a request on a connection
    // of its own may be logged before the one sent before it.
    for (const char* request : requests) {
        const std::regex line(stamp + request);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&line](const std::string& l) { return std::regex_search(l, line); }),
                  1)
            << request << "\n" << text;
    }
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
}

}  // namespace
}  // namespace quor::testing
