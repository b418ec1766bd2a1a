#include "core/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string_view>

#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LoopbackRequest;
using test::LoopbackResponse;
using namespace std::chrono_literals;

constexpr std::uint32_t kTimeout = 10;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> TemporaryFiles(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") found.push_back(entry.path().string());
    }
    return found;
}

// True when the text has the shape of the pattern: '9' stands for a decimal digit, 'X' for an upper-case hex
// digit, every other character for itself.
bool HasShape(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (pattern[i] == '9'   ? !digit
            : pattern[i] == 'X' ? !(digit || (c >= 'A' && c <= 'F'))
                                : c != pattern[i])
            return false;
    }
    return true;
}

LoopbackResponse Reply(int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    LoopbackResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// Bytes that show any reordering or loss: position-dependent, not a repeating pattern of small period.
std::string PatternBytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct ProgressLog {
    std::vector<double> fractions;
    std::vector<std::string> texts;
    ProgressCallback Callback() {
        return [this](double fraction, const std::string& text) {
            fractions.push_back(fraction);
            texts.push_back(text);
        };
    }
};

class HttpClientTest : public ::testing::Test {
  protected:
    // Loopback traffic must never go through a proxy from the environment.
    test::ScopedEnv no_proxy_{"no_proxy", "*"};
    test::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
    test::LoopbackHttpServer server_;
    test::TempFolder folder_;
    HttpClient client_{nullptr};
};

// ---- ParseUrl ----

TEST_F(HttpClientTest, ParseUrlSplitsHostPortAndPathWithQuery) {
    struct Case {
        std::string url;
        std::string host;
        std::string path;
        std::uint16_t port;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"http://example.com/a/b?x=1&y=2", "example.com", "/a/b?x=1&y=2", 80, false},
        {"https://saves.example:8443/savegame.php?action=status", "saves.example",
         "/savegame.php?action=status", 8443, true},
        {"https://saves.example", "saves.example", "/", 443, true},
        {"http://127.0.0.1:8787/Duskmere_Server.zip#part", "127.0.0.1", "/Duskmere_Server.zip", 8787, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = client_.ParseUrl(c.url);
        ASSERT_TRUE(parsed.success) << parsed.message;
        EXPECT_EQ(parsed.code, 200u);
        EXPECT_EQ(parsed.value.host, c.host);
        EXPECT_EQ(parsed.value.path, c.path);
        EXPECT_EQ(parsed.value.port, c.port);
        EXPECT_EQ(parsed.value.secure, c.secure);
    }
    for (const std::string url : {"", "not a url", "ftp://example.com/x", "http://", "/savegame.php",
                                  "http://example.com:99999/", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        const auto parsed = client_.ParseUrl(url);
        EXPECT_FALSE(parsed.success);
        EXPECT_EQ(parsed.message, "URL parse edilemedi: " + url);
        EXPECT_EQ(parsed.code, 0u);
    }
}

// ---- Send, GetJson, PostJson ----

TEST_F(HttpClientTest, GetJsonSendsTheQueryAndOnlyTheHeadersAskedFor) {
    server_.SetHandler([](const LoopbackRequest&) { return Reply(200, R"({"answer": 42})"); });
    const auto result = client_.GetJson(server_.Url("/savegame.php?action=status&x=%20y"), kTimeout);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.code, 200u);
    EXPECT_EQ(result.value, json({{"answer", 42}}));

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/savegame.php?action=status&x=%20y");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Orvel-DuskmereLauncher/1.0");
    EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
    EXPECT_FALSE(requests[0].HasHeader("Expect"));
}

TEST_F(HttpClientTest, CredentialsAndFragmentOfTheUrlAreNotSent) {
    const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server_.Port()) + "/x?a=1#frag";
    ASSERT_TRUE(client_.GetJson(url, kTimeout).success);
    const LoopbackRequest request = server_.Requests().at(0);
    EXPECT_EQ(request.target, "/x?a=1");
    EXPECT_FALSE(request.HasHeader("Authorization"));
}

