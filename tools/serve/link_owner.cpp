#include "tools/serve/link_owner.h"

#include <algorithm>

#include "quordll.h"
#include "tools/common/acquisition.h"
#include "tools/common/errors.h"

namespace quor::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A status poll twice a second: the page's clock, timers and rate move on
// at least that often, and a poll waits behind at most one piece.
constexpr milliseconds kStatusPeriod{500};
constexpr milliseconds kReconnectPeriod{1000};
// Pieces kept for viewers that fall behind; one further back gets the
// whole spectrum.
constexpr std::size_t kRecentPieces = 256;
constexpr std::size_t kMaxWaitingActions = 16;
// Checksum failures in a row that count as a lost analyser.
constexpr int kFaultsBeforeReconnect = 3;

// An exchange that runs this long is shown as a silent analyser before the
// library's own timeouts (several seconds per attempt) end it.
constexpr std::int64_t kOverdueMs = 3000;

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

double SecondsSince(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Failures after which the analyser is no longer there: a silent line,
// a closed or failing port. Checksum failures may pass.
bool LinkLost(int result) {
    return result > 0 || result == ERR_READ_TIMEOUT || result == ERR_LINK_CLOSED ||
           result == ERR_NOT_CONNECTED || result == ERR_EXCEPTION;
}

// A connect that fails because the port cannot be had at all.
bool PortMissing(int result) {
    return result > 0 || result == ERR_NOT_SERIAL_PORT || result == ERR_NO_HANDSHAKE_LINES ||
           result == ERR_PORT_RANGE;
}

}  // namespace

struct LinkOwner::ExchangeTimer {
    explicit ExchangeTimer(LinkOwner& owner) : since(owner.exchangeSinceMs_) { since.store(SteadyMs()); }
    ~ExchangeTimer() { since.store(0); }
    std::atomic<std::int64_t>& since;
};

const char* LinkStateName(LinkState state) {
    switch (state) {
        case LinkState::kConnecting:
            return "connecting";
        case LinkState::kConnected:
            return "connected";
        case LinkState::kNoAnswer:
            return "no answer";
        case LinkState::kUnplugged:
            return "unplugged";
        case LinkState::kStopped:
            return "stopped";
    }
    return "unknown";
}

LinkOwner::LinkOwner(LinkTarget target, bool connected) : target_(std::move(target)), connected_(connected) {
    if (connected) snapshot_.state = LinkState::kConnected;
}

LinkOwner::~LinkOwner() { Stop(false); }

void LinkOwner::Start() { thread_ = std::thread(&LinkOwner::Run, this); }

void LinkOwner::Stop(bool stopAcquisition) {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    work_.notify_all();
    thread_.join();
    bool own = false;
    {
        std::lock_guard lock(mutex_);
        own = snapshot_.ownAcquisition;
    }
    if (connected_ && stopAcquisition && own) QuorStopAcquisition();
    Disconnect();
    std::lock_guard lock(mutex_);
    snapshot_.state = LinkState::kStopped;
    for (PendingAction* pending : actions_) {
        pending->result = ERR_CANCELLED;
        pending->done = true;
    }
    actions_.clear();
    ++eventSequence_;
    published_.notify_all();
}

LinkSnapshot LinkOwner::Snapshot() const {
    std::lock_guard lock(mutex_);
    LinkSnapshot copy = snapshot_;
    std::int64_t since = exchangeSinceMs_.load();
    std::int64_t waited = since == 0 ? 0 : SteadyMs() - since;
    if (copy.state == LinkState::kConnected && waited > kOverdueMs) {
        copy.state = LinkState::kNoAnswer;
        copy.lastError = 0;
        copy.lastErrorText = "the analyser has not answered for " + std::to_string(waited / 1000) + " s";
        copy.lastErrorAtMs = NowMs();
    }
    return copy;
}

std::vector<std::uint32_t> LinkOwner::Counts(int first, int count, int* channels) const {
    std::lock_guard lock(mutex_);
    *channels = static_cast<int>(counts_.size());
    if (first >= *channels || count <= 0) return {};
    auto begin = counts_.begin() + first;
    return std::vector<std::uint32_t>(begin, begin + std::min(count, *channels - first));
}

int LinkOwner::Perform(const LinkAction& action, milliseconds timeout) {
    PendingAction pending{action};
    std::unique_lock lock(mutex_);
    if (snapshot_.state != LinkState::kConnected) return ERR_NOT_CONNECTED;
    if (actions_.size() >= kMaxWaitingActions) return ERR_QUEUE_FULL;
    actions_.push_back(&pending);
    work_.notify_all();
    if (!published_.wait_for(lock, timeout, [&] { return pending.done; })) {
        // Still queued: take it back. Running: it ends soon, wait for it.
        auto queued = std::find(actions_.begin(), actions_.end(), &pending);
        if (queued != actions_.end()) {
            actions_.erase(queued);
            return ERR_CANCELLED;
        }
        published_.wait(lock, [&] { return pending.done; });
    }
    return pending.result;
}

