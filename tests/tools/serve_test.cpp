// quorctl serve's link owner and HTTP API in-process, against a simulated
// analyser that the test can unplug and silence, reached over loopback by
// an HTTP client as any program would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quorsim.h"
#include "support/config_folder.h"
#include "support/readers.h"
#include "tools/serve/http.h"
#include "tools/serve/link_owner.h"
#include "tools/spectrum/files.h"

namespace quor::testing {
using namespace tools;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace {

constexpr int kPort = 2;
constexpr int kChannels = 1024;  // a whole read in well under a second
// A whole read in two pieces of some two seconds each.
constexpr int kLargeChannels = 8192;

// Polls until ready() or timeout (generous: the machine is shared).
template <typename Ready>
bool WaitFor(Ready ready, std::chrono::seconds timeout = 15s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::uint64_t Sum(const Json& counts) {
    std::uint64_t total = 0;
    for (const Json& count : counts) total += count.get<std::uint64_t>();
    return total;
}

// A connection from the given loopback address that sends exactly the bytes
// it is given, as a hostile client would.
class RawClient {
  public:
    RawClient(int port, const char* from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, from, &address.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval wait{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawClient() { close(fd_); }
    bool Send(const std::string& bytes) {
        return connected_ &&
               send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Whatever has come back within the time; closed once the server has ended the connection.
    std::string Receive(std::chrono::milliseconds within) {
        auto until = std::chrono::steady_clock::now() + within;
        while (!closed_ && std::chrono::steady_clock::now() < until) {
            char chunk[4096];
            ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) answer_.append(chunk, static_cast<std::size_t>(got));
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
            if (got > 0 && answer_.find("\r\n\r\n") != std::string::npos && !keepReading) break;
        }
        return answer_;
    }
    // The status of the answer, 0 when none came.
    int Status(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::string answer = Receive(within);
        return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
    }
    bool closed() const { return closed_; }
    bool keepReading = false;

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string answer_;
};

// A simulated analyser with kChannels channels, the owner of its link and
// the server on a free loopback port.
class ServeFixture : public ::testing::Test {
  protected:
    void Serve(ServeOptions options = {}, const char* simOptions = "rate=50000", int channels = kChannels) {
        ASSERT_EQ(QuorSimAttach(kPort, simOptions), 0);
        ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
        ASSERT_EQ(QuorSetGain(channels), 0);
        Listen(std::move(options), channels);
    }

    // The owner of the link and the server, on the analyser connected.
    void Listen(ServeOptions options = {}, int channels = kChannels) {
        token_ = options.token;
        link_ = std::make_unique<LinkOwner>(LinkTarget{kPort, 115200, 0, false, "test analyser"});
        options.port = 0;
        http_ = std::make_unique<ServeHttp>(*link_, options);
        std::string error;
        port_ = http_->Bind(&error);
        ASSERT_GT(port_, 0) << error;
        link_->Start(true);
        thread_ = std::thread([this] { http_->Run(); });
        ASSERT_TRUE(WaitFor([&] { return Get("/api/status").value("channels", Json()) == channels; }));
    }

    void TearDown() override {
        if (http_) http_->Stop();
        if (thread_.joinable()) thread_.join();
        if (link_) link_->Stop(false);
        QuorTerminateCom();
        QuorSimDetach(kPort);
    }

    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        if (!token_.empty()) client.set_bearer_token_auth(token_);
        return client;
    }

    // The JSON body of a GET; null when the request failed.
    Json Get(const std::string& path, int expected = 200) {
        httplib::Result result = Client().Get(path.c_str());
        if (!result) return Json();
        EXPECT_EQ(result->status, expected) << path << ": " << result->body;
        return Json::parse(result->body, nullptr, false);
    }

    httplib::Result Post(const std::string& path, const std::string& body = "{}",
                         const httplib::Headers& headers = {}) {
        return Client().Post(path.c_str(), headers, body, "application/json");
    }

    std::uint64_t Total() { return Sum(Get("/api/spectrum")["counts"]); }
    // The counts shown and the share by which they may be off.
    std::pair<std::uint64_t, double> TotalShown() {
        Json spectrum = Get("/api/spectrum");
        return {Sum(spectrum["counts"]), spectrum["counts_uncertainty_percent"].get<double>() / 100};
    }

    ConfigFolderForTest config_;
    std::unique_ptr<LinkOwner> link_;
    std::unique_ptr<ServeHttp> http_;
    std::thread thread_;
    int port_ = 0;
    std::string token_;
};

TEST_F(ServeFixture, StartCountsStopClearAndDownloadsThatTheReadersTake) {
    Serve();
    Json status = Get("/api/status");
    EXPECT_EQ(status["link"]["state"], "connected");
    EXPECT_EQ(status["analyser"]["serial_number"], 4711);
    EXPECT_EQ(status["acquiring"], false);

    httplib::Result started = Post("/api/start", R"({"clear": true, "preset_s": 600})");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(Json::parse(started->body)["preset_s"], 600);
    ASSERT_TRUE(WaitFor([&] { return Total() > 0; }));
    std::uint64_t early = Total();
    // The counts grow and the live time runs; a pass takes a while on a
    // loaded machine (the waits bound a hang).
    std::uint64_t later = early;
    double uncertainty = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            std::tie(later, uncertainty) = TotalShown();
            return later > early;
        },
        60s));
    EXPECT_TRUE(WaitFor([&] { return (status = Get("/api/status")).value("live_s", 0.0) > 2.0; }, 60s));
    EXPECT_EQ(status["acquiring"], true);
    EXPECT_GT(status["progress"].get<double>(), 0.0);

    ASSERT_EQ(Post("/api/stop")->status, 200);
    EXPECT_EQ(Get("/api/status")["acquiring"], false);

    // The downloads hold the whole spectrum as one read after the stop.
    httplib::Client client = Client();
    std::vector<SpectrumDocument> files;
    std::vector<std::string> names;
    const std::pair<const char*, bool (*)(std::istream&, SpectrumDocument*, std::string*)> readers[] = {
        {"/api/spectrum.spe", ReadSpe}, {"/api/spectrum.n42", ReadN42}, {"/api/spectrum.csv", ReadCsv}};
    for (const auto& [path, read] : readers) {
        httplib::Result result = client.Get(path);
        ASSERT_TRUE(result) << path;
        ASSERT_EQ(result->status, 200) << path << ": " << result->body;
        std::istringstream in(result->body);
        SpectrumDocument spectrum;
        std::string error;
        ASSERT_TRUE(read(in, &spectrum, &error)) << path << ": " << error;
        names.push_back(result->get_header_value("Content-Disposition"));
        EXPECT_EQ(spectrum.counts.size(), static_cast<std::size_t>(kChannels)) << path;
        files.push_back(spectrum);
    }
    // Read later, within what the estimate said it may be off.
    std::uint64_t stopped = TotalCounts(files[0]);
    EXPECT_GE(static_cast<double>(stopped) * (1 + uncertainty) + 1, static_cast<double>(later)) << uncertainty;
    EXPECT_EQ(files[1].counts, files[0].counts);
    EXPECT_EQ(files[2].counts, files[0].counts);
    EXPECT_EQ(files[0].serialNumber, 4711);
    ASSERT_TRUE(files[1].startMs.has_value());  // this server started the acquisition
    // Named by the acquisition's start, not by the download.
    std::string stamp =
        FormatTime(static_cast<std::time_t>(*files[1].startMs / 1000), "%Y%m%dT%H%M%S", false);
    EXPECT_EQ(names, std::vector<std::string>({"attachment; filename=\"quor-4711-" + stamp + ".spe\"",
                                               "attachment; filename=\"quor-4711-" + stamp + ".n42\"",
                                               "attachment; filename=\"quor-4711-" + stamp + ".csv\""}));
    EXPECT_EQ(Sum(Get("/api/spectrum")["counts"]), stopped);

    ASSERT_EQ(Post("/api/clear")->status, 200);
    EXPECT_EQ(Total(), 0u);
    Json window = Get("/api/spectrum?first=1000&count=100");
    EXPECT_EQ(window["first"], 1000);
    EXPECT_EQ(window["counts"].size(), 24u);  // clipped to the spectrum
}

TEST_F(ServeFixture, DownloadsAskedTogetherShareOneRead) {
    Serve();
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    std::uint64_t passesBefore = Get("/api/status")["spectrum"]["passes"];
    std::vector<std::string> bodies(6);
    std::vector<std::thread> clients;
    for (std::string& body : bodies) {
        clients.emplace_back([&] {
            httplib::Result result = Client().Get("/api/spectrum.csv");
            if (result && result->status == 200) body = result->body;
        });
    }
    for (std::thread& client : clients) client.join();
    std::uint64_t passesAfter = Get("/api/status")["spectrum"]["passes"];
    for (const std::string& body : bodies) {
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body, bodies[0]);  // one read while the counts kept rising
    }
    EXPECT_LE(passesAfter - passesBefore, 2u);
}

