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
// counts.size() - 1 of a spectrum of `channels` channels.
struct SpectrumUpdate {
    std::uint64_t sequence = 0;
    int channels = 0;
    int first = 0;
    std::vector<std::uint32_t> counts;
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
    std::uint64_t totalCounts = 0;                 // over the spectrum as read so far
    bool spectrumComplete = false;                 // every channel read at least once since the last change
    std::uint64_t passes = 0;                      // whole-spectrum reads completed
    double passSeconds = 0;                        // how long the last one took
    std::uint64_t passTotal = 0;                   // counts of the last whole read
    std::int64_t passLiveMs = 0;               // live time at the middle of that read; 0 none since a clear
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
    // connected: the caller has connected already (quorctl's own connect).
    LinkOwner(LinkTarget target, bool connected);
    ~LinkOwner();
    LinkOwner(const LinkOwner&) = delete;
    LinkOwner& operator=(const LinkOwner&) = delete;

    void Start();
    // Stops the thread; with stopAcquisition it first stops an acquisition
    // that this server started. Leaves the link closed.
    void Stop(bool stopAcquisition);

    const LinkTarget& Target() const { return target_; }
    LinkSnapshot Snapshot() const;
    // The counts of channels first .. first + count - 1 as last read, clipped
    // to the spectrum; with the number of channels.
    std::vector<std::uint32_t> Counts(int first, int count, int* channels) const;

    // Runs the action and returns the library's result (ERR_NOT_CONNECTED
    // while the analyser is away, ERR_QUEUE_FULL when too many wait, the
    // first failing call's code otherwise).
    int Perform(const LinkAction& action, std::chrono::milliseconds timeout);

    // The whole spectrum as one read of it: the last one when nothing has
    // changed since, else the read in flight, else a new one. false when
    // none completed within timeout (*error says why).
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
    void Account(double* bucket, std::chrono::steady_clock::time_point since);
    void FinishPass();

    // While an exchange runs: when it began (steady clock, ms); 0 between.
    std::atomic<std::int64_t> exchangeSinceMs_{0};
    struct ExchangeTimer;

    const LinkTarget target_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool connected_ = false;  // the link thread's own view
    int consecutiveFaults_ = 0;
    std::chrono::steady_clock::time_point nextConnect_{};
    std::chrono::steady_clock::time_point nextStatus_{};
    std::optional<RecordedStart> recordedStart_;

    mutable std::mutex mutex_;
    std::condition_variable work_;       // the link thread waits here for actions
    std::condition_variable published_;  // viewers wait here for news
    LinkSnapshot snapshot_;
    std::uint64_t eventSequence_ = 0;  // status polls and state changes, for viewers
    std::deque<PendingAction*> actions_;
    // The spectrum as read, piece by piece.
    std::vector<std::uint32_t> counts_;
    std::uint64_t spectrumSequence_ = 0;
    std::deque<SpectrumUpdate> recent_;  // the latest pieces, for viewers a little behind
    bool dirty_ = true;                  // the analyser's spectrum may differ from counts_
    bool passRunning_ = false;
    int passNext_ = 0;  // next channel of the pass in flight
    std::uint64_t passesStarted_ = 0;
    std::chrono::steady_clock::time_point passStartedAt_{};
    std::int64_t passStartLiveMs_ = 0;
    int wholeWaiters_ = 0;
    std::optional<SpectrumDocument> lastWhole_;  // the last pass with its details
    std::uint64_t wholePass_ = 0;                // the pass (of passesStarted_) it comes from
    PieceSize pieceSize_;                        // pieces sized to the line's speed
};

}  // namespace quor::tools
