#include "server/connection_loops.h"

#include "server/form1.h"
#include "server/mailbox.h"

#include <QEventLoop>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {
// The cores this process may run on, sorted.
std::vector<int> AllowedCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &allowed)) cores.push_back(core);
    return cores;
}

// Keeps the calling thread on `core`; empty, or why it cannot.
std::string PinTo(int core) {
    if (core < 0) return "no core is known to be free for it";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    const int failed = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    return failed ? "cannot keep it on core " + std::to_string(core) + ": " + std::strerror(failed) : std::string();
}
}  // namespace

int ConnectionLoops::CoreOf(int loop, int count, const std::vector<int>& cores) {
    if (cores.empty() || loop < 0) return -1;
    if (int(cores.size()) > count) return cores[size_t(loop) + 1];
    return cores[size_t(loop) % cores.size()];
}

ConnectionLoops::ConnectionLoops(Form1& room, int count, bool pinned) : shares_(count) {
    loops_.resize(size_t(count));
    const std::vector<int> cores = pinned ? AllowedCores() : std::vector<int>();
    for (int i = 0; i < count; ++i) {
        struct Started {
            Form1* form = nullptr;
            Mailbox* mailbox = nullptr;
            std::string unpinned;  // why the loop is not pinned as asked
        };
        // Shared with the thread: this side may go on (and drop its promise) the moment the value
        // is set, while set_value is still returning on the loop's side.
        auto started = std::make_shared<std::promise<Started>>();
        std::future<Started> ready = started->get_future();
        Loop& loop = loops_[size_t(i)];
        const int core = pinned ? CoreOf(i, count, cores) : -1;
        loop.thread.reset(QThread::create([&room, i, started, pinned, core, this] {
            // Before anything of the loop's is built, so its memory is the core's own from the start.
            const std::string unpinned = pinned ? PinTo(core) : std::string();
            Form1 form(room.LoopOptions());
            form.ServeFor(room, i, *this);
            started->set_value({&form, &form.LoopMailbox(), unpinned});
            QEventLoop events;
            events.exec();
            form.LoopMailbox().Close();
        }));
        loop.thread->setObjectName(QString("loop %1").arg(i + 1));
        loop.thread->start();
        Started loopStarted = ready.get();
        loop.form = loopStarted.form;
        loop.mailbox = loopStarted.mailbox;
        if (!loopStarted.unpinned.empty())
            unpinned_.push_back("loop " + std::to_string(i + 1) + " runs unpinned: " + loopStarted.unpinned);
    }
}

void ConnectionLoops::StartAccepting(const Form1& room) {
    // Waits for every loop: once the server says it listens, each loop holds its share of the
    // socket, and the descriptors it holds of its own are all there.
    std::vector<std::future<void>> started;
    for (size_t i = 0; i < loops_.size(); ++i) {
        auto done = std::make_shared<std::promise<void>>();
        started.push_back(done->get_future());
        Post(int(i), [&room, done](Form1& form) {
            form.StartAccepting(room);
            done->set_value();
        });
    }
    for (auto& done : started) done.wait();
}

ConnectionLoops::~ConnectionLoops() {
    for (Loop& loop : loops_) loop.thread->quit();
    for (Loop& loop : loops_) loop.thread->wait();
}

bool ConnectionLoops::HoldsMoreThanItsShare(int loop) const {
    // A connection or two of difference is no reason to wait; a sixteenth of a large share is.
    constexpr size_t kShareMargin = 8;
    const size_t mine = loops_[size_t(loop)].form->wServer.OpenDescriptors();
    size_t fewest = mine;
    for (const Loop& other : loops_) fewest = std::min(fewest, other.form->wServer.OpenDescriptors());
    return mine > fewest + kShareMargin + fewest / 16;
}

size_t ConnectionLoops::OpenDescriptors() const {
    size_t open = 0;
    for (const Loop& loop : loops_) open += loop.form->wServer.OpenDescriptors();
    return open;
}

bool ConnectionLoops::CloseOldestIdle(const std::string& address) {
    const std::optional<AddressShares::Idle> oldest = shares_.OldestIdle(address);
    if (!oldest) return false;
    Post(oldest->loop, [connection = oldest->connection](Form1& form) { form.CloseIdle(connection); });
    return true;
}

void ConnectionLoops::ShedLingering(size_t count) {
    ForEach([count](Form1& form) { form.wServer.ShedLingering(count); });
}

void ConnectionLoops::ForEach(std::function<void(Form1&)> work) {
    for (Loop& loop : loops_) {
        Form1* form = loop.form;
        loop.mailbox->Post([form, work] { work(*form); });
    }
}

void ConnectionLoops::Post(int loop, std::function<void(Form1&)> work) {
    Form1* form = loops_[size_t(loop)].form;
    loops_[size_t(loop)].mailbox->Post([form, work = std::move(work)] { work(*form); });
}
