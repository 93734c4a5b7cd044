// The one owner of the analyser's connection while quorctl serves: a thread
// that makes every exchange, in turn, and publishes what it learnt. Viewers
// never touch the link; they read the published state and queue actions.
// A read of the whole spectrum in flight is shared by all who wait for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/acquisition.h"
#include "tools/common/live_spectrum.h"
#include "tools/common/status_text.h"
#include "tools/spectrum/document.h"
#include "tools/spectrum/start_time.h"

namespace quor::tools {

// Where the analyser is and how to reach it again after a fault.
struct LinkTarget {
    int port = 0;
    int baud = 115200;
    int expectedType = 0;
    bool powerUp = false;
    std::string description;  // e.g. "simulated analyser (default options)"
};

enum class LinkState {
    kConnecting,  // not connected yet, or reconnecting
    kConnected,   // the last exchange succeeded
    kNoAnswer,    // the analyser is silent or garbled, or an exchange is long overdue
    kUnplugged,   // the port itself cannot be opened
    kStopped,     // the server is shutting down
};

const char* LinkStateName(LinkState state);

// Where the link's time went, in seconds.
struct LinkTimes {
    double spectrum = 0;  // reading spectrum channels
    double status = 0;    // status polls
    double commands = 0;  // start, stop, clear
    double connect = 0;   // connecting and reconnecting
    double idle = 0;      // nothing to do
};

// A piece of the spectrum as it was read: channels first .. first +
// counts.size() - 1 of a spectrum of `channels` channels, the first read
// at live time firstLiveMs and the last at lastLiveMs, the others evenly
// between.
struct SpectrumUpdate {
    std::uint64_t sequence = 0;
    int channels = 0;
    int first = 0;
    std::vector<std::uint32_t> counts;
    double firstLiveMs = 0;
    double lastLiveMs = 0;
};

// Everything a viewer is shown, copied out under the lock.
struct LinkSnapshot {
    LinkState state = LinkState::kConnecting;
    int lastError = 0;          // the library's code of the last failure, 0 none
    std::string lastErrorText;  // in words, with the step it came from
    std::int64_t lastErrorAtMs = 0;
    std::optional<AnalyserStatus> status;          // the latest status poll
    std::int64_t statusAtMs = 0;                   // computer time of that poll
    std::uint64_t statusSequence = 0;              // counts the polls
    std::int64_t lastExchangeMs = 0;               // computer time of the last successful exchange
    std::optional<int> presetSeconds;              // the preset this server set; the analyser cannot be asked
    std::optional<EnergyCalibration> calibration;  // saved for this analyser's serial number
    bool ownAcquisition = false;                   // this server started the acquisition that runs
    // The spectrum's figures at the live time of the latest status poll.
    SpectrumEstimate estimate;
    std::uint64_t passes = 0;                  // whole-spectrum reads completed
    double passSeconds = 0;                    // how long the reads of the last one took
    double passExpectedSeconds = 0;            // what a read of the whole spectrum is expected to take
    std::map<int, std::uint64_t> errorCounts;  // failures by library code
    LinkTimes times;
    std::uint64_t reconnects = 0;
};

// An action for the analyser, run on the link's thread between exchanges.
struct LinkAction {
    enum Kind { kStart, kStop, kClear } kind = kStop;
    bool clear = false;                // kStart: clear data and time first
    std::optional<int> presetSeconds;  // kStart: set the preset first
};

class LinkOwner {
  public:
    // Until Start the analyser is shown as connecting: the caller may make
    // the first connect itself while viewers already see that.
    explicit LinkOwner(LinkTarget target);
    ~LinkOwner();
    LinkOwner(const LinkOwner&) = delete;
    LinkOwner& operator=(const LinkOwner&) = delete;

    // connected: the caller has connected already (quorctl's own connect);
    // otherwise the owner's thread connects.
    void Start(bool connected);
    // Stops the thread; with stopAcquisition it first stops an acquisition
    // that this server started. Leaves the link closed.
    void Stop(bool stopAcquisition);

    const LinkTarget& Target() const { return target_; }
    LinkSnapshot Snapshot() const;
    // The counts of channels first .. first + count - 1 scaled to the live
    // time of the latest status poll (snapshot's estimate), clipped to the
    // spectrum; with the number of channels.
    std::vector<std::uint32_t> Counts(int first, int count, int* channels) const;

    // Runs the action and returns the library's result (ERR_NOT_CONNECTED
    // while the analyser is away, ERR_QUEUE_FULL when too many wait, the
    // first failing call's code otherwise).
    int Perform(const LinkAction& action, std::chrono::milliseconds timeout);

