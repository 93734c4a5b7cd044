#include "tools/serve/link_owner.h"

#include <algorithm>

#include "quordll.h"
#include "tools/common/acquisition.h"
#include "tools/common/errors.h"

namespace quor::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A status poll twice a second, between pieces: the page's clock, timers
// and rate move on that often; within a pass of several pieces no more
// often than keeps the polls to kStatusShare of its time (so that on a
// slow line the pass takes little longer than a read of the whole), but
// every kLongestStatusPeriod at least.
constexpr milliseconds kStatusPeriod{500};
constexpr milliseconds kLongestStatusPeriod{2000};
constexpr double kStatusShare = 0.02;

constexpr milliseconds kReconnectPeriod{1000};
// Pieces kept for viewers that fall behind; one further back gets the
// whole spectrum.
constexpr std::size_t kRecentPieces = 256;
constexpr std::size_t kMaxWaitingActions = 16;
// Checksum failures in a row that count as a lost analyser.
constexpr int kFaultsBeforeReconnect = 3;

// An exchange that runs this much longer than expected is shown as a
// silent analyser before the library's own timeouts (several seconds per
// attempt) end it.
constexpr std::int64_t kOverdueMs = 3000;
// Just after a cleared start, a channel holds the counts of a few
// milliseconds: its rate is mostly the uncertainty of when it was read. The
// first pass waits until the counting has run for half a pass, or this.
constexpr std::chrono::duration<double> kLongestFirstPassWait{0.5};
// A viewer waiting for the spectrum looks this often whether it still can.
constexpr milliseconds kWaitSlice{250};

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
    ExchangeTimer(LinkOwner& owner, double expectedSeconds = 0) : since(owner.exchangeSinceMs_) {
        owner.exchangeExpectedMs_.store(static_cast<std::int64_t>(expectedSeconds * 1000));
        since.store(SteadyMs());
    }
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

LinkOwner::LinkOwner(LinkTarget target) : target_(std::move(target)), readCost_(target_.baud) {}

LinkOwner::~LinkOwner() { Stop(false); }

void LinkOwner::Start(bool connected) {
    connected_ = connected;
    AskNormalWorkerPriority();
    if (connected) {
        std::lock_guard lock(mutex_);
        snapshot_.state = LinkState::kConnected;
        ++eventSequence_;
        published_.notify_all();
    }
    thread_ = std::thread(&LinkOwner::Run, this);
}