bool LinkOwner::WholeSpectrum(SpectrumDocument* spectrum, milliseconds timeout, std::string* error) {
    std::unique_lock lock(mutex_);
    if (!dirty_ && !passRunning_ && lastWhole_) {
        *spectrum = *lastWhole_;
        return true;
    }
    // The pass in flight serves this request too; otherwise the next one.
    std::uint64_t wanted = passRunning_ ? passesStarted_ : passesStarted_ + 1;
    ++wholeWaiters_;
    work_.notify_all();
    bool read = published_.wait_for(lock, timeout, [&] {
        return (lastWhole_ && wholePass_ >= wanted) || snapshot_.state == LinkState::kStopped;
    });
    --wholeWaiters_;
    if (read && lastWhole_ && wholePass_ >= wanted) {
        *spectrum = *lastWhole_;
        return true;
    }
    *error = snapshot_.state == LinkState::kConnected
                 ? "the spectrum read did not finish in time"
                 : std::string("the analyser is not connected (") + LinkStateName(snapshot_.state) + ")";
    return false;
}

std::vector<SpectrumUpdate> LinkOwner::WaitForUpdates(std::uint64_t* statusSeen, std::uint64_t* spectrumSeen,
                                                      bool* statusChanged, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    published_.wait_for(lock, timeout, [&] {
        return eventSequence_ != *statusSeen || spectrumSequence_ != *spectrumSeen ||
               snapshot_.state == LinkState::kStopped;
    });
    *statusChanged = eventSequence_ != *statusSeen;
    *statusSeen = eventSequence_;
    std::vector<SpectrumUpdate> updates;
    if (spectrumSequence_ == *spectrumSeen) return updates;
    bool behind = *spectrumSeen == 0 || recent_.empty() || recent_.front().sequence > *spectrumSeen + 1;
    if (behind) {
        updates.push_back({spectrumSequence_, static_cast<int>(counts_.size()), 0, counts_});
    } else {
        for (const SpectrumUpdate& update : recent_) {
            if (update.sequence > *spectrumSeen) updates.push_back(update);
        }
    }
    *spectrumSeen = spectrumSequence_;
    return updates;
}

void LinkOwner::Publish(SpectrumUpdate update) {
    update.sequence = ++spectrumSequence_;
    recent_.push_back(std::move(update));
    while (recent_.size() > kRecentPieces) recent_.pop_front();
    published_.notify_all();
}

void LinkOwner::Account(double* bucket, Clock::time_point since) {
    double seconds = SecondsSince(since);
    std::lock_guard lock(mutex_);
    *bucket += seconds;
}

// ---- the link's thread ------------------------------------------------------

void LinkOwner::Run() {
    while (!stopping_.load()) {
        if (!connected_) {
            std::unique_lock lock(mutex_);
            for (PendingAction* pending : actions_) {
                pending->result = ERR_NOT_CONNECTED;
                pending->done = true;
            }
            actions_.clear();
            published_.notify_all();
            if (Clock::now() < nextConnect_) {
                Clock::time_point since = Clock::now();
                work_.wait_until(lock, nextConnect_, [this] { return stopping_.load(); });
                snapshot_.times.idle += SecondsSince(since);
                continue;
            }
            lock.unlock();
            TryConnect();
            continue;
        }
        PendingAction* pending = nullptr;
        bool wanted = false;
        {
            std::lock_guard lock(mutex_);
            if (!actions_.empty()) {
                pending = actions_.front();
                actions_.pop_front();  // from here on its caller waits for it
            }
            wanted = dirty_ || passRunning_ || wholeWaiters_ > 0;
        }
        if (pending != nullptr) {
            RunAction(pending);
        } else if (Clock::now() >= nextStatus_) {
            PollStatus();
        } else if (wanted) {
            ReadNextPiece();
        } else {
            std::unique_lock lock(mutex_);
            Clock::time_point since = Clock::now();
            work_.wait_until(lock, nextStatus_,
                             [this] { return stopping_.load() || !actions_.empty() || wholeWaiters_ > 0; });
            snapshot_.times.idle += SecondsSince(since);
        }
    }
}