    // The whole spectrum as one read of it: the last one when nothing has
    // changed since, else the read in flight, else a new one; once the
    // analyser has stopped, one read wholly after the stop. false at once
    // while the analyser does not answer or the server stops, and when none
    // completed within timeout (*error says why).
    bool WholeSpectrum(SpectrumDocument* spectrum, std::chrono::milliseconds timeout, std::string* error);

    // Waits until something was published after the sequence numbers the
    // caller has seen, or timeout. Returns the spectrum pieces read since
    // *spectrumSeen (all of it when the caller is too far behind or new:
    // *spectrumSeen 0), moving both cursors on; *statusChanged tells if a
    // status poll (or a state change) came since *statusSeen.
    std::vector<SpectrumUpdate> WaitForUpdates(std::uint64_t* statusSeen, std::uint64_t* spectrumSeen,
                                               bool* statusChanged, std::chrono::milliseconds timeout);

  private:
    struct PendingAction {
        LinkAction action;
        int result = 0;
        bool done = false;  // with mutex_ held
    };

    void Run();
    bool TryConnect();
    void Disconnect();
    bool PollStatus();  // false after a failure
    void RunAction(PendingAction* pending);
    void ReadNextPiece();
    // Counts a failure; true when the link is lost and was closed.
    bool Fault(const char* step, int result);
    void Publish(SpectrumUpdate update);  // with mutex_ held
    void Estimate();                      // with mutex_ held
    void StorePiece(int first, std::vector<std::uint32_t> piece, const PieceTimes& times,
                    bool* finished);  // with mutex_ held
    // Why a viewer waiting for the spectrum would wait in vain; empty when
    // it would not. With mutex_ held.
    std::string Unavailable() const;
    void Account(double* bucket, std::chrono::steady_clock::time_point since);
    // Ends a pass whose reads took readSeconds, with a status poll for the
    // timers that go with it.
    void FinishPass(double readSeconds);

    // While an exchange runs: when it began (steady clock, ms); 0 between;
    // and how long it is expected to take.
    std::atomic<std::int64_t> exchangeSinceMs_{0};
    std::atomic<std::int64_t> exchangeExpectedMs_{0};
    std::int64_t OverdueMs() const;
    struct ExchangeTimer;

    const LinkTarget target_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool connected_ = false;  // the link thread's own view
    int consecutiveFaults_ = 0;
    std::chrono::steady_clock::time_point nextConnect_{};
    std::chrono::steady_clock::time_point nextStatus_{};
    std::chrono::steady_clock::time_point firstPassAt_{};  // no pass begins before, after a cleared start
    std::optional<RecordedStart> recordedStart_;
    std::optional<LiveReading> lastLive_;  // of the exchange just before, if it read the live timer

    mutable std::mutex mutex_;
    std::condition_variable work_;       // the link thread waits here for actions
    std::condition_variable published_;  // viewers wait here for news
    LinkSnapshot snapshot_;
    std::uint64_t eventSequence_ = 0;  // status polls and state changes, for viewers
    std::deque<PendingAction*> actions_;
    // The spectrum as read, piece by piece, with the live time of each
    // channel's reading.
    LiveSpectrum spectrum_;
    LiveClock liveClock_;
    // Once the analyser has stopped, the pieces read since are held back
    // until they cover the spectrum, and then shown at once: a viewer sees
    // the estimates until then, and the exact counts after, and nothing in
    // between.
    std::vector<std::uint32_t> settled_;
    std::size_t settledChannels_ = 0;
    bool settling_ = false;
    std::uint64_t spectrumSequence_ = 0;
    std::deque<SpectrumUpdate> recent_;  // the latest pieces, for viewers a little behind
    bool dirty_ = true;                  // the analyser's spectrum may differ from spectrum_
    bool passRunning_ = false;
    int passNext_ = 0;  // next channel of the pass in flight
    std::uint64_t passesStarted_ = 0;
    std::chrono::steady_clock::time_point passStartedAt_{};
    // The highest pass a viewer waits for: the link reads on until it is done.
    std::uint64_t wantedPass_ = 0;
    std::optional<SpectrumDocument> lastWhole_;  // the last pass with its details
    std::uint64_t wholePass_ = 0;                // the pass (of passesStarted_) it comes from
    bool wholeFinal_ = false;                    // every count as the analyser holds it: nothing scaled
    bool wholeAcquiring_ = false;                // read while the analyser counted
    ReadCost readCost_;                          // pieces sized to what a read costs
};

}  // namespace quor::tools