// Every field of the metrics is checked by Prometheus' own checker.
TEST_F(ServeFixture, MetricsPassPromtool) {
    Serve();
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    ASSERT_TRUE(WaitFor([&] { return Get("/api/status")["count_rate_cps"].is_number(); }, 60s));
    httplib::Result result = Client().Get("/metrics");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string& text = result->body;
    for (const char* line :
         {"quor_up 1", "quor_acquiring 1", "quor_battery_ratio 0.", "quor_live_time_seconds ",
          "quor_real_time_seconds ", "quor_dead_time_ratio ", "quor_count_rate_per_second ",
          "quor_last_exchange_timestamp_seconds ", "quor_link_seconds_total{activity=\"spectrum\"} ",
          "quor_reconnects_total 0", "quor_link_state{state=\"stopped\"} 0",
          "quor_info{serial=\"", ",device_type=\"2\",version=\"" QUOR_VERSION "\"} 1"}) {
        std::string_view look(line);
        EXPECT_NE(text.find(look.front() == ',' ? std::string(look) : "\n" + std::string(look)), std::string::npos)
            << line << "\n" << text;
    }
    std::string path = TempPath("metrics.txt");
    { std::ofstream(path) << text; }
    std::string command = "promtool check metrics < " + path + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "promtool (bash .ci/install-deps installs prometheus): " << output << "\n"
                         << text;
}