TEST_F(HttpClientTest, StatusHandlingOfGetJsonAndPostJson) {
    struct Case {
        int status;
        std::string body;
        bool success;
        std::string get_message;
        std::string post_message;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {404, "missing", false, "HTTP GET hatasi: 404", "HTTP POST hatasi: 404 missing", 404},
        {500, "broken", false, "HTTP GET hatasi: 500", "HTTP POST hatasi: 500 broken", 500},
        {409, "locked", false, "HTTP GET hatasi: 409", "HTTP POST hatasi: 409 locked", 409},
        {201, "[1]", true, "", "", 201},
        {299, "{}", true, "", "", 299},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server_.SetHandler([&](const LoopbackRequest&) { return Reply(c.status, c.body); });
        const auto got = client_.GetJson(server_.Url("/x"), kTimeout);
        const auto posted = client_.PostJson(server_.Url("/x"), "{}", {}, kTimeout);
        EXPECT_EQ(got.success, c.success);
        EXPECT_EQ(got.message, c.get_message);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(posted.success, c.success);
        EXPECT_EQ(posted.message, c.post_message);
        EXPECT_EQ(posted.code, c.code);
        if (c.success) {
            EXPECT_EQ(got.value, json::parse(c.body));
        }
    }
}

TEST_F(HttpClientTest, EmptyOrBrokenJsonBodyIsAParseFailure) {
    for (const int status : {204, 200}) {
        SCOPED_TRACE(status);
        server_.SetHandler(
            [&](const LoopbackRequest&) { return Reply(status, status == 204 ? "" : "{oops"); });
        const auto got = client_.GetJson(server_.Url("/x"), kTimeout);
        const auto posted = client_.PostJson(server_.Url("/x"), "{}", {}, kTimeout);
        EXPECT_FALSE(got.success);
        EXPECT_EQ(got.code, 0u);
        EXPECT_EQ(got.message.rfind("HTTP GET/JSON parse exception: ", 0), 0u) << got.message;
        EXPECT_FALSE(posted.success);
        EXPECT_EQ(posted.code, 0u);
        EXPECT_EQ(posted.message.rfind("HTTP POST/JSON parse exception: ", 0), 0u) << posted.message;
    }
}

TEST_F(HttpClientTest, SendReturnsAnyStatusWithTheWholeBody) {
    const std::string body("err\0or\r\n", 8);
    server_.SetHandler([&](const LoopbackRequest&) { return Reply(500, body); });
    const auto result = client_.Send("GET", server_.Url("/x"), {}, {}, kTimeout);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.code, 200u);
    EXPECT_EQ(result.value.status_code, 500u);
    EXPECT_EQ(result.value.body, body);
}

TEST_F(HttpClientTest, PostJsonSendsHeadersInMapOrderAndNoExpect) {
    // Over 1 MiB: libcurl would ask for "Expect: 100-continue" here if it were not suppressed.
    const std::string body = R"({"blob":")" + std::string(1'200'000, 'x') + R"("})";
    const HttpHeaders headers{{"X-B", "2"}, {"X-A", "1"}, {"Accept", "text/plain"}, {"X-Empty", ""}};
    const auto result = client_.PostJson(server_.Url("/savegame.php?action=upload"), body, headers, kTimeout);
    ASSERT_TRUE(result.success) << result.message;

    const LoopbackRequest request = server_.Requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.Header("Accept"), "application/json");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_TRUE(request.HasHeader("X-Empty"));
    EXPECT_FALSE(request.HasHeader("Expect"));
    std::vector<std::string> order;
    for (const auto& [name, value] : request.headers) {
        if (name == "Accept" || name == "Content-Type" || name.rfind("X-", 0) == 0) order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Accept", "Content-Type", "X-A", "X-B", "X-Empty"}));
}

