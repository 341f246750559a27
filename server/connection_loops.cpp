#include "server/connection_loops.h"

#include "server/form1.h"
#include "server/mailbox.h"

#include <QEventLoop>

#include <future>
#include <memory>
#include <unistd.h>

ConnectionLoops::ConnectionLoops(Form1& room, int count) : shares_(count) {
    loops_.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        // Shared with the thread: this side may go on (and drop its promise) the moment the value
        // is set, while set_value is still returning on the loop's side.
        auto started = std::make_shared<std::promise<std::pair<Form1*, Mailbox*>>>();
        std::future<std::pair<Form1*, Mailbox*>> ready = started->get_future();
        Loop& loop = loops_[size_t(i)];
        loop.thread.reset(QThread::create([&room, i, started, this] {
            Form1 form(room.LoopOptions());
            form.ServeFor(room, i, *this);
            started->set_value({&form, &form.LoopMailbox()});
            QEventLoop events;
            events.exec();
            form.LoopMailbox().Close();
        }));
        loop.thread->setObjectName(QString("loop %1").arg(i + 1));
        loop.thread->start();
        const auto [form, mailbox] = ready.get();
        loop.form = form;
        loop.mailbox = mailbox;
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
