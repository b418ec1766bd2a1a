#pragma once
// A loopback TCP relay that records what crosses it: put between a client and a loopback server, it keeps the
// raw bytes each connection sent upstream and counts the bytes that came back, so tests and benchmarks can
// see exactly what went over the wire.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace duskmere::test {

class RecordingProxy {
  public:
    struct Exchange {
        std::string sent;  // every byte the client sent on the connection
        std::uint64_t received_bytes = 0;
    };

    // Listens on a free port of 127.0.0.1 and relays every connection to 127.0.0.1:upstream_port.
    explicit RecordingProxy(std::uint16_t upstream_port);
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Connections closed so far, in the order they closed.
    std::vector<Exchange> Exchanges() const;
    // Waits until at least count connections have closed; false at the deadline.
    bool WaitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the exchanges recorded so far satisfy done; false at the deadline.
    bool WaitUntil(const std::function<bool(const std::vector<Exchange>&)>& done,
                   std::chrono::milliseconds timeout) const;
    void Clear();

  private:
    void AcceptLoop();
    void Relay(int client_fd);

    std::uint16_t upstream_port_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd: readable once the proxy shuts down
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Exchange> exchanges_;
    std::vector<std::thread> relays_;
};

}  // namespace duskmere::test