// Status events at least twice a second, spectrum pieces as they are read,
// each with the live times of its first and last channel.
TEST_F(ServeFixture, EventsArriveAtThePromisedRate) {
    Serve();
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    std::uint64_t passesBefore = Get("/api/status")["spectrum"]["passes"];
    httplib::Client client = Client();
    std::string stream;
    auto until = std::chrono::steady_clock::now() + 3s;
    httplib::Result result = client.Get("/api/events", [&](const char* data, std::size_t size) {
        stream.append(data, size);
        return std::chrono::steady_clock::now() < until;
    });
    std::uint64_t passesAfter = Get("/api/status")["spectrum"]["passes"];
    int statusEvents = 0, spectrumEvents = 0;
    std::size_t piecesChannels = 0;
    bool inSpectrum = false;
    for (const std::string& line : Lines(stream)) {
        statusEvents += line == "event: status";
        spectrumEvents += line == "event: spectrum";
        if (inSpectrum && line.rfind("data: ", 0) == 0) {
            Json piece = Json::parse(line.substr(6), nullptr, false);
            if (piece.is_discarded()) continue;  // the stream ended within it
            ASSERT_EQ(piece["live_s"].size(), 2u);
            EXPECT_LE(piece["live_s"][0].get<double>(), piece["live_s"][1].get<double>());
            if (spectrumEvents > 1) piecesChannels += piece["counts"].size();
        }
        inSpectrum = line == "event: spectrum";
    }
    EXPECT_GE(statusEvents, 5) << "3 s of events";
    // After the whole spectrum, every channel of every pass completed
    // meanwhile (the first may have begun before the stream).
    EXPECT_GE(spectrumEvents, 2);
    EXPECT_GE(piecesChannels, (passesAfter - std::min(passesAfter, passesBefore + 1)) * kChannels)
        << passesAfter - passesBefore << " passes";
    // The first spectrum event is the whole spectrum.
    std::size_t first = stream.find("event: spectrum\ndata: ");
    ASSERT_NE(first, std::string::npos);
    std::size_t begin = first + 22;
    Json piece = Json::parse(stream.substr(begin, stream.find('\n', begin) - begin));
    EXPECT_EQ(piece["channels"], kChannels);
    EXPECT_EQ(piece["counts"].size(), static_cast<std::size_t>(kChannels));
}

struct BadRequest {
    const char* method;
    std::string path;
    std::string body;
    int status;
    httplib::Headers headers;
};