TEST_F(HttpClientTest, HeaderWithALineBreakIsRefusedBeforeSending) {
    const HttpHeaders headers{{"X-Machine-Name", "pc\r\nX-Injected: 1"}};
    const auto result = client_.Send("POST", server_.Url("/x"), headers, "{}", kTimeout);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "WinHTTP request acilamadi.");
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, ReplyThatBreaksOffIsAReadFailure) {
    struct Case {
        std::size_t cut_after;
        const char* message;
    };
    for (const Case& c : {Case{0, "HTTP veri okunamadi."}, Case{100, "HTTP chunk okunamadi."}}) {
        SCOPED_TRACE(c.message);
        server_.SetHandler([&](const LoopbackRequest&) {
            LoopbackResponse response = Reply(200, std::string(1000, 'a'));
            response.cut_after = c.cut_after;
            return response;
        });
        const auto result = client_.Send("GET", server_.Url("/x"), {}, {}, kTimeout);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.code, 0u);
    }
}

TEST_F(HttpClientTest, RefusedConnectionFailsEveryOperation) {
    std::string url;
    {
        test::LoopbackHttpServer dead;
        url = dead.Url("/savegame.php");
    }
    const fs::path target = folder_ / "target.bin";
    test::WriteFile(target, "old");
    test::WriteFile(folder_ / "f.bin", "bytes");

    const auto sent = client_.Send("GET", url, {}, {}, kTimeout);
    EXPECT_EQ(sent.message, "HTTP istegi basarisiz.");
    const auto got = client_.GetJson(url, kTimeout);
    EXPECT_EQ(got.message, "HTTP istegi basarisiz.");
    EXPECT_EQ(got.code, 0u);
    const auto posted = client_.PostJson(url, "{}", {}, kTimeout);
    EXPECT_EQ(posted.message, "HTTP istegi basarisiz.");
    EXPECT_EQ(posted.code, 0u);
    const auto downloaded = client_.DownloadFile(url, {}, {}, target, {}, kTimeout);
    EXPECT_EQ(downloaded.message, "HTTP indirme istegi basarisiz.");
    EXPECT_EQ(test::ReadFile(target), "old");
    const auto uploaded =
        client_.UploadMultipart(url, {}, "{}", {{"file_0", folder_ / "f.bin", "", "x/y"}}, {}, kTimeout);
    EXPECT_EQ(uploaded.message, "Upload istegi gonderilemedi.");
    EXPECT_EQ(uploaded.code, 0u);
    EXPECT_TRUE(TemporaryFiles(folder_.path()).empty());
}

TEST_F(HttpClientTest, NoProgressTimeoutEndsAStalledExchange) {
    std::promise<void> client_done;
    std::shared_future<void> released = client_done.get_future().share();
    server_.SetHandler([released](const LoopbackRequest&) {
        released.wait_for(10s);  // answers only after the client has given up
        return Reply(200, "{}");
    });
    const auto result = client_.GetJson(server_.Url("/slow"), 1);
    client_done.set_value();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "HTTP istegi basarisiz.");
}

TEST_F(HttpClientTest, SlowButMovingReplyOutlastsTheTimeout) {
    const std::string body = PatternBytes(6 * 1024);
    server_.SetHandler([&](const LoopbackRequest&) {
        LoopbackResponse response = Reply(200, body);
        response.piece_bytes = 1024;
        // 3 s in all against a 2-second timeout; each pause is a quarter of the timeout, so a loaded machine
        // does not stretch one past it.
        response.piece_pause = 500ms;
        return response;
    });
    const auto result = client_.Send("GET", server_.Url("/slow"), {}, {}, 2);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.value.body, body);
}

// ---- DownloadFile ----