bool LinkOwner::TryConnect() {
    Clock::time_point since = Clock::now();
    int result = target_.powerUp ? QuorPowerUp(target_.port) : 0;
    if (result == 0) result = QuorConnect(target_.port, target_.baud, target_.expectedType);
    Account(&snapshot_.times.connect, since);
    nextConnect_ = Clock::now() + kReconnectPeriod;
    std::lock_guard lock(mutex_);
    ++eventSequence_;
    published_.notify_all();
    if (result != 0) {
        snapshot_.state = PortMissing(result) ? LinkState::kUnplugged : LinkState::kNoAnswer;
        ++snapshot_.errorCounts[result];
        snapshot_.lastError = result;
        snapshot_.lastErrorText = "connect: " + DescribeResult(result);
        snapshot_.lastErrorAtMs = NowMs();
        return false;
    }
    connected_ = true;
    consecutiveFaults_ = 0;
    ++snapshot_.reconnects;
    snapshot_.state = LinkState::kConnected;
    snapshot_.lastExchangeMs = NowMs();
    dirty_ = true;  // the analyser may have counted on while away
    nextStatus_ = Clock::now();
    return true;
}

void LinkOwner::Disconnect() {
    if (connected_) QuorDisconnect();
    connected_ = false;
    std::lock_guard lock(mutex_);
    passRunning_ = false;
}

bool LinkOwner::Fault(const char* step, int result) {
    bool lost = LinkLost(result) || ++consecutiveFaults_ >= kFaultsBeforeReconnect;
    {
        std::lock_guard lock(mutex_);
        ++snapshot_.errorCounts[result];
        snapshot_.lastError = result;
        snapshot_.lastErrorText = std::string(step) + ": " + DescribeResult(result);
        snapshot_.lastErrorAtMs = NowMs();
        if (lost) snapshot_.state = LinkState::kNoAnswer;
        ++eventSequence_;
        published_.notify_all();
    }
    if (lost) {
        Disconnect();
        nextConnect_ = Clock::now() + kReconnectPeriod;
    }
    return lost;
}

bool LinkOwner::PollStatus() {
    Clock::time_point since = Clock::now();
    AnalyserStatus status;
    const char* failed = "";
    int result = 0;
    {
        ExchangeTimer timer(*this);
        result = ReadAnalyserStatus(&status, &failed);
    }
    Account(&snapshot_.times.status, since);
    nextStatus_ = Clock::now() + kStatusPeriod;
    if (result != 0) {
        Fault(failed, result);
        return false;
    }
    consecutiveFaults_ = 0;
    std::optional<EnergyCalibration> calibration;
    bool serialChanged = false;
    {
        std::lock_guard lock(mutex_);
        serialChanged =
            !snapshot_.status || snapshot_.status->record.serialNumber != status.record.serialNumber;
    }
    if (serialChanged && status.deviceType == 2) {
        std::string error;  // an unreadable file leaves the spectrum in channels
        LoadSavedCalibration(status.record.serialNumber, &calibration, &error);
    }
    std::lock_guard lock(mutex_);
    if (serialChanged) snapshot_.calibration = calibration;
    bool acquiring = Acquiring(status.record);
    if (acquiring) dirty_ = true;
    if (!acquiring) snapshot_.ownAcquisition = false;
    if (status.channels != static_cast<int>(counts_.size())) {
        counts_.assign(static_cast<std::size_t>(std::max(status.channels, 0)), 0);
        snapshot_.totalCounts = 0;
        snapshot_.passLiveMs = 0;
        snapshot_.spectrumComplete = false;
        passRunning_ = false;
        dirty_ = true;
        lastWhole_.reset();
        Publish({0, status.channels, 0, counts_});
    }
    snapshot_.state = LinkState::kConnected;
    snapshot_.status = std::move(status);
    snapshot_.statusAtMs = NowMs();
    snapshot_.lastExchangeMs = snapshot_.statusAtMs;
    ++snapshot_.statusSequence;
    ++eventSequence_;
    published_.notify_all();
    return true;
}

