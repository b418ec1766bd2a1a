/*
 * Runs an HTTP/1.1 server on a kernel-chosen loopback port with one background thread that handles
 * connections one at a time. Each connection is read up to the blank line, then through a
 * Content-Length or chunked body; the request is recorded under mutex_ and answered with the
 * handler's response, or "{}" when no handler is set, and the connection is closed. An eventfd is
 * polled alongside both the accept wait and every read wait, so Stop can interrupt either. Stop is
 * idempotent and also runs in the destructor.
 */
#include "tests/support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <stdexcept>

namespace duskmere::test {

namespace {

// A client that stops sending is given up on after this long, so a broken test cannot hang the server.
constexpr int kIdleTimeoutMs = 10'000;
// The header block is abandoned once the buffer passes this size without a blank line; the check
// runs before each read, so up to one 64 KiB chunk more may arrive first.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Different lengths compare unequal because std::equal is given both ranges. The unsigned char
// cast keeps tolower defined for bytes above 127.
bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Any unlisted code is sent with the generic phrase "Status", though the number itself is still
// correct.
const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

bool LoopbackRequest::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return EqualsIgnoringCase(header.first, name); });
}

// Returns the first match, or an empty string when absent, so use HasHeader to tell a missing
// header from an empty one.
std::string LoopbackRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoringCase(key, name)) return value;
    }
    return {};
}

// The zeroed address has port 0, so bind picks a free port and getsockname reads it back. On
// failure both descriptors are closed before throwing because the destructor will not run. The
// thread starts last so Serve sees valid descriptors.
LoopbackHttpServer::LoopbackHttpServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || stop_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listen_fd_ >= 0) close(listen_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        throw std::runtime_error("loopback HTTP server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

std::string LoopbackHttpServer::Url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

void LoopbackHttpServer::SetHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<LoopbackRequest> LoopbackHttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// The eventfd write leaves the counter nonzero and nothing reads it, so every later poll sees
// stop_fd_ ready. Descriptors close only after join so the thread never polls a closed one.
void LoopbackHttpServer::Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(stop_fd_, &one, sizeof one);
    thread_.join();
    close(listen_fd_);
    close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
}

// While one connection is handled, others wait in the listen backlog of 64; on Stop any still
// queued are dropped.
void LoopbackHttpServer::Serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop wins even when a connection is also ready.
        if (fds[1].revents != 0) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        // Disables Nagle so small paced pieces leave immediately; failure is ignored.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A non-numeric chunk size or Content-Length throws from stoul or stoull, ending only this
        // connection.
        try {
            HandleConnection(fd);
        } catch (const std::exception&) {
            // A malformed request only ends its own connection.
        }
        close(fd);
    }
}

// Appends what arrives next; false on end of stream, an error, the idle timeout or Stop.
bool LoopbackHttpServer::ReadMore(int fd, std::string& buffer) {
    // Returns after a single recv, so callers loop until their own condition holds.
    char chunk[65536];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, kIdleTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents != 0) return false;
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

bool LoopbackHttpServer::SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; that case returns
        // false instead.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The request line needs two spaces: "GET /a HTTP/1.1" gives method "GET" and target "/a". Header
// lines without a colon are skipped.
void LoopbackHttpServer::HandleConnection(int fd) {
    std::string buffer;
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes || !ReadMore(fd, buffer)) return;
    }

    LoopbackRequest request;
    std::string_view head(buffer.data(), header_end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    // For head "GET / HTTP/1.1\r\nHost: x", line_end is 14, start 16, the next find is npos, so
    // the line is "Host: x" and the loop ends.
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(TrimBlanks(line.substr(colon + 1))));
    }

    // Answered before reading the body so a client waiting for 100 Continue sends it.
    if (EqualsIgnoringCase(request.Header("Expect"), "100-continue") &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;

    // The body: exactly the announced length, or the chunks of a chunked body, as raw bytes.
    const bool keep = keep_bodies_;
    // Body bytes that arrived along with the headers.
    std::string rest = buffer.substr(header_end + 4);
    buffer.clear();
    // body_bytes always counts, so size checks work even when keep_bodies_ leaves body empty.
    const auto take = [&](std::string_view bytes) {
        request.body_bytes += bytes.size();
        if (keep) request.body.append(bytes);
    };
    // For "5\r\nhello\r\n0\r\n\r\n": size 5 needs 1+2+5+2=10 bytes, takes "hello", erases 10; then
    // size 0 consumes "0\r\n\r\n" and stops. A stream ending mid-chunk returns before the request
    // is recorded.
    if (EqualsIgnoringCase(request.Header("Transfer-Encoding"), "chunked")) {
        while (true) {
            std::size_t size_end;
            while ((size_end = rest.find("\r\n")) == std::string::npos) {
                if (!ReadMore(fd, rest)) return;
            }
            const std::size_t size = std::stoul(rest.substr(0, size_end), nullptr, 16);
            while (rest.size() < size_end + 2 + size + 2) {
                if (!ReadMore(fd, rest)) return;
            }
            take(std::string_view(rest).substr(size_end + 2, size));
            rest.erase(0, size_end + 2 + size + 2);
            if (size == 0) break;
        }
    } else if (request.HasHeader("Content-Length")) {
        // With Content-Length 10 and 4 bytes in rest, 4 are taken, 6 remain and another read
        // follows; an early end marks the body incomplete.
        std::uint64_t remaining = std::stoull(request.Header("Content-Length"));
        while (true) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, rest.size()));
            take(std::string_view(rest).substr(0, count));
            rest.erase(0, count);
            remaining -= count;
            if (remaining == 0) break;
            if (!ReadMore(fd, rest)) {
                request.body_complete = false;
                break;
            }
        }
    }

    // The handler is copied under the lock and called outside it, so it may itself call Requests
    // or SetHandler.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    // An incomplete request stays recorded but gets no reply.
    if (!request.body_complete) return;
    LoopbackResponse response;
    if (handler)
        response = handler(request);
    else
        response.body = "{}";

    std::string reply =
        "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
    // Content-Length reports the full body even when cut_after truncates: a 100-byte body cut at
    // 40 announces 100 and sends 40.
    const bool bodiless = response.status == 204 || response.status == 304;
    if (response.send_content_length && !bodiless)
        reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    std::string_view body = response.body;
    if (response.cut_after) body = body.substr(0, *response.cut_after);
    if (!SendAll(fd, reply)) return;
    // piece_bytes 0 sends the body in one piece; the max keeps the step nonzero. A 10-byte body
    // with pieces of 4 goes out as 4, 4, 2, each after the pause.
    const std::size_t piece =
        response.piece_bytes == 0 ? std::max<std::size_t>(body.size(), 1) : response.piece_bytes;
    for (std::size_t offset = 0; offset < body.size(); offset += piece) {
        if (response.piece_pause.count() > 0) std::this_thread::sleep_for(response.piece_pause);
        if (!SendAll(fd, body.substr(offset, piece))) return;
    }
    // Half-closing marks the end of the response; the drain then waits until the client closes,
    // the idle timeout passes or Stop runs.
    shutdown(fd, SHUT_WR);
    // Wait for the client to close, so it reads everything before the socket goes away.
    std::string ignored;
    while (ReadMore(fd, ignored)) ignored.clear();
}

}  // namespace duskmere::test