TEST_F(HttpClientTest, DownloadWithoutBodyIsAGetIntoANewFolder) {
    const std::string content = PatternBytes(300'000);
    server_.SetHandler([&](const LoopbackRequest&) { return Reply(200, content); });
    const fs::path target = folder_ / "new/deeper/Duskmere_Server.zip";
    ProgressLog progress;
    const auto result = client_.DownloadFile(server_.Url("/Duskmere_Server.zip?v=2"), {{"X-Extra", "1"}}, "",
                                             target, progress.Callback(), kTimeout);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(test::ReadFile(target), content);
    EXPECT_TRUE(TemporaryFiles(folder_.path()).empty());

    const LoopbackRequest request = server_.Requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/Duskmere_Server.zip?v=2");
    EXPECT_EQ(request.Header("Accept"), "application/octet-stream");
    EXPECT_EQ(request.Header("X-Extra"), "1");
    EXPECT_FALSE(request.HasHeader("Content-Type"));

    ASSERT_FALSE(progress.fractions.empty());
    EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
    EXPECT_DOUBLE_EQ(progress.fractions.back(), 1.0);
    EXPECT_EQ(progress.texts.back(), "Dosya indiriliyor");
}

TEST_F(HttpClientTest, DownloadWithBodyIsAJsonPostReplacingTheTarget) {
    server_.SetHandler([](const LoopbackRequest&) { return Reply(200, "new content"); });
    const fs::path target = folder_ / "save.bin";
    test::WriteFile(target, "old content that is longer");
    const std::string body = R"({"relative_path":"a/b.txt","save_name":"w"})";
    const auto result =
        client_.DownloadFile(server_.Url("/savegame.php?action=download"), {}, body, target, {}, kTimeout);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(test::ReadFile(target), "new content");
    const LoopbackRequest request = server_.Requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("Accept"), "application/octet-stream");
}

