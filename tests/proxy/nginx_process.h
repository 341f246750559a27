// NginxProcess: one Debian nginx for one test, run as an ordinary process in a temporary folder
// of its own: its configuration, pid file, error and access logs and every temporary path are there, it stays
// in the foreground (daemon off), and it listens on a loopback port that was free a moment before.
// As root it keeps its workers root too (they could not reach the folder otherwise). It ends with
// the test process, should that be killed, and Stop() or the destructor ends it and removes the
// folder.
//
// ServerBlockFromReadme() takes the README's nginx server block, as the README shows it, and
// makes it one for the test: the TLS lines go, it listens on the test's port, passes to the test's
// framechat, and waits `readTimeout` for a quiet upstream.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

class NginxProcess {
public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";
    static bool Available();

    NginxProcess() = default;
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    // Starts nginx with the http block's `serverBlock`, in which %PORT% stands for the port it is
    // to listen on; returns once it accepts connections. False, with the reason, when it does not.
    bool Start(const std::string& serverBlock, std::string& error);
    uint16_t Port() const { return port_; }
    // Ends nginx at once (its fast shutdown), however many connections it holds.
    void Stop();
    std::string ErrorLog() const;
    // What nginx logged of each request, in its default ("combined") format, as an operator keeps it.
    std::string AccessLog() const;

private:
    static std::string FileText(const std::string& path);
    bool StartOnce(const std::string& serverBlock, std::string& error);

    std::string folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The README's server block, for the test: `readTimeout` is nginx time text ("2s"); empty leaves
// the read timeout out, so that nginx's default (60 s) applies. nullopt, with the reason, when the
// README has no such block or it lacks a line the test has to change.
std::optional<std::string> ServerBlockFromReadme(const std::string& readmePath, uint16_t framechatPort,
                                                 const std::string& readTimeout, std::string& error);