TEST_F(ServeFixture, BadAndOversizedRequestsGetJsonErrors) {
    Serve();
    const BadRequest cases[] = {
        {"GET", "/api/spectrum?first=-1", "", 400, {}},
        {"GET", "/api/spectrum?first=abc", "", 400, {}},
        {"GET", "/api/spectrum?first=1024", "", 400, {}},
        {"GET", "/api/spectrum?count=0", "", 400, {}},
        {"GET", "/api/spectrum?count=99999999999", "", 400, {}},
        {"GET", "/api/roi?ranges=200-100x", "", 400, {}},
        {"GET", "/api/roi", "", 400, {}},
        {"POST", "/api/start", "not json", 400, {}},
        {"POST", "/api/start", "[1, 2]", 400, {}},
        {"POST", "/api/start", R"({"clear": 3})", 400, {}},
        {"POST", "/api/start", R"({"preset_s": -1})", 400, {}},
        {"POST", "/api/start", R"({"preset_s": 16777216})", 400, {}},
        {"POST", "/api/start", R"({"path": "/etc/passwd"})", 400, {}},
        {"POST", "/api/stop", std::string(5000, ' '), 413, {}},
        {"GET", "/api/start", "", 405, {}},
        {"GET", "/api/nothing", "", 404, {}},
        {"GET", "/../../etc/passwd", "", 404, {}},
        {"POST", "/api/stop", "{}", 403, {{"Origin", "http://elsewhere.example"}}},
        {"POST", "/api/stop", "{}", 403, {{"Sec-Fetch-Site", "cross-site"}}},
        {"GET", "/api/status", "", 403, {{"Host", "elsewhere.example"}}},
    };
    httplib::Client client = Client();
    for (const BadRequest& c : cases) {
        httplib::Result result = std::string(c.method) == "GET"
                                     ? client.Get(c.path.c_str(), c.headers)
                                     : client.Post(c.path.c_str(), c.headers, c.body, "application/json");
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.method << " " << c.path << " " << c.body;
        Json body = Json::parse(result->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.path << ": " << result->body;
    }
    httplib::Result plain = client.Post("/api/start", "{}", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 415);
    EXPECT_EQ(Get("/api/status")["acquiring"], false);  // none of them started anything
}

// Without a token only this machine's own names, with the port listened on,
// reach the server: any other name may be one a page elsewhere points here.
TEST_F(ServeFixture, OnlyThisMachinesNamesAtItsPortPassTheHostCheck) {
    Serve();
    const std::string p = std::to_string(port_);
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LocalHost:" + p, 200},
        {"[::1]:" + p, 200},
        {"127.1.2.3:" + p, 200},
        {"127.evil.example:" + p, 403},
        {"127.0.0.1.nip.io:" + p, 403},
        {"127.:" + p, 403},
        {"127.0.0.1 evil.com:" + p, 403},
        {"127.0.0.1:" + p + "@evil.com", 403},
        {"[::1", 403},
        {"[::1]", 403},
        {"[::1]x:" + p, 403},
        {"::1:" + p, 403},
        {"127.0.0.1", 403},
        {"127.0.0.1:1", 403},
        {"127.0.0.1:0" + p, 403},
        {"127.0.0.01:" + p, 403},
        {"0x7f.0.0.1:" + p, 403},
        {"127.1:" + p, 403},
        {"127.0.0.256:" + p, 403},
        {"127.0.0.1.:" + p, 403},
        {"localhost.:" + p, 403},
        {"[::ffff:127.0.0.1]:" + p, 403},
        {"", 403},
    };
    for (const auto& [host, status] : cases) {
        RawClient client(port_);
        ASSERT_TRUE(
            client.Send("GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(client.Status(), status) << "Host: " << host;
    }
    RawClient twice(port_);
    ASSERT_TRUE(
        twice.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n\r\n"));
    EXPECT_EQ(twice.Status(), 403);
    // A state change names its page's origin, which must be the same host.
    httplib::Result post = Post("/api/clear", "{}", {{"Origin", "http://127.evil.example:" + p}});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
}

// Heads that two readers could take two ways are refused before routing,
// so that nothing behind a proxy reads a second request out of a body.
TEST_F(ServeFixture, AmbiguousRequestHeadsAreRefusedBeforeRouting) {
    Serve();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string post = "POST /api/start HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
    const std::pair<std::string, int> cases[] = {
        {post + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}", 400},
        {post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: xchunked\r\n\r\n{}", 501},
        {post + "Content-Length : 2\r\n\r\n{}", 400},
        {post + "X-Without-Colon\r\nContent-Length: 2\r\n\r\n{}", 400},
        {post + "X-Folded: a\r\n b\r\nContent-Length: 2\r\n\r\n{}", 400},
        {post + "Content-Length: +2\r\n\r\n{}", 400},
        {"GET /api/status HTTP/1.1\r\n" + host + std::string(70000, 'a') + ": b\r\n\r\n", 431},
    };
    for (const auto& [request, status] : cases) {
        RawClient client(port_);
        ASSERT_TRUE(client.Send(request));
        EXPECT_EQ(client.Status(), status) << request.substr(0, 200);
    }
    EXPECT_EQ(Get("/api/status")["acquiring"], false);  // none of them started anything
    // The same length twice is one length.
    RawClient same(port_);
    ASSERT_TRUE(
        same.Send("POST /api/clear HTTP/1.1\r\n" + host +
                  "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(same.Status(), 200);
    // Neither length nor coding is no body (curl -X POST): answered, not
    // refused after waiting for a body (the wait bounds a hang, generously:
    // the stop queues behind the link's read on a loaded machine).
    RawClient bare(port_);
    ASSERT_TRUE(bare.Send("POST /api/stop HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_EQ(bare.Status(std::chrono::seconds(20)), 200);
}

// Only JSON by its exact media type changes anything, even with no body: a
// form of another site can send text/plain, but never application/json.
TEST_F(ServeFixture, ActionsTakeExactlyJson) {
    Serve();
    const std::pair<std::string, int> cases[] = {
        {"text/plain", 415},
        {"application/x-www-form-urlencoded", 415},
        {"multipart/form-data; boundary=x", 400},  // cpp-httplib reads it as a broken form
        {"application/jsonx", 415},
        {"application/json-patch+json", 415},
        {"application/json; charset=utf-8", 200},
        {"Application/JSON", 200},
    };
    for (const auto& [type, status] : cases) {
        for (const std::string body : {"", "{}"}) {
            httplib::Result result = Client().Post("/api/clear", body, type.c_str());
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, status) << type << " with body '" << body << "'";
        }
    }
}

// Connections that send their head a line at a time hold a thread each only
// for the bound on a whole head, and one address holds only so many: others
// are served all the while.
TEST_F(ServeFixture, SlowHeadsNeitherLastNorCrowdOutOthers) {
    ServeOptions options;
    options.maxEventClients = 2;  // 34 threads in all
    options.connections.headTime = 1s;
    options.connections.perClient = 8;
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 60; ++i) {
        slow.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
        slow.back()->Send("GET /api/status HTTP/1.1\r\n");
    }
    auto start = std::chrono::steady_clock::now();
    int served = 0;
    while (std::chrono::steady_clock::now() - start < 4s) {
        for (auto& client : slow) client->Send("X-Slow: 1\r\n");
        auto asked = std::chrono::steady_clock::now();
        httplib::Client quick("127.0.0.1", port_);
        quick.set_read_timeout(10, 0);
        httplib::Result result = quick.Get("/api/status");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // at once, bounded generously
        ++served;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(served, 5);
    // Every slow one has been answered (408 after the bound, 503 beyond the
    // address's share, told when to come back) and closed.
    int timedOut = 0;
    for (auto& client : slow) {
        client->keepReading = true;
        int status = client->Status(5s);
        EXPECT_TRUE(client->closed());
        EXPECT_TRUE(status == 408 || status == 503) << status;
        if (status == 503) {
            EXPECT_NE(client->Receive(0ms).find("\r\nRetry-After: 1\r\n"), std::string::npos);
        }
        timedOut += status == 408;
    }
    EXPECT_GT(timedOut, 0);
}

TEST_F(ServeFixture, RequestsBeyondTheRateAreRefused) {
    ServeOptions options;
    options.requestsPerSecond = 5;
    Serve(options);
    httplib::Client client = Client();
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        httplib::Result result = client.Get("/api/status");
        ASSERT_TRUE(result);
        if (result->status == 429) ++refused;
    }
    EXPECT_GT(refused, 20);
}

TEST_F(ServeFixture, TokenIsRequiredExceptForThePageAndOpenMetrics) {
    ServeOptions options;
    options.token = "0123456789abcdef0123456789abcdef";
    options.metricsOpen = true;
    Serve(options);
    httplib::Client client("127.0.0.1", port_);  // without the fixture's token
    const std::pair<httplib::Headers, int> cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer wrong"}}, 401},
        {{{"Authorization", "Bearer 0123456789abcdef0123456789abcdeX"}}, 401},
        {{{"Authorization", "Basic 0123456789abcdef0123456789abcdef"}}, 401},
        {{{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}}, 200},
    };
    for (const auto& [headers, status] : cases) {
        for (const char* path : {"/api/status", "/api/spectrum", "/api/events?x"}) {
            if (status == 200 && std::string(path) == "/api/events?x") continue;  // a stream that stays open
            httplib::Result result = client.Get(path, headers);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, status) << path;
        }
        httplib::Result post = client.Post("/api/clear", headers, "{}", "application/json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, status);
    }
    EXPECT_EQ(client.Get("/metrics")->status, 200);
    EXPECT_EQ(client.Get("/")->status, 200);  // the page asks for the token itself
    // With a token the server answers to any host name.
    EXPECT_EQ(client
                  .Get("/api/status", {{"Host", "analyser.lab"},
                                       {"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}})
                  ->status,
              200);
}

TEST_F(ServeFixture, PageAndItsScriptAreServed) {
    Serve();
    httplib::Result page = Client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<canvas id=\"spectrum\""), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    httplib::Result script = Client().Get("/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
}

// Unplugged, then silent: shown as such (before the library's timeouts
// end the exchange) while the server answers, and connected again once the
// analyser answers.
TEST_F(ServeFixture, UnpluggedOrSilentAnalyserIsShownAndReconnected) {
    Serve();
    auto state = [&] { return Get("/api/status")["link"]["state"].get<std::string>(); };
    for (const char* fault : {"", "silent=1"}) {
        // Between spectrum reads: a read that the analyser leaves unanswered
        // takes the library over a minute to give up.
        ASSERT_TRUE(WaitFor([&] { return Get("/api/status")["spectrum"]["complete"] == true; }));
        if (*fault == '\0') {
            QuorSimDetach(kPort);
        } else {
            QuorSimAttach(kPort, fault);
        }
        ASSERT_TRUE(WaitFor([&] { return state() != "connected"; }, 60s)) << fault;
        Json status = Get("/api/status");
        EXPECT_TRUE(status["link"]["error"].is_string()) << status.dump();
        EXPECT_EQ(Client().Get("/metrics")->body.find("quor_up 0") != std::string::npos, true);
        httplib::Result refused = Post("/api/start");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        std::uint64_t reconnects = status["link"]["reconnects"];
        QuorSimAttach(kPort, "rate=50000");
        ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, 60s)) << fault;
        ASSERT_EQ(QuorSetGain(kChannels), 0);  // the new analyser starts with all its channels
        EXPECT_GT(Get("/api/status")["link"]["reconnects"].get<std::uint64_t>(), reconnects);
    }
    EXPECT_NE(
        Client().Get("/metrics")->body.find("quor_link_errors_total{code=\"-27\",name=\"ERR_READ_TIMEOUT\"}"),
        std::string::npos);
}

TEST_F(ServeFixture, StopOnExitStopsOnlyWhenAsked) {
    for (bool stop : {false, true}) {
        Serve();
        ASSERT_EQ(Post("/api/start")->status, 200);
        http_->Stop();
        thread_.join();
        link_->Stop(stop);
        ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
        unsigned char flags = 0;
        ASSERT_EQ(QuorGetFlags(&flags), 0);
        EXPECT_EQ((flags & QUOR_CONTROL_ACQUIRE) != 0, !stop);
        QuorDisconnect();
        link_.reset();
        http_.reset();
    }
}

// An acquisition found running (a station restarted while its analyser
// counted on) keeps the start its real timer gives once it is stopped.
TEST_F(ServeFixture, AnAcquisitionFoundRunningKeepsItsStartThroughTheStop) {
    Serve();
    const std::int64_t before = NowMs();
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    http_->Stop();
    thread_.join();
    link_->Stop(false);  // the analyser counts on
    http_.reset();
    link_.reset();
    std::this_thread::sleep_for(1500ms);
    const std::int64_t reconnected = NowMs();
    ASSERT_EQ(QuorConnect(kPort, 115200, 0), 0);
    Listen();
    ASSERT_EQ(Post("/api/stop")->status, 200);
    httplib::Result n42 = Client().Get("/api/spectrum.n42");
    ASSERT_TRUE(n42);
    ASSERT_EQ(n42->status, 200) << n42->body;
    std::istringstream in(n42->body);
    SpectrumDocument spectrum;
    std::string error;
    ASSERT_TRUE(ReadN42(in, &spectrum, &error)) << error;
    ASSERT_TRUE(spectrum.startMs.has_value()) << n42->body.substr(0, 1500);
    // The computer's clock less the real timer, read within a status poll,
    // which a loaded machine can hold up: later than the start by that
    // poll's latency, but before the reconnection, whose start it is not.
    EXPECT_GE(*spectrum.startMs, before - 250);
    EXPECT_LT(*spectrum.startMs, reconnected);
    EXPECT_GE(spectrum.realMs, 500);
    EXPECT_NE(n42->body.find("real time of the acquisition while it ran"), std::string::npos);
}

// Twenty clients for 30 s while acquiring: every request answered, and the
// link keeps reading and polling throughout instead of waiting on them.
TEST_F(ServeFixture, TwentyClientsForThirtySeconds) {
    ServeOptions options;
    options.requestsPerSecond = 1000;
    Serve(options);
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    Json before = Get("/api/status");
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, failed{0};
    std::atomic<long long> slowestMs{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client = Client();
            const char* paths[] = {"/api/status", "/api/spectrum?first=0&count=512", "/metrics",
                                   "/api/roi?ranges=100-200"};
            for (int n = 0; !done.load(); ++n) {
                auto start = std::chrono::steady_clock::now();
                httplib::Result result = client.Get(paths[(i + n) % 4]);
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                if (ms > slowestMs.load()) slowestMs.store(ms);
                (result && result->status == 200 ? answered : failed)++;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // A viewer that reads its event stream slowly and one that goes away.
    clients.emplace_back([&] {
        Client().Get("/api/events", [&](const char*, std::size_t) {
            std::this_thread::sleep_for(200ms);
            return !done.load();
        });
    });
    clients.emplace_back(
        [&] { Client().Get("/api/events", [](const char*, std::size_t) { return false; }); });
    std::this_thread::sleep_for(30s);
    done.store(true);
    for (std::thread& client : clients) client.join();
    Json after = Get("/api/status");
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(answered.load(), 20 * 30);
    EXPECT_LT(slowestMs.load(), 5000);
    double busy = 0,
           idle = after["link_time_s"]["idle"].get<double>() - before["link_time_s"]["idle"].get<double>();
    for (const char* part : {"spectrum", "status", "commands"}) {
        busy += after["link_time_s"][part].get<double>() - before["link_time_s"][part].get<double>();
    }
    EXPECT_LT(idle, 0.2 * (busy + idle)) << "the link waited while an acquisition was to be read";
    // Whole reads completed meanwhile (about 0.6 s each on an idle machine,
    // many times that on a loaded one).
    EXPECT_GE(after["spectrum"]["passes"].get<int>() - before["spectrum"]["passes"].get<int>(), 1);
    EXPECT_EQ(after["link"]["state"], "connected");
    EXPECT_EQ(after["link"]["error"], nullptr);
}

// A steady source of 20,000 counts per live second: the rate, the total and
// every part of the spectrum shown while acquiring are those of one live
// time, from the first second on; after the stop nothing moves until the
// exact counts come, all at once.
TEST_F(ServeFixture, SteadySourceFiguresAreOfOneLiveTime) {
    constexpr double kRate = 20000;  // the simulator's, per live second
    constexpr int kBlocks = 16;
    Serve({}, "rate=20000", kLargeChannels);
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    // From the second pass after the start on: the first holds channels
    // read within a second of it, where a CPU held off the read for a while
    // makes their live time uncertain by a large share.
    std::uint64_t fromPass = Get("/api/status")["spectrum"]["passes"].get<std::uint64_t>() + 2;
    struct Sample {
        double liveS;
        double uncertainty;  // as the server gave it
        std::vector<double> blocks;
    };
    std::vector<Sample> samples;
    auto blocks = [](const Json& counts) {
        std::vector<double> sums(kBlocks, 0);
        for (std::size_t i = 0; i < counts.size(); ++i)
            sums[i * kBlocks / counts.size()] += counts[i].get<double>();
        return sums;
    };
    // Some samples from the first whole pass on (several seconds on a
    // loaded machine).
    auto until = std::chrono::steady_clock::now() + 120s;
    while (samples.size() < 6 && std::chrono::steady_clock::now() < until) {
        Json status = Get("/api/status");
        Json spectrum = Get("/api/spectrum");
        double live = status["live_s"].get<double>();
        if (status["spectrum"]["passes"].get<std::uint64_t>() >= fromPass) {
            // Within five standard deviations of the counting statistics,
            // 5 % for when within its piece a channel was read, and the
            // uncertainty the server gives for reads a loaded machine held off.
            double uncertainty = status["counts_uncertainty_percent"].get<double>() / 100;
            double sigma = std::sqrt(kRate * live) / live;
            if (status["count_rate_cps"].is_number()) {
                EXPECT_NEAR(status["count_rate_cps"].get<double>(), kRate, 5 * sigma + (0.05 + uncertainty) * kRate)
                    << "at live " << live << " s";
            } else {
                EXPECT_GT(uncertainty, 0.1) << "no rate at live " << live << " s";
            }
            double total = static_cast<double>(status["total_counts"].get<std::uint64_t>());
            EXPECT_NEAR(total, kRate * live, 5 * std::sqrt(kRate * live) + (0.05 + uncertainty) * kRate * live)
                << "at live " << live << " s";
            EXPECT_FALSE(status["counts_exact"].get<bool>());
            if (spectrum["live_s"] == live) samples.push_back({live, uncertainty, blocks(spectrum["counts"])});
        }
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_GE(samples.size(), 6u);

    // Stopped: the figures stay as they were until the exact read comes.
    Json stopped = Json::parse(Post("/api/stop")->body);
    std::uint64_t estimate = stopped["total_counts"];
    std::uint64_t exact = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            Json status = Get("/api/status");
            if (!status["counts_exact"].get<bool>()) {
                EXPECT_EQ(status["total_counts"].get<std::uint64_t>(), estimate) << "before the exact read";
                return false;
            }
            exact = status["total_counts"];
            return true;
        },
        60s));
    // The exact counts are those of the download, and as the analyser holds them.
    httplib::Result csv = Client().Get("/api/spectrum.csv");
    ASSERT_TRUE(csv && csv->status == 200);
    std::istringstream in(csv->body);
    SpectrumDocument file;
    std::string error;
    ASSERT_TRUE(ReadCsv(in, &file, &error)) << error;
    EXPECT_EQ(TotalCounts(file), exact);
    double liveEnd = file.liveMs / 1000.0;
    EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(exact), 0.05 * exact);

    // No step: every sixteenth of every spectrum shown is the final one's
    // at its live time, within its counting statistics.
    std::vector<double> final(kBlocks, 0);
    for (std::size_t i = 0; i < file.counts.size(); ++i)
        final[i * kBlocks / file.counts.size()] += file.counts[i];
    for (const Sample& sample : samples) {
        for (int b = 0; b < kBlocks; ++b) {
            double expected = final[b] * sample.liveS / liveEnd;
            EXPECT_NEAR(sample.blocks[b], expected, 5 * std::sqrt(expected) + (0.05 + sample.uncertainty) * expected)
                << "sixteenth " << b << " at live " << sample.liveS << " s";
        }
    }
}

// With a whole read shorter than a second, the rate shown from the first
// live second on is that of the source: within three standard deviations
// of the counts of that live time, 5 % for where within its read a channel
// was read, and the uncertainty the server gives for reads a loaded machine
// held off. Where that is over 10 % the server gives no rate, and says so.
TEST_F(ServeFixture, SteadySourceRateHoldsFromTheFirstSecond) {
    constexpr double kRate = 20000;
    Serve({}, "rate=20000");
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    // The pass under way at the start holds channels read before it; the
    // next one is read since, and from its end on there is a rate (about
    // 1.3 s into an idle machine's acquisition).
    auto ratedPass = Get("/api/status")["spectrum"]["passes"].get<std::uint64_t>() + 2;
    int checked = 0, uncertain = 0;
    auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << checked << " rates checked";
        Json status = Get("/api/status");
        double live = status["live_s"].get<double>();
        if (live >= 5 && checked + uncertain >= 10 && checked > 0) break;
        double uncertainty = status["counts_uncertainty_percent"].get<double>() / 100;
        bool rated = status["count_rate_cps"].is_number();
        if (rated && live >= 1) {
            ++checked;
            double rate = status["count_rate_cps"].get<double>();
            double sigma = std::sqrt(kRate * live) / live;
            EXPECT_NEAR(rate, kRate, 3 * sigma + (0.05 + uncertainty) * kRate)
                << "at live " << live << " s, uncertain by " << uncertainty;
        } else if (!rated && uncertainty > 0.1 && status["spectrum"]["complete"] == true) {
            ++uncertain;
        } else if (!rated && status["spectrum"]["passes"].get<std::uint64_t>() >= ratedPass) {
            ADD_FAILURE() << "no rate at live " << live << " s after a whole read, uncertain by " << uncertainty;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// A download while the analyser is silent answers within seconds, with the
// reason, not after the library's minute of attempts.
TEST_F(ServeFixture, DownloadsAnswerAtOnceWhileTheAnalyserIsSilent) {
    Serve();
    ASSERT_TRUE(WaitFor([&] { return Get("/api/status")["spectrum"]["complete"] == true; }));
    // Acquiring, so that a download needs a new read.
    ASSERT_EQ(Post("/api/start")->status, 200);
    QuorSimAttach(kPort, "silent=1");
    auto began = std::chrono::steady_clock::now();
    httplib::Result result = Client().Get("/api/spectrum.spe");
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 503);
    EXPECT_NE(Json::parse(result->body)["error"].get<std::string>().find("analyser"), std::string::npos)
        << result->body;
    EXPECT_LT(took, 15s);
    // Known to be away now: the next one answers at once.
    began = std::chrono::steady_clock::now();
    result = Client().Get("/api/spectrum.csv");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// A flood of downloads from one client leaves the status answering, and
// the downloads beyond a few are told to come back.
TEST_F(ServeFixture, DownloadFloodLeavesTheStatusAnswering) {
    ServeOptions options;
    options.requestsPerSecond = 1000;
    Serve(options, "rate=50000", kLargeChannels);
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    std::atomic<int> read{0}, refused{0};
    std::mutex otherMutex;
    std::string other;  // what the downloads neither read nor told to come back got
    std::vector<std::thread> clients;
    for (int i = 0; i < 96; ++i) {
        clients.emplace_back([&] {
            httplib::Result result = Client().Get("/api/spectrum.csv");
            if (result && result->status == 200) {
                ++read;
            } else if (result && result->status == 503 && result->has_header("Retry-After")) {
                ++refused;
            } else {
                std::lock_guard lock(otherMutex);
                other += result ? std::to_string(result->status) + " " + result->body
                                : "no answer: " + httplib::to_string(result.error()) + "\n";
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
        auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(Get("/api/status").is_object());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the status waited behind the downloads";
    }
    for (std::thread& client : clients) client.join();
    EXPECT_GE(read.load(), 1);
    EXPECT_GE(refused.load(), 1);
    EXPECT_EQ(read.load() + refused.load(), 96) << other;
}

// Stop pressed over and over while nothing acquires changes nothing the
// link has read: its passes complete and a download is answered.
TEST_F(ServeFixture, RepeatedStopsDoNotStarveTheSpectrum) {
    Serve();
    ASSERT_TRUE(WaitFor([&] { return Get("/api/status")["spectrum"]["complete"] == true; }));
    ASSERT_EQ(Post("/api/start")->status, 200);
    ASSERT_EQ(Post("/api/stop")->status, 200);  // the exact read after the stop is due
    std::atomic<bool> done{false};
    std::thread presser([&] {
        while (!done.load()) {
            Post("/api/stop");
            std::this_thread::sleep_for(100ms);
        }
    });
    auto began = std::chrono::steady_clock::now();
    httplib::Result result = Client().Get("/api/spectrum.csv");
    auto took = std::chrono::steady_clock::now() - began;
    done.store(true);
    presser.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_LT(took, 20s);
}

// After a stop, the download that waited for the read after it and those
// that follow share that one read.
TEST_F(ServeFixture, DownloadsAfterAStopShareTheReadAfterIt) {
    Serve();
    ASSERT_EQ(Post("/api/start", R"({"clear": true})")->status, 200);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(Post("/api/stop")->status, 200);
    httplib::Result first = Client().Get("/api/spectrum.csv");
    ASSERT_TRUE(first && first->status == 200);
    std::uint64_t passes = Get("/api/status")["spectrum"]["passes"];
    for (int i = 0; i < 5; ++i) {
        httplib::Result again = Client().Get("/api/spectrum.csv");
        ASSERT_TRUE(again && again->status == 200);
        EXPECT_EQ(again->body.substr(again->body.find('\n')), first->body.substr(first->body.find('\n')));
    }
    EXPECT_EQ(Get("/api/status")["spectrum"]["passes"].get<std::uint64_t>(), passes)
        << "each download waited for a read of its own";
}

// Keep-alive answers go out at once, not after the client's delayed
// acknowledgement (some 40 ms each).
TEST_F(ServeFixture, KeepAliveAnswersAreNotDelayed) {
    Serve();
    httplib::Client client = Client();
    client.set_keep_alive(true);
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) {
        auto began = std::chrono::steady_clock::now();
        httplib::Result result = client.Get("/api/status");
        ASSERT_TRUE(result && result->status == 200);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 20) << "median of " << ms.size() << " answers on one connection";
}

TEST(ServeOptionsTest, ListenAddressesAndLoopback) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"localhost:0", true, "localhost", 0, true},
        {"[::1]:9000", true, "::1", 9000, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.0.2.7:80", true, "192.0.2.7", 80, false},
        {"[::]:8080", true, "::", 8080, false},
        {"::1:8080", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {":8080", false, "", 0, false},
        {"127.0.0.1:80x", false, "", 0, false},
        {"LOCALHOST:1", true, "LOCALHOST", 1, true},
        {"127.255.0.9:1", true, "127.255.0.9", 1, true},
        {"127.lan:8080", true, "127.lan", 8080, false},
        {"127.0.0.1.nip.io:80", true, "127.0.0.1.nip.io", 80, false},
        {"127.1:80", true, "127.1", 80, false},
        {"127.0.0.01:80", true, "127.0.0.01", 80, false},
        {"127.0.0.1x:80", true, "127.0.0.1x", 80, false},
        {"128.0.0.1:80", true, "128.0.0.1", 80, false},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = -1;
        ASSERT_EQ(ParseListenAddress(c.text, &host, &port), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(IsLoopbackHost(host), c.loopback) << c.text;
    }
}

// Bind judges the address a name gives, not the name: in a mount namespace
// of the test's own, /etc/hosts points names of the test at 0.0.0.0 and at
// 127.0.0.1 (where no namespace is allowed, only the addresses are tried).
TEST(ServeOptionsTest, BindJudgesTheAddressBound) {
    std::vector<std::pair<std::string, bool>> cases = {{"0.0.0.0", false}, {"localhost", true}};
    std::string hosts = TempPath("hosts");
    { std::ofstream(hosts) << "127.0.0.1 localhost here.quor-test.invalid\n0.0.0.0 all.quor-test.invalid\n"; }
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0) {
        cases.push_back({"all.quor-test.invalid", false});
        cases.push_back({"here.quor-test.invalid", true});
    } else {
        std::printf("no private /etc/hosts here (%s): names not tried\n", std::strerror(errno));
    }
    LinkOwner link(LinkTarget{kPort, 115200, 0, false, "test analyser"});
    for (const auto& [host, allowed] : cases) {
        ServeOptions options;
        options.host = host;
        options.port = 0;
        ServeHttp http(link, options);
        std::string error;
        int port = http.Bind(&error);
        if (allowed) {
            EXPECT_GT(port, 0) << host << ": " << error;
        } else {
            EXPECT_EQ(port, -2) << host;
            EXPECT_NE(error.find("reaches other machines"), std::string::npos) << error;
        }
        options.token = "0123456789abcdef0123456789abcdef";
        ServeHttp withToken(link, options);
        EXPECT_GT(withToken.Bind(&error), 0) << host << ": " << error;
    }
}

TEST(ServeOptionsTest, TokenFileIsMadeOnceAndKept) {
    std::string path = TempPath("token");
    std::remove(path.c_str());
    std::string first, second, error;
    bool created = false;
    ASSERT_TRUE(LoadOrCreateToken(path, &first, &created, &error)) << error;
    EXPECT_TRUE(created);
    EXPECT_EQ(first.size(), 64u);
    ASSERT_TRUE(LoadOrCreateToken(path, &second, &created, &error)) << error;
    EXPECT_FALSE(created);
    EXPECT_EQ(second, first);
    { std::ofstream(path) << "short\n"; }
    EXPECT_FALSE(LoadOrCreateToken(path, &second, &created, &error));
    EXPECT_NE(error.find("16 characters"), std::string::npos);
}

// A token another user could have written or can read is no secret: such a
// file is refused, with what to do about it, and nothing waits on a pipe.
TEST(ServeOptionsTest, TokenFileMustBeTheUsersAlone) {
    const std::string word = "0123456789abcdef0123456789abcdef\n";
    std::string owned = TempPath("someone-elses");
    { std::ofstream(owned) << word; }
    chmod(owned.c_str(), 0600);
    // Root gives the file away; anyone else meets a file of root's.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    } else {
        owned = "/etc/hostname";
    }
    std::string pipe = TempPath("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string path;
        unsigned mode;  // 0: as it is
        const char* says;
    };
    const Case cases[] = {
        {TempPath("world-readable"), 0644, "chmod 600"},
        {TempPath("group-readable"), 0640, "chmod 600"},
        {TempPath("group-writable"), 0620, "chmod 600"},
        {owned, 0, "belongs to another user"},
        {pipe, 0, "not a regular file"},
    };
    for (const Case& c : cases) {
        if (c.mode != 0) {
            { std::ofstream(c.path) << word; }
            ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        }
        std::string token, error;
        bool created = false;
        EXPECT_FALSE(LoadOrCreateToken(c.path, &token, &created, &error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_TRUE(token.empty());
    }
    std::string mine = TempPath("mine");
    { std::ofstream(mine) << word; }
    ASSERT_EQ(chmod(mine.c_str(), 0600), 0);
    std::string token, error;
    bool created = true;
    ASSERT_TRUE(LoadOrCreateToken(mine, &token, &created, &error)) << error;
    EXPECT_EQ(token + "\n", word);
    EXPECT_FALSE(created);
}

}  // namespace
}  // namespace quor::testing
