// Client: one TCP connection to the server under test, from 127.0.0.1 or from another loopback
// address. Every read is bounded by a time limit (poll), so a server that stalls fails the test
// instead of hanging it. Bytes read past what a call asked for stay buffered for the next call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

class Client {
public:
    static constexpr std::chrono::milliseconds kReadLimit{10000};

    // How a read ended.
    enum class End { Data, Eof, Reset, Timeout };

    struct Reply {
        std::string data;
        End end = End::Timeout;
        bool Eof() const { return end == End::Eof; }
    };

    Client() = default;
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port, bound first to `localAddress` when one is given. A receive
    // buffer size above 0 is set before connecting (a small one makes a slow reader).
    bool Connect(uint16_t port, const std::string& localAddress = {}, int receiveBuffer = 0);
    bool Send(std::string_view data);
    // Tells the server that nothing more will be sent; its reply can still be read.
    void ShutdownWrite();
    void Close();
    bool Connected() const { return fd_ >= 0; }

    // Exactly n bytes, or what came before the limit, the server's close or a reset.
    Reply ReadExactly(size_t n, std::chrono::milliseconds limit = kReadLimit);
    // Everything up to and including the first `delimiter`.
    Reply ReadThrough(std::string_view delimiter, std::chrono::milliseconds limit = kReadLimit);
    // Everything until the server closes its sending side.
    Reply ReadToEof(std::chrono::milliseconds limit = kReadLimit);
    // What arrives within `span`; end is Timeout when the connection stayed open and quiet.
    Reply ReadFor(std::chrono::milliseconds span);
    // What is there already, or else the next arrival, at most `max` bytes.
    Reply ReadSome(size_t max, std::chrono::milliseconds limit = kReadLimit);

private:
    // Reads once into the buffer, waiting at most until `deadline`.
    End Fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
    bool reset_ = false;
};

// For readable test failures.
inline void PrintTo(Client::End end, std::ostream* os) {
    static const char* const names[] = {"Data", "Eof", "Reset", "Timeout"};
    *os << names[int(end)];
}

// One request on a connection of its own: connect, send, read until the server closes.
Client::Reply Exchange(uint16_t port, std::string_view request, const std::string& localAddress = {},
                       std::chrono::milliseconds limit = Client::kReadLimit);
