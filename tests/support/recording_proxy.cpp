#include "tests/support/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace duskmere::test {

namespace {

// Port 0 makes bind take a free port chosen by the kernel, which the constructor reads back with
// getsockname.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

RecordingProxy::RecordingProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Any failed step closes whatever was opened and throws before the thread starts, so a
    // half-built proxy never runs.
    if (listen_fd_ < 0 || stop_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listen_fd_ >= 0) close(listen_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        throw std::runtime_error("recording proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once port_ is known, because the thread reads listen_fd_ and stop_fd_ right
    // away.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

RecordingProxy::~RecordingProxy() {
    // Nothing ever reads the eventfd back, so after this single write it stays readable and every
    // poll that watches it returns, in the acceptor and in all relays alike.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(stop_fd_, &one, sizeof one);
    acceptor_.join();
    // The acceptor is gone, so no relay is added any more.
    for (std::thread& relay : relays_) relay.join();
    // The descriptors are closed only after every thread is joined, so no poll is still using
    // them.
    close(listen_fd_);
    close(stop_fd_);
}

std::vector<RecordingProxy::Exchange> RecordingProxy::Exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

bool RecordingProxy::WaitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked again after each notify from Relay; at the deadline wait_for
    // returns its last value, so a count reached just in time still gives true.
    return changed_.wait_for(lock, timeout, [&] { return exchanges_.size() >= count; });
}

bool RecordingProxy::WaitUntil(const std::function<bool(const std::vector<Exchange>&)>& done,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // done runs with mutex_ held, so it must not call Exchanges, Clear or a wait method:
    // std::mutex is not recursive and the call would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return done(exchanges_); });
}

void RecordingProxy::Clear() {
    std::lock_guard lock(mutex_);
    // Relays that are still open append their exchanges later, so a Clear during traffic does not
    // stop new entries.
    exchanges_.clear();
}

void RecordingProxy::AcceptLoop() {
    while (true) {
        std::array<pollfd, 2> watched{{{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (poll(watched.data(), watched.size(), -1) < 0) continue;
        // Stop is checked before accepting, so a connection that arrives during shutdown is not
        // taken.
        if (watched[1].revents != 0) return;
        if ((watched[0].revents & POLLIN) == 0) continue;
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Only this thread adds to relays_, and the destructor joins it before touching the
        // vector, so no lock is needed here.
        relays_.emplace_back([this, client] { Relay(client); });
    }
}

void RecordingProxy::Relay(int client_fd) {
    Exchange exchange;
    const int upstream_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in upstream = Loopback(upstream_port_);
    // When the upstream cannot be reached, the client is closed and no Exchange is recorded, so
    // WaitForExchanges does not count this connection.
    if (upstream_fd < 0 ||
        connect(upstream_fd, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
        if (upstream_fd >= 0) close(upstream_fd);
        close(client_fd);
        return;
    }
    // Each direction runs until its reader sees the end; the end is passed on as a half close.
    bool client_open = true;
    bool upstream_open = true;
    std::array<char, 65536> buffer{};
    while (client_open || upstream_open) {
        // A negative descriptor makes poll skip that entry, so a direction that has ended is no
        // longer watched while the other one drains.
        std::array<pollfd, 3> watched{{{client_open ? client_fd : -1, POLLIN, 0},
                                       {upstream_open ? upstream_fd : -1, POLLIN, 0},
                                       {stop_fd_, POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) continue;
        // Shutdown drops a connection that is still open; what was seen so far is still recorded
        // below.
        if (watched[2].revents != 0) break;
        for (int side = 0; side < 2; ++side) {
            if (watched[side].revents == 0) continue;
            const int from = side == 0 ? client_fd : upstream_fd;
            const int to = side == 0 ? upstream_fd : client_fd;
            // One read per ready side in each round; both sides share the 64 KiB buffer because
            // they are handled one after the other.
            const ssize_t count = read(from, buffer.data(), buffer.size());
            // A count of 0 is end of stream and a negative count is an error; either one ends this
            // direction.
            bool ended = count <= 0;
            for (ssize_t done = 0; !ended && done < count;) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would kill the test process.
                const ssize_t written = send(to, buffer.data() + done, count - done, MSG_NOSIGNAL);
                if (written <= 0)
                    ended = true;
                else
                    done += written;
            }
            // Bytes are recorded as read, even when forwarding failed partway: if the client sends
            // 100 bytes and the upstream takes 40 before failing, all 100 appear in sent.
            if (count > 0) {
                if (side == 0)
                    exchange.sent.append(buffer.data(), count);
                else
                    exchange.received_bytes += count;
            }
            if (ended) {
                // The half close passes the end on to the other peer, so a server that has read a
                // whole request can still send its reply back.
                shutdown(to, SHUT_WR);
                (side == 0 ? client_open : upstream_open) = false;
            }
        }
    }
    close(upstream_fd);
    close(client_fd);
    {
        std::lock_guard lock(mutex_);
        exchanges_.push_back(std::move(exchange));
    }
    // Notified after the lock is released; each waiter checks its own condition again.
    changed_.notify_all();
}

}  // namespace duskmere::test
