// A connection loop's side of Form1 (connection_loops.h), and the room's side of the meeting: a
// loop adopts the connections the room's listener hands it, keeps its counts per address in the
// shared shares, relays its logs and notices to the room's thread at the end of each of its
// turns, and asks the room's thread for every page that a room answers. The room's thread runs
// the route and sends the reply back; the loop sends it on the connection, which it asks after
// first, since the connection may have ended meanwhile.
#include "server/form1.h"

#include "server/connection_loops.h"
#include "server/loop_streams.h"
#include "server/mailbox.h"
#include "base/trace.h"

#include <utility>

namespace {
// Where a connection's serial names its loop: loop N's serials start at N << this (none on the
// room's own thread), so 255 loops fit and each counts 2^56 connections.
constexpr int kLoopSerialShift = 56;
}  // namespace

ServerOptions Form1::LoopOptions() const {
    ServerOptions loop = options_;
    loop.startBrowser = false;
    loop.loops = 1;
    return loop;
}

void Form1::ServeFor(Form1& room, int loop, ConnectionLoops& loops) {
    room_ = &room;
    loop_ = loop;
    allLoops_ = &loops;
    StdHeader_ = room.StdHeader_;
    PageHeader_ = room.PageHeader_;
    hosts_ = room.hosts_;
    descriptorLimit_ = room.descriptorLimit_;
    // A connection's serial names its loop, so the room's streams know where each one is.
    wServer.SetSerialBase(uint64_t(loop + 1) << kLoopSerialShift);
    for (const RoomStreamSet& roomSet : room.streamSets_) {
        Form1* roomForm = room_;
        LoopStreams* set = roomSet.set;
        StreamSet::Options options = roomSet.options;
        options.workWaiting = [this] { return WorkWaiting(); };  // the loop's own work, not the room's
        options.releasedReplies = [this] { return heldRoomReplies_; };
        streamShares_.push_back(std::make_unique<LoopStreamShare>(wServer, options, [roomForm, set](StreamSet::Id id) {
            roomForm->mailbox_->Post([set, id] { set->Gone(id); });
        }));
    }
    // A stream's connection that ends is reported to the room within the turn.
    wServer.OnStreamEnded([this] {
        if (std::exchange(goneCheckQueued_, true)) return;
        wServer.AtEndOfTurn([this] {
            goneCheckQueued_ = false;
            for (const auto& share : streamShares_) share->ReportGone();
        });
    });
    wServer.OnCountsChanged([this](const std::string& address, int held, int gathering, SlotRef who) {
        allLoops_->Shares().Changed(loop_, address, held, gathering, who);
    });
    // The room's outputs write every loop's lines, in the order they were made; the window, on
    // the room's thread, is sent them in a batch at the end of each turn.
    Mailbox* roomMailbox = room.mailbox_.get();
    const auto post = [roomMailbox](std::function<void()> work) { roomMailbox->Post(std::move(work)); };
    stdout_.Forward(room.stdout_, post);
    stderr_.Forward(room.stderr_, post);
    if (options_.window)
        for (auto [mine, theirs] : {std::pair{&List1, &room.List1}, {&List2, &room.List2}})
            mine->RelayTo([this, theirs](std::string line) { Relay(theirs, std::move(line)); });
}

void Form1::StartAccepting(const Form1& room) {
    wListen.GiveWay = [this] { return allLoops_->HoldsMoreThanItsShare(loop_); };
    if (const Result<void> sharing = wListen.ListenWith(room.wListen); !sharing)
        Notice("loop " + std::to_string(loop_ + 1) + " cannot accept connections: " + sharing.Error());
}

int Form1::HeldBy(const std::string& address) const {
    return allLoops_ ? allLoops_->HeldBy(address) : wServer.HeldBy(address);
}

int Form1::ServingFor(const std::string& address) const {
    return allLoops_ ? allLoops_->Shares().ServingFor(address) : wServer.ServingFor(address);
}

bool Form1::CloseOldestIdle(const std::string& address) {
    // With several loops, the oldest of every loop's, which its own loop closes.
    return allLoops_ ? allLoops_->CloseOldestIdle(address) : wServer.CloseOldestIdle(address);
}

void Form1::CloseIdle(SlotRef connection) {
    AssertOwnThread();
    SocketControl* sock = connection.Find(wServer);
    if (sock && sock->AwaitingRequest()) sock->Close();  // it may have asked for something since
}

void Form1::Notice(std::string_view line) {
    if (room_)
        Relay(nullptr, std::string(line));
    else
        notices_.Report(line);
}

void Form1::Relay(LogList* log, std::string line) {
    if (relayed_.empty()) wServer.AtEndOfTurn([this] { SendRelayed(); });
    relayed_.emplace_back(log, std::move(line));
}

void Form1::SendRelayed() {
    Form1* room = room_;
    room->mailbox_->Post([room, lines = std::move(relayed_)] {
        for (const auto& [log, line] : lines) {
            if (log)
                log->ShowLine(line);
            else
                room->Notice(line);
        }
    });
    relayed_.clear();
}

void Form1::NoteLoginNotice() {
    std::string notice = LoginNotice ? LoginNotice() : std::string();
    std::lock_guard lock(loginNoticeMutex_);
    loginNoticeSeen_ = std::move(notice);
}

std::string Form1::LoopLoginNotice() const {
    std::lock_guard lock(room_->loginNoticeMutex_);
    return room_->loginNoticeSeen_;
}

int Form1::LoopOfConnection(SlotRef slot) { return int(slot.serial >> kLoopSerialShift) - 1; }

std::unique_ptr<StreamSet> Form1::MakeStreams(StreamSet::Options options) {
    if (options_.loops <= 1) return std::make_unique<Streams>(wServer, options);
    auto set = std::make_unique<LoopStreams>(*this, streamSets_.size());
    streamSets_.push_back({options, set.get()});
    return set;
}

void Form1::ToLoopStreams(int loop, size_t set, std::vector<std::function<void(LoopStreamShare&)>> requests) {
    AssertOwnThread();
    loops_->Post(loop, [set, requests = std::move(requests)](Form1& form) {
        form.AssertOwnThread();
        for (const auto& request : requests) request(*form.streamShares_[set]);
    });
}

QCoro::Task<> Form1::AnswerForLoop(SlotRef slot, HttpRequest request,
                                   std::function<void(std::optional<Reply>, bool held)> answer) {
    AssertOwnThread();
    std::optional<Reply> reply;
    try {
        reply.emplace(routes_.Find(request.Page)(slot, request));
        // The keeper is the room's: it opens the stream here, and the set hands the opening to
        // the loop, after the room's earlier requests; the loop only keeps the connection.
        if (reply->KeepsOpen()) {
            reply->Keep(slot);
            reply.emplace(Reply::Stream([](SlotRef) {}));
        }
    } catch (const std::exception& e) {
        Trace("a loop's request for ", request.Page, " failed: ", e.what());
        reply.reset();
    } catch (...) {
        reply.reset();
    }
    // A room page may have closed the room to newcomers, or opened it again.
    NoteLoginNotice();
    // Nothing goes out about a change of this turn before the store holds it.
    const bool held = storeCommit_.Pending();
    if (held) co_await storeCommit_.Committed();
    answer(std::move(reply), held);
}