TEST_F(HttpClientTest, DownloadWithoutContentLengthReportsZeroProgress) {
    const std::string content = PatternBytes(200'000, 7);
    server_.SetHandler([&](const LoopbackRequest&) {
        LoopbackResponse response = Reply(200, content);
        response.send_content_length = false;
        return response;
    });
    ProgressLog progress;
    const fs::path target = folder_ / "f.bin";
    const auto result =
        client_.DownloadFile(server_.Url("/f"), {}, "", target, progress.Callback(), kTimeout);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(test::ReadFile(target), content);
    ASSERT_FALSE(progress.fractions.empty());
    for (double fraction : progress.fractions) EXPECT_EQ(fraction, 0.0);
}

TEST_F(HttpClientTest, EmptyDownloadEmptiesTheTarget) {
    server_.SetHandler([](const LoopbackRequest&) { return Reply(200, ""); });
    const fs::path target = folder_ / "f.bin";
    test::WriteFile(target, "old");
    ASSERT_TRUE(client_.DownloadFile(server_.Url("/f"), {}, "", target, {}, kTimeout).success);
    EXPECT_EQ(test::ReadFile(target), "");
}

TEST_F(HttpClientTest, DownloadFollowsARedirect) {
    server_.SetHandler([&](const LoopbackRequest& request) {
        if (request.target == "/old") return Reply(302, "moved", {{"Location", server_.Url("/new")}});
        return Reply(200, "payload");
    });
    const fs::path target = folder_ / "f.bin";
    const auto result = client_.DownloadFile(server_.Url("/old"), {}, "", target, {}, kTimeout);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(test::ReadFile(target), "payload");
}

TEST_F(HttpClientTest, FailedDownloadLeavesTheTargetAndNoTemporaryFile) {
    struct Case {
        int status;
        std::optional<std::size_t> cut_after;
        std::string message;
    };
    const std::vector<Case> cases = {
        {404, std::nullopt, "HTTP indirme kodu basarisiz: 404"},
        {500, std::nullopt, "HTTP indirme kodu basarisiz: 500"},
        {200, 0, "Indirilen veri okunamadi."},
        {200, 150'000, "Indirilen veri parcalari okunamadi."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        server_.SetHandler([&](const LoopbackRequest&) {
            LoopbackResponse response = Reply(c.status, PatternBytes(400'000));
            response.cut_after = c.cut_after;
            return response;
        });
        const fs::path target = folder_ / "save.bin";
        test::WriteFile(target, "old");
        const auto result = client_.DownloadFile(server_.Url("/f"), {}, "", target, {}, kTimeout);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(test::ReadFile(target), "old");
        EXPECT_TRUE(TemporaryFiles(folder_.path()).empty());
    }
}

TEST_F(HttpClientTest, DownloadIntoAnUnwritableFolderFailsToOpenTheTarget) {
    server_.SetHandler([](const LoopbackRequest&) { return Reply(200, "payload"); });
    test::WriteFile(folder_ / "blocker", "a file where a folder should be");
    const auto result =
        client_.DownloadFile(server_.Url("/f"), {}, "", folder_ / "blocker/f.bin", {}, kTimeout);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Indirme hedef dosyasi acilamadi.");
}

TEST_F(HttpClientTest, ProgressExceptionEscapesTheDownloadAndCleansUp) {
    server_.SetHandler([](const LoopbackRequest&) { return Reply(200, PatternBytes(100'000)); });
    const fs::path target = folder_ / "f.bin";
    test::WriteFile(target, "old");
    const ProgressCallback throwing = [](double, const std::string&) { throw std::runtime_error("stop"); };
    EXPECT_THROW(client_.DownloadFile(server_.Url("/f"), {}, "", target, throwing, kTimeout),
                 std::runtime_error);
    EXPECT_EQ(test::ReadFile(target), "old");
    EXPECT_TRUE(TemporaryFiles(folder_.path()).empty());
}

// ---- UploadMultipart ----

// The body the server must have received, rebuilt from the boundary the client chose.
std::string ExpectedMultipart(const std::string& boundary, const std::string& manifest,
                              const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"manifest\"\r\nContent-Type: "
                       "application/json\r\n\r\n" +
                       manifest + "\r\n";
    for (const auto& [field, file_name, bytes] : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

std::string BoundaryOf(const LoopbackRequest& request) {
    const std::string content_type = request.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    if (content_type.rfind(prefix, 0) != 0) return {};
    return content_type.substr(prefix.size());
}

TEST_F(HttpClientTest, UploadAnnouncesExactlyTheBytesItSends) {
    server_.SetHandler(
        [](const LoopbackRequest&) { return Reply(200, R"({"backup":{"version_id":"v1"}})"); });
    const std::string manifest = R"({"files":[],"save_name":"w"})";
    for (const std::size_t size : {0, 1, 65'536, 65'537}) {
        SCOPED_TRACE(size);
        const std::string bytes = PatternBytes(size, static_cast<unsigned>(size));
        const fs::path file = folder_ / ("f" + std::to_string(size) + ".bin");
        test::WriteFile(file, bytes);
        ProgressLog progress;
        const std::size_t before = server_.RequestCount();
        const auto result = client_.UploadMultipart(
            server_.Url("/savegame.php?action=upload"), {{"X-Save-Name", "w"}}, manifest,
            {{"file_0", file, "data.bin", "application/octet-stream"}}, progress.Callback(), kTimeout);
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.code, 200u);
        EXPECT_EQ(result.value["backup"]["version_id"], "v1");

        ASSERT_EQ(server_.RequestCount(), before + 1);
        const LoopbackRequest request = server_.Requests().back();
        const std::string boundary = BoundaryOf(request);
        EXPECT_TRUE(HasShape(boundary, "----DuskmereBoundaryXXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"))
            << boundary;
        const std::string expected = ExpectedMultipart(boundary, manifest, {{"file_0", "data.bin", bytes}});
        EXPECT_TRUE(request.body_complete);
        EXPECT_EQ(request.Header("Content-Length"), std::to_string(expected.size()));
        EXPECT_EQ(request.body.size(), expected.size());
        EXPECT_TRUE(request.body == expected);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/savegame.php?action=upload");
        EXPECT_EQ(request.Header("Accept"), "application/json");
        EXPECT_EQ(request.Header("X-Save-Name"), "w");
        EXPECT_FALSE(request.HasHeader("Expect"));

        ASSERT_FALSE(progress.fractions.empty());
        EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
        EXPECT_DOUBLE_EQ(progress.fractions.back(), 1.0);
        EXPECT_EQ(progress.texts.back(), "Degisen dosyalar upload ediliyor");
    }
}

TEST_F(HttpClientTest, UploadOfSeveralFilesNamesThemFromTheirPaths) {
    server_.SetHandler([](const LoopbackRequest&) { return Reply(201, R"({"ok":true})"); });
    const std::string big = PatternBytes(3 * 65'536 + 17, 3);
    test::WriteFile(folder_ / "sub/big.sav", big);
    test::WriteFile(folder_ / "win\\style.bin", "w");  // a backslash is a separator for the name sent
    test::WriteFile(folder_ / "empty.sav", "");
    test::WriteFile(folder_ / "q\"uote.sav", "q");
    const std::vector<MultipartFile> files = {
        {"file_0", folder_ / "sub/big.sav", "", "application/octet-stream"},
        {"file_1", folder_ / "win\\style.bin", "", "application/octet-stream"},
        {"file_2", folder_ / "empty.sav", "given.name", "application/octet-stream"},
        {"file_3", folder_ / "q\"uote.sav", "", "application/octet-stream"},
    };
    const std::string manifest = "{\"files\":[1,2,3,4]}";
    const auto result = client_.UploadMultipart(server_.Url("/up"), {}, manifest, files, {}, kTimeout);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.code, 201u);

    const LoopbackRequest request = server_.Requests().at(0);
    const std::string expected = ExpectedMultipart(BoundaryOf(request), manifest,
                                                   {{"file_0", "big.sav", big},
                                                    {"file_1", "style.bin", "w"},
                                                    {"file_2", "given.name", ""},
                                                    {"file_3", "q%22uote.sav", "q"}});
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(request.body == expected);
}

TEST_F(HttpClientTest, UploadWithAMissingFileSendsNothing) {
    test::WriteFile(folder_ / "first.sav", "1");
    const fs::path missing = folder_ / "second.sav";
    const auto result =
        client_.UploadMultipart(server_.Url("/up"), {}, "{}",
                                {{"file_0", folder_ / "first.sav", "", "application/octet-stream"},
                                 {"file_1", missing, "", "application/octet-stream"}},
                                {}, kTimeout);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Upload dosyasi bulunamadi: " + missing.string());
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, UploadReplyStatusAndBodyAreJudged) {
    test::WriteFile(folder_ / "f.sav", "1");
    const std::vector<MultipartFile> files = {{"file_0", folder_ / "f.sav", "", "application/octet-stream"}};
    server_.SetHandler([](const LoopbackRequest&) { return Reply(409, "locked"); });
    auto result = client_.UploadMultipart(server_.Url("/up"), {}, "{}", files, {}, kTimeout);
    EXPECT_EQ(result.message, "Upload HTTP hatasi: 409 locked");
    EXPECT_EQ(result.code, 409u);

    server_.SetHandler([](const LoopbackRequest&) { return Reply(200, "not json"); });
    result = client_.UploadMultipart(server_.Url("/up"), {}, "{}", files, {}, kTimeout);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("Upload exception: ", 0), 0u) << result.message;
    EXPECT_EQ(result.code, 0u);
}

TEST_F(HttpClientTest, FileChangedDuringUploadAbortsInsteadOfSendingWrongBytes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"shrinks", [](const fs::path& file) { fs::resize_file(file, 10); }},
        {"grows", [](const fs::path& file) { test::WriteFile(file, PatternBytes(150'000)); }},
        {"vanishes", [](const fs::path& file) { fs::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path first = folder_ / "first.sav";
        const fs::path second = folder_ / "second.sav";
        test::WriteFile(first, PatternBytes(300'000));
        test::WriteFile(second, PatternBytes(100'000));
        bool changed = false;
        const ProgressCallback change_second = [&](double, const std::string&) {
            if (!changed) c.change(second);
            changed = true;
        };
        const std::size_t before = server_.RequestCount();
        const auto result = client_.UploadMultipart(server_.Url("/up"), {}, "{}",
                                                    {{"file_0", first, "", "application/octet-stream"},
                                                     {"file_1", second, "", "application/octet-stream"}},
                                                    change_second, kTimeout);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "Upload dosyasi yazilamadi: " + second.string());
        EXPECT_EQ(result.code, 0u);
        // The server saw the request start but never a complete body.
        ASSERT_TRUE(WaitUntil([&] { return server_.RequestCount() == before + 1; }));
        EXPECT_FALSE(server_.Requests().back().body_complete);
    }
}

}  // namespace
}  // namespace duskmere::core