void LinkOwner::Stop(bool stopAcquisition) {
    if (!thread_.joinable()) return;
    {
        // Viewers waiting for a read answer at once; the link's thread ends
        // after the exchange it is in.
        std::lock_guard lock(mutex_);
        stopping_.store(true);
        work_.notify_all();
        published_.notify_all();
    }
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

std::int64_t LinkOwner::OverdueMs() const {
    std::int64_t since = exchangeSinceMs_.load();
    std::int64_t waited = since == 0 ? 0 : SteadyMs() - since;
    return waited > 2 * exchangeExpectedMs_.load() + kOverdueMs ? waited : 0;
}

LinkSnapshot LinkOwner::Snapshot() const {
    std::lock_guard lock(mutex_);
    LinkSnapshot copy = snapshot_;
    std::int64_t waited = OverdueMs();
    if (copy.state == LinkState::kConnected && waited > 0) {
        copy.state = LinkState::kNoAnswer;
        copy.lastError = 0;
        copy.lastErrorText = "the analyser has not answered for " + std::to_string(waited / 1000) + " s";
        copy.lastErrorAtMs = NowMs();
    }
    return copy;
}

std::vector<std::uint32_t> LinkOwner::Counts(int first, int count, int* channels) const {
    std::lock_guard lock(mutex_);
    *channels = spectrum_.Channels();
    if (first < 0 || first >= *channels || count <= 0) return {};
    std::vector<std::uint32_t> counts = spectrum_.CountsAt(snapshot_.estimate.liveMs);
    auto begin = counts.begin() + first;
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

std::string LinkOwner::Unavailable() const {
    if (stopping_.load() || snapshot_.state == LinkState::kStopped) return "the server is stopping";
    if (snapshot_.state != LinkState::kConnected) {
        std::string error = std::string("the analyser is not connected (") + LinkStateName(snapshot_.state);
        return error + (snapshot_.lastErrorText.empty() ? ")" : ": " + snapshot_.lastErrorText + ")");
    }
    std::int64_t waited = OverdueMs();
    if (waited > 0) return "the analyser has not answered for " + std::to_string(waited / 1000) + " s";
    return "";
}

bool LinkOwner::WholeSpectrum(SpectrumDocument* spectrum, milliseconds timeout, std::string* error) {
    std::unique_lock lock(mutex_);
    *error = Unavailable();
    if (!error->empty()) return false;
    // What the last pass read serves while nothing has changed since; once
    // the analyser stopped, only a read wholly after the stop does.
    auto current = [&](std::uint64_t wanted) {
        return lastWhole_ && wholePass_ >= wanted && (wholeFinal_ || wholeAcquiring_);
    };
    if (!dirty_ && !passRunning_ && current(0)) {
        *spectrum = *lastWhole_;
        return true;
    }
    // The pass in flight serves this request too; otherwise the next one.
    std::uint64_t wanted = passRunning_ ? passesStarted_ : passesStarted_ + 1;
    wantedPass_ = std::max(wantedPass_, wanted);
    work_.notify_all();
    auto until = Clock::now() + timeout;
    for (;;) {
        if (current(wanted)) {
            *spectrum = *lastWhole_;
            return true;
        }
        *error = Unavailable();
        if (!error->empty()) return false;
        if (Clock::now() >= until) {
            *error = "the spectrum read did not finish in time";
            return false;
        }
        published_.wait_until(lock, std::min(until, Clock::now() + kWaitSlice));
    }
}

std::vector<SpectrumUpdate> LinkOwner::WaitForUpdates(std::uint64_t* statusSeen, std::uint64_t* spectrumSeen,
                                                      bool* statusChanged, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    published_.wait_for(lock, timeout, [&] {
        return eventSequence_ != *statusSeen || spectrumSequence_ != *spectrumSeen || stopping_.load() ||
               snapshot_.state == LinkState::kStopped;
    });
    *statusChanged = eventSequence_ != *statusSeen;
    *statusSeen = eventSequence_;
    std::vector<SpectrumUpdate> updates;
    if (spectrumSequence_ == *spectrumSeen) return updates;
    bool behind = *spectrumSeen == 0 || recent_.empty() || recent_.front().sequence > *spectrumSeen + 1;
    if (behind) {
        // The estimates, as if read at the live time they are taken at.
        double liveMs = snapshot_.estimate.liveMs;
        updates.push_back(
            {spectrumSequence_, spectrum_.Channels(), 0, spectrum_.CountsAt(liveMs), liveMs, liveMs});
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

// The figures move with every piece: viewers are shown the status anew.
void LinkOwner::Estimate() {
    ++eventSequence_;
    snapshot_.estimate = spectrum_.At(liveClock_.LastMs());
    snapshot_.passExpectedSeconds = readCost_.Seconds(static_cast<std::size_t>(spectrum_.Channels()));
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
            wanted = wantedPass_ > wholePass_ ||
                     ((dirty_ || passRunning_) && (passRunning_ || Clock::now() >= firstPassAt_));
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
            Clock::time_point until = firstPassAt_ > since ? std::min(nextStatus_, firstPassAt_) : nextStatus_;
            work_.wait_until(lock, until,
                             [this] { return stopping_.load() || !actions_.empty() || wantedPass_ > wholePass_; });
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
    lastLive_.reset();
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
    lastLive_.reset();
    AnalyserStatus status;
    const char* failed = "";
    int result = 0;
    {
        ExchangeTimer timer(*this);
        result = ReadAnalyserStatus(&status, &failed);
    }
    Clock::time_point polled = Clock::now();
    Account(&snapshot_.times.status, since);
    bool inPass = false;
    {
        std::lock_guard lock(mutex_);
        inPass = passRunning_ && passNext_ > 0;
    }
    auto period = std::chrono::duration_cast<Clock::duration>((polled - since) / kStatusShare);
    nextStatus_ = polled + (inPass ? std::clamp<Clock::duration>(period, kStatusPeriod, kLongestStatusPeriod)
                                   : kStatusPeriod);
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
    if (acquiring) settling_ = false;  // counting again: nothing is settled
    if (!acquiring) snapshot_.ownAcquisition = false;
    // An acquisition started elsewhere (or before a restart) keeps the start
    // its real timer gave while it ran, after it stops too.
    if (acquiring && (!recordedStart_ || status.realMs < recordedStart_->stopRealMs)) {
        recordedStart_ = RecordedStart{NowMs() - status.realMs, status.realMs, true};
    } else if (acquiring && recordedStart_->foundRunning) {
        recordedStart_->stopRealMs = status.realMs;
    }
    readCost_.StatusTook(status.liveAnswered - status.liveAsked);
    LiveReading live = CountingReading(status.liveMs, status.liveAsked, status.liveAnswered, readCost_);
    liveClock_.Read(live.at, status.liveMs, status.realMs, acquiring);
    lastLive_ = acquiring ? live : LiveReading{static_cast<double>(status.liveMs), live.at};
    if (status.channels != spectrum_.Channels()) {
        spectrum_.Reset(status.channels);
        settling_ = false;
        passRunning_ = false;
        dirty_ = true;
        lastWhole_.reset();
        Publish({0, status.channels, 0, spectrum_.Counts(), 0, 0});
    }
    snapshot_.state = LinkState::kConnected;
    snapshot_.status = std::move(status);
    snapshot_.statusAtMs = NowMs();
    snapshot_.lastExchangeMs = snapshot_.statusAtMs;
    ++snapshot_.statusSequence;
    Estimate();
    ++eventSequence_;
    published_.notify_all();
    return true;
}

void LinkOwner::RunAction(PendingAction* pending) {
    Clock::time_point since = Clock::now();
    lastLive_.reset();  // the status poll after it reads the live timer again
    const LinkAction& action = pending->action;
    int result = 0;  // a clear may take the analyser seconds: not timed as overdue
    const char* step = "";
    std::optional<RecordedStart> started;
    std::optional<LiveReading> fromZero;
    if (action.kind == LinkAction::kStart) {
        int realMs = 0;
        Clock::time_point asked, answered;
        StartResult start =
            StartSequence({action.clear, action.presetSeconds, false}, [&](const char** at) {
                asked = Clock::now();
                realMs = QuorGetRealTime();
                answered = Clock::now();
                *at = "real time";
                return realMs < 0 ? realMs : 0;
            });
        result = start.result, step = start.failedStep;
        // The analyser starts its timers on the packet that ends the call.
        if (result == 0) started = RecordedStart{NowMs() - realMs, realMs};
        // Cleared while stopped, both timers started at 0 together: the
        // real timer's reading just after tells when, where a poll's
        // reading could be a tick behind, a large share of the live time of
        // the first pieces.
        if (result == 0 && action.clear && !liveClock_.Acquiring()) {
            readCost_.StatusTook(answered - asked);
            LiveReading real = CountingReading(realMs, asked, answered, readCost_);
            fromZero = LiveReading{
                0, real.at - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(real.ms)),
                real.spreadMs};
        }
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
        // The pass in flight goes on: what it read stays true of the live
        // time it was read at. Only a clear makes it wrong.
        dirty_ = true;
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
            spectrum_.Clear();
            settling_ = false;
            passRunning_ = false;
            lastWhole_.reset();
            Estimate();
            Publish({0, spectrum_.Channels(), 0, spectrum_.Counts(), 0, 0});
        }
    }
    lock.unlock();
    // The answer to the action shows its outcome.
    if (connected_ && PollStatus() && fromZero && liveClock_.Acquiring()) {
        lastLive_ = fromZero;
        auto wait = std::min(kLongestFirstPassWait,
                             std::chrono::duration<double>(readCost_.Seconds(static_cast<std::size_t>(
                                                               spectrum_.Channels())) / 2));
        firstPassAt_ = fromZero->at + std::chrono::duration_cast<Clock::duration>(wait);
    }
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
        channels = spectrum_.Channels();
        if (channels == 0) return;  // the next status poll tells the size
        if (!passRunning_) {
            passRunning_ = true;
            passNext_ = 0;
            ++passesStarted_;
            passStartedAt_ = Clock::now();
            dirty_ = false;  // set again by a poll that finds the acquisition running
        }
        first = passNext_;
    }
    int size = readCost_.Next(static_cast<std::size_t>(channels - first), ReadCost::kPieceSeconds,
                              ReadCost::kFixedShare, true);
    std::vector<std::uint32_t> piece(static_cast<std::size_t>(size));
    Clock::time_point since = Clock::now();
    LiveReading before = lastLive_ ? *lastLive_ : LiveReading{liveClock_.At(since), since};
    bool acquiring = liveClock_.Acquiring();
    int result = 0;
    const char* step = "read";
    {
        ExchangeTimer timer(*this, readCost_.Seconds(static_cast<std::size_t>(size)));
        result = QuorGetData(piece.data(), first, size);
    }
    Clock::time_point read = Clock::now();
    readCost_.Took(size, read - since);
    // The live timer right after the read: with the reading before it, it
    // tells when each channel was read.
    LiveReading after{before.ms, read};
    if (result == 0 && acquiring) {
        ExchangeTimer timer(*this);
        int liveMs = QuorGetLiveTime();
        if (liveMs < 0) result = liveMs, step = "live time";
        Clock::time_point answered = Clock::now();
        readCost_.StatusTook(answered - read);
        after = CountingReading(liveMs, read, answered, readCost_);
        lastLive_ = after;
    }
    Account(&snapshot_.times.spectrum, since);
    if (result != 0) {
        if (!Fault(step, result)) {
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
        if (!passRunning_ || spectrum_.Channels() != channels || passNext_ != first) return;
        snapshot_.lastExchangeMs = NowMs();
        // Stopped, every channel is read at the live time the status shows.
        PieceTimes times{liveClock_.LastMs(), liveClock_.LastMs(), 0};
        if (acquiring) times = PieceStamps(before, after, readCost_, since, read, piece.size());
        StorePiece(first, std::move(piece), times, &finished);
    }
    if (finished) FinishPass(std::chrono::duration<double>(Clock::now() - passStartedAt_).count());
}

void LinkOwner::StorePiece(int first, std::vector<std::uint32_t> piece, const PieceTimes& times,
                           bool* finished) {
    int channels = spectrum_.Channels();
    int size = static_cast<int>(piece.size());
    passNext_ = first + size;
    *finished = passNext_ >= channels;
    // Stopped with counts that are estimates: the exact ones are held back
    // until they cover the spectrum.
    double liveMs = liveClock_.LastMs();
    if (!settling_ && !liveClock_.Acquiring()) {
        SpectrumEstimate now = spectrum_.At(liveMs);
        if (now.complete && !now.exact) {
            settling_ = true;
            settled_ = spectrum_.Counts();
            settledChannels_ = 0;
        }
    }
    if (settling_) {
        std::copy(piece.begin(), piece.end(), settled_.begin() + first);
        settledChannels_ += static_cast<std::size_t>(size);
        if (settledChannels_ < static_cast<std::size_t>(channels)) return;
        settling_ = false;
        spectrum_.Store(0, settled_, {liveMs, liveMs, 0});
        Estimate();
        Publish({0, channels, 0, settled_, liveMs, liveMs});
        *finished = true;  // the whole spectrum is read since the stop
        return;
    }
    spectrum_.Store(first, piece, times);
    Estimate();
    Publish({0, channels, first, std::move(piece), times.firstMs, times.lastMs});
}

// The timers and the start go with the counts as read right after them,
// as quorctl read does.
void LinkOwner::FinishPass(double readSeconds) {
    bool polled = PollStatus();
    std::lock_guard lock(mutex_);
    passRunning_ = false;
    if (!polled || !snapshot_.status || spectrum_.Channels() != snapshot_.status->channels) return;
    const AnalyserStatus& status = *snapshot_.status;
    SpectrumDocument whole;
    whole.counts = spectrum_.Counts();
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
    wholeFinal_ = snapshot_.estimate.exact;
    wholeAcquiring_ = Acquiring(status.record);
    // Stopped, with counts read before the stop: one more read settles them.
    if (!wholeFinal_ && !wholeAcquiring_) dirty_ = true;
    ++snapshot_.passes;
    snapshot_.passSeconds = readSeconds;
    ++eventSequence_;
    published_.notify_all();
}

}  // namespace quor::tools
