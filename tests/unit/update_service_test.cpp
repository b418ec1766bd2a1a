/*
 * Runs UpdateService::Check against a loopback HTTP server whose reply each test sets, covering
 * the version comparison, manifest texts passed through unchanged, the shortcut for an empty
 * address, and HTTP and parse failures reported in the result. Manifests with wrong member types
 * and oversized versions throw instead. The fixture's handler and Serve share one reply under a
 * mutex, so the server always reads a reply that has been set in full.
 */
#include "core/update_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

using test::LoopbackHttpServer;
using test::LoopbackRequest;
using test::LoopbackResponse;

class UpdateServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler returns a copy of reply_ under the same lock Serve takes, so a test can
        // change the reply between checks.
        server_.SetHandler([this](const LoopbackRequest&) {
            std::lock_guard lock(mutex_);
            return reply_;
        });
    }

    void Serve(int status, std::string body) {
        std::lock_guard lock(mutex_);
        reply_.status = status;
        reply_.body = std::move(body);
    }

    test::TempFolder temp_;
    LoopbackHttpServer server_;
    std::mutex mutex_;
    LoopbackResponse reply_;
    // Declared after temp_, and members are built in declaration order, so the temporary folder
    // already exists when the Logger's log path is formed from it.
    UpdateService service_{std::make_shared<HttpClient>(std::make_shared<Logger>(temp_ / "logs"))};
};

TEST_F(UpdateServiceTest, ComparesManifestVersionWithRunningOne) {
    struct Case {
        const char* current;
        const char* manifest;
        bool update_available;
        const char* latest_version;
    };
    // The parts of a dotted version compare as numbers, so "1.10.0" is newer than "1.9.0", and a
    // missing part counts as equal ("1.0" is not newer than "1.0.0"). "v1.2-beta" and "1..2"
    // behave as 1.2 in these cases. An empty or missing latest_version is never an update and
    // comes back as "".
    const std::vector<Case> cases = {
        {"1.0.0", R"({"latest_version":"1.0"})", false, "1.0"},
        {"1.0.0", R"({"latest_version":"1.0.1"})", true, "1.0.1"},
        {"1.0.0", R"({"latest_version":"0.9.9"})", false, "0.9.9"},
        {"1.9.0", R"({"latest_version":"1.10.0"})", true, "1.10.0"},
        {"1.1.9", R"({"latest_version":"v1.2-beta"})", true, "v1.2-beta"},
        {"1.2", R"({"latest_version":"v1.2-beta"})", false, "v1.2-beta"},
        {"1.2", R"({"latest_version":"1..2"})", false, "1..2"},
        {"1.1", R"({"latest_version":"1..2"})", true, "1..2"},
        {"0.0.1", R"({"latest_version":""})", false, ""},
        {"0.0.1", R"({"download_url":"x"})", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " against " + c.manifest);
        Serve(200, c.manifest);
        const auto result = service_.Check(c.current, server_.Url("/update.json"));
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.code, 200u);
        EXPECT_EQ(result.value.update_available, c.update_available);
        EXPECT_EQ(result.value.latest_version, c.latest_version);
    }
}

TEST_F(UpdateServiceTest, PassesManifestTextsThroughAndIgnoresOtherMembers) {
    Serve(203, R"({"latest_version":"2.0.0","download_url":"https://example.invalid/get",)"
               R"("notes":"Yeni s\u00fcr\u00fcm \ud83d\ude80","extra":[1,2]})");
    const auto result = service_.Check("1.0.0", server_.Url("/update.json"));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.code, 203u);  // the reply's own status
    EXPECT_TRUE(result.value.update_available);
    EXPECT_EQ(result.value.download_url, "https://example.invalid/get");
    EXPECT_EQ(result.value.notes, "Yeni s\xC3\xBCr\xC3\xBCm \xF0\x9F\x9A\x80");
    // Exactly one GET is sent, for the address's path.
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/update.json");
}

TEST_F(UpdateServiceTest, EmptyAddressSucceedsWithoutNetwork) {
    // With no address no request is made, and the result reads as a success with code 200 and
    // nothing newer.
    const auto result = service_.Check("1.0.0", "");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.code, 200u);
    EXPECT_FALSE(result.value.update_available);
    EXPECT_TRUE(result.value.latest_version.empty());
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(UpdateServiceTest, HttpFailuresComeBackAsFailedResults) {
    Serve(404, "not here");
    auto result = service_.Check("1.0.0", server_.Url("/update.json"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "HTTP GET hatasi: 404");
    EXPECT_EQ(result.code, 404u);
    EXPECT_FALSE(result.value.update_available);

    // A body that is not JSON fails with code 0 rather than the reply's 200, and its message
    // starts with a fixed prefix.
    Serve(200, "not json");
    result = service_.Check("1.0.0", server_.Url("/update.json"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("HTTP GET/JSON parse exception: ", 0), 0u) << result.message;
    EXPECT_EQ(result.code, 0u);
}

TEST_F(UpdateServiceTest, MalformedManifestAndHugeVersionRaise) {
    // Wrong types throw rather than give a failed result: a number for latest_version, null for
    // notes, or an array at the top.
    for (const char* body : {R"({"latest_version":5})", R"({"notes":null})", R"(["latest_version"])"}) {
        SCOPED_TRACE(body);
        Serve(200, body);
        EXPECT_THROW(service_.Check("1.0.0", server_.Url("/update.json")), nlohmann::json::type_error);
    }
    // A version part too large for the number it is read into throws std::out_of_range.
    Serve(200, R"({"latest_version":"1.99999999999"})");
    EXPECT_THROW(service_.Check("1.0.0", server_.Url("/update.json")), std::out_of_range);
}

}  // namespace
}  // namespace duskmere::core