void LinkOwner::RunAction(PendingAction* pending) {
    Clock::time_point since = Clock::now();
    const LinkAction& action = pending->action;
    int result = 0;  // a clear may take the analyser seconds: not timed as overdue
    const char* step = "";
    std::optional<RecordedStart> started;
    if (action.kind == LinkAction::kStart) {
        int realMs = 0;
        StartResult start =
            StartSequence({action.clear, action.presetSeconds, false}, [&realMs](const char** at) {
                realMs = QuorGetRealTime();
                *at = "real time";
                return realMs < 0 ? realMs : 0;
            });
        result = start.result, step = start.failedStep;
        // The analyser starts its timers on the packet that ends the call.
        if (result == 0) started = RecordedStart{NowMs() - realMs, realMs};
    } else if (action.kind == LinkAction::kStop) {
        result = QuorStopAcquisition(), step = "stop";
    } else {
        result = QuorClearDataAndTime(), step = "clear";
    }
    Account(&snapshot_.times.commands, since);
    if (result != 0) Fault(step, result);
    std::unique_lock lock(mutex_);
    if (result == 0) {
        snapshot_.lastExchangeMs = NowMs();
        dirty_ = true;
        passRunning_ = false;  // what it read so far may be from before the action
        if (action.kind == LinkAction::kStart) {
            recordedStart_ = started;
            snapshot_.ownAcquisition = true;
            if (action.presetSeconds) snapshot_.presetSeconds = action.presetSeconds;
        } else if (action.kind == LinkAction::kStop) {
            snapshot_.ownAcquisition = false;
        }
        bool cleared =
            action.kind == LinkAction::kClear || (action.kind == LinkAction::kStart && action.clear);
        if (cleared) {
            if (action.kind == LinkAction::kClear) recordedStart_.reset();
            std::fill(counts_.begin(), counts_.end(), 0u);
            snapshot_.totalCounts = 0;
            snapshot_.passLiveMs = 0;
            passRunning_ = false;
            lastWhole_.reset();
            Publish({0, static_cast<int>(counts_.size()), 0, counts_});
        }
    }
    lock.unlock();
    // The answer to the action shows its outcome.
    if (connected_) PollStatus();
    lock.lock();
    pending->result = result;
    pending->done = true;
    published_.notify_all();
}

void LinkOwner::ReadNextPiece() {
    int first = 0;
    int channels = 0;
    {
        std::lock_guard lock(mutex_);
        channels = static_cast<int>(counts_.size());
        if (channels == 0) return;  // the next status poll tells the size
        if (!passRunning_) {
            passRunning_ = true;
            passNext_ = 0;
            ++passesStarted_;
            passStartedAt_ = Clock::now();
            passStartLiveMs_ = snapshot_.status ? snapshot_.status->liveMs : 0;
            dirty_ = false;  // set again by a poll that finds the acquisition running
        }
        first = passNext_;
    }
    int size = pieceSize_.Next(static_cast<std::size_t>(channels - first));
    std::vector<std::uint32_t> piece(static_cast<std::size_t>(size));
    Clock::time_point since = Clock::now();
    int result = 0;
    {
        ExchangeTimer timer(*this);
        result = QuorGetData(piece.data(), first, size);
    }
    pieceSize_.Took(size, Clock::now() - since);
    Account(&snapshot_.times.spectrum, since);
    if (result != 0) {
        if (!Fault("read", result)) {
            std::lock_guard lock(mutex_);
            passRunning_ = false;
            dirty_ = true;
        }
        nextStatus_ = Clock::now();  // the gain may have changed under the read
        return;
    }
    consecutiveFaults_ = 0;
    bool finished = false;
    {
        std::lock_guard lock(mutex_);
        if (!passRunning_ || static_cast<int>(counts_.size()) != channels || passNext_ != first) return;
        std::copy(piece.begin(), piece.end(), counts_.begin() + first);
        std::uint64_t total = 0;
        for (std::uint32_t count : counts_) total += count;
        snapshot_.totalCounts = total;
        snapshot_.lastExchangeMs = NowMs();
        Publish({0, channels, first, std::move(piece)});
        passNext_ = first + size;
        finished = passNext_ >= channels;
    }
    if (finished) FinishPass();
}

// The timers and the start go with the counts as read right after them,
// as quorctl read does.
void LinkOwner::FinishPass() {
    bool polled = PollStatus();
    std::lock_guard lock(mutex_);
    passRunning_ = false;
    if (!polled || !snapshot_.status || static_cast<int>(counts_.size()) != snapshot_.status->channels)
        return;
    const AnalyserStatus& status = *snapshot_.status;
    SpectrumDocument whole;
    whole.counts = counts_;
    whole.channelCount = status.channels;
    whole.liveMs = status.liveMs;
    whole.realMs = status.realMs;
    StartTime start =
        DetermineStart({recordedStart_, Acquiring(status.record), status.realMs, snapshot_.statusAtMs});
    whole.startMs = start.startMs;
    whole.remarks.push_back(start.remark);
    whole.deviceType = status.deviceType;
    if (status.deviceType == 2) whole.serialNumber = status.record.serialNumber;
    whole.calibration = snapshot_.calibration;
    whole.description = target_.description;
    lastWhole_ = std::move(whole);
    wholePass_ = passesStarted_;
    snapshot_.spectrumComplete = true;
    ++snapshot_.passes;
    snapshot_.passSeconds = SecondsSince(passStartedAt_);
    snapshot_.passTotal = snapshot_.totalCounts;
    snapshot_.passLiveMs = (passStartLiveMs_ + status.liveMs) / 2;
    ++eventSequence_;
    published_.notify_all();
}

}  // namespace quor::tools
