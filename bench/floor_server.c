/* The floor for one-shot pages: the least a server on this machine can do per request. One
 * thread, one level-triggered epoll set; it accepts, reads until the request line is complete,
 * writes a fixed header and the file (loaded once at start), shuts down the sending side and
 * closes. No parsing, routing, logging or pages read per request: what it costs is the price of
 * the sockets alone, which is what framechat is compared with.
 *
 * Usage: floor_server --port N --file PATH [--processes P] (0 picks a free port; it is named on
 * standard error as "floor_server: listening on port N"). With P processes (1 by default), P - 1
 * children are forked after the socket listens, each with an epoll set of its own that watches
 * the one listening socket exclusively (EPOLLEXCLUSIVE, so a connection wakes one of them): the
 * floor for as many cores, as nginx with as many workers shares its socket. Loopback only. Limits: a request line must arrive
 * within kRequestCap bytes; a connection that makes no progress for kIdleLimitMs is closed; at
 * most kMaxConnections at once (more wait in the backlog). Ends on SIGTERM or SIGINT.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    kMaxConnections = 65536, /* descriptors at or above this are closed at once */
    kRequestCap = 8192,
    kMaxEvents = 256,
    kBacklog = 1024,
    kIdleLimitMs = 10000,
    kSweepMs = 1000,
    kFileCap = 1 << 20,
};

/* framechat's header for its pages, so both send the same bytes. */
static const char kHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n";

struct Conn {
    int open;
    int sending;
    size_t received, sent;
    long long lastMs;
};

static struct Conn *conns;
static char *reply;
static size_t replySize;
static volatile sig_atomic_t stopping;

static long long NowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void OnSignal(int sig) {
    (void)sig;
    stopping = 1;
}

static void Close(int fd) {
    conns[fd].open = 0;
    close(fd); /* also leaves the epoll set */
}

/* Sends what is left of the reply; once all is out, shuts the sending side and closes. */
static void Send(int ep, int fd) {
    struct Conn *c = &conns[fd];
    while (c->sent < replySize) {
        ssize_t n = send(fd, reply + c->sent, replySize - c->sent, MSG_NOSIGNAL);
        if (n > 0) {
            c->sent += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
            if (!c->sending) epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
            c->sending = 1;
            return;
        } else {
            Close(fd);
            return;
        }
    }
    /* What the peer sent beyond the line is read first: closing over unread input resets. */
    char drop[4096];
    while (recv(fd, drop, sizeof drop, 0) > 0) {
    }
    shutdown(fd, SHUT_WR);
    Close(fd);
}

static void Receive(int ep, int fd) {
    struct Conn *c = &conns[fd];
    char buf[kRequestCap];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        Close(fd);
        return;
    }
    c->received += (size_t)n;
    if (memchr(buf, '\n', (size_t)n) != NULL) {
        Send(ep, fd);
    } else if (c->received >= kRequestCap) {
        Close(fd);
    }
}

static int Listen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, (struct sockaddr *)&a, sizeof a) < 0 || listen(fd, kBacklog) < 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) < 0) {
        perror("floor_server: listen");
        exit(1);
    }
    fprintf(stderr, "floor_server: listening on port %d\n", ntohs(a.sin_port));
    return fd;
}

static void LoadReply(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        perror(path);
        exit(1);
    }
    reply = malloc(sizeof kHeader - 1 + kFileCap);
    if (reply == NULL) exit(1);
    memcpy(reply, kHeader, sizeof kHeader - 1);
    size_t n = fread(reply + sizeof kHeader - 1, 1, kFileCap, f);
    if (!feof(f)) {
        fprintf(stderr, "floor_server: %s is larger than %d bytes\n", path, kFileCap);
        exit(1);
    }
    fclose(f);
    replySize = sizeof kHeader - 1 + n;
}

int main(int argc, char **argv) {
    int port = -1, processes = 1;
    const char *file = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--file") == 0) file = argv[i + 1];
        else if (strcmp(argv[i], "--processes") == 0) processes = atoi(argv[i + 1]);
    }
    if (argc % 2 == 0 || port < 0 || port > 65535 || file == NULL || processes < 1 || processes > 64) {
        fprintf(stderr, "usage: floor_server --port N --file PATH [--processes P]\n");
        return 2;
    }
    LoadReply(file);
    conns = calloc(kMaxConnections, sizeof *conns);
    if (conns == NULL) return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    const int listener = Listen(port);
    pid_t children[64];
    int forked = 0;
    for (int i = 1; i < processes; ++i) {
        const pid_t child = fork();
        if (child < 0) {
            perror("floor_server: fork");
            break;
        }
        if (child == 0) {
            forked = 0;
            prctl(PR_SET_PDEATHSIG, SIGTERM); /* a child never outlives the floor */
            break;
        }
        children[forked++] = child;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN | (processes > 1 ? EPOLLEXCLUSIVE : 0), .data.fd = listener};
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) < 0) {
        perror("floor_server: epoll");
        return 1;
    }
    struct epoll_event events[kMaxEvents];
    long long nextSweep = NowMs() + kSweepMs;
    while (!stopping) {
        int n = epoll_wait(ep, events, kMaxEvents, kSweepMs);
        const long long now = NowMs();
        for (int e = 0; e < n; ++e) {
            const int fd = events[e].data.fd;
            if (fd == listener) {
                int peer;
                while ((peer = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    struct epoll_event pev = {.events = EPOLLIN, .data.fd = peer};
                    if (peer >= kMaxConnections || epoll_ctl(ep, EPOLL_CTL_ADD, peer, &pev) < 0) {
                        close(peer);
                        continue;
                    }
                    conns[peer] = (struct Conn){.open = 1, .lastMs = now};
                }
                continue;
            }
            if (!conns[fd].open) continue;
            conns[fd].lastMs = now;
            if (conns[fd].sending) Send(ep, fd);
            else Receive(ep, fd);
        }
        if (now >= nextSweep) {
            for (int fd = 0; fd < kMaxConnections; ++fd)
                if (conns[fd].open && now - conns[fd].lastMs > kIdleLimitMs) Close(fd);
            nextSweep = now + kSweepMs;
        }
    }
    for (int i = 0; i < forked; ++i) kill(children[i], SIGTERM);
    for (int i = 0; i < forked; ++i) waitpid(children[i], NULL, 0);
    return 0;
}
