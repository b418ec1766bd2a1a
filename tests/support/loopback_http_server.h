#pragma once
// A small programmable HTTP/1.1 server on a free port of 127.0.0.1 for tests and benchmarks of the HTTP
// client. A test sets the handler that answers, then inspects every request as it arrived: method, target,
// headers in wire order and the raw body bytes. Each connection carries one exchange and is closed after the
// answer, so a reply without Content-Length (ended by the close) and a reply cut off mid-body can both be
// staged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace duskmere::test {

struct LoopbackRequest {
    std::string method;
    std::string target;                                        // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // raw bytes; empty when bodies are not kept
    std::uint64_t body_bytes = 0;                              // counted even when the body is not kept
    bool body_complete = true;  // false when the connection ended before the announced length arrived

    bool HasHeader(std::string_view name) const;
    // The first header of that name (case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
};

struct LoopbackResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool send_content_length = true;       // false: the body ends when the connection closes
    std::optional<std::size_t> cut_after;  // announce the whole body, close after this many bytes of it
    // When set, the body goes out in pieces of this size with a pause before each: a slow but moving reply.
    std::size_t piece_bytes = 0;
    std::chrono::milliseconds piece_pause{0};
};

class LoopbackHttpServer {
  public:
    using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

    // Listens at once; until a handler is set every request gets 200 with the body "{}".
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url(std::string_view path_and_query = "/") const;

    void SetHandler(Handler handler);
    // Benchmarks moving large bodies only count them.
    void KeepBodies(bool keep) { keep_bodies_ = keep; }

    std::vector<LoopbackRequest> Requests() const;
    std::size_t RequestCount() const;

    // Closes the listening socket and waits for the server thread; a later connection is refused.
    void Stop();

  private:
    void Serve();
    void HandleConnection(int fd);
    bool ReadMore(int fd, std::string& buffer);
    bool SendAll(int fd, std::string_view bytes);

    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::atomic<bool> keep_bodies_{true};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<LoopbackRequest> requests_;
    std::thread thread_;
};

}  // namespace duskmere::test
