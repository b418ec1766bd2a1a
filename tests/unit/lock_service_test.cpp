/*
 * Tests for LockService. Two static helpers are checked directly: the heartbeat interval rule, and
 * ReadLockInfo's parsing of a lock object. The rest runs a real LockService over ApiClient and
 * HttpClient against a loopback HTTP server whose handler each test scripts. A handler picks its
 * reply from the "action=" part of the request target, and it can count earlier requests of the
 * same action, so a test can fail only the first heartbeat. Heartbeats run on the service's own
 * thread, so the fixture records callback locks under a mutex and waits on deadlines instead of
 * fixed sleeps.
 */
#include "core/lock_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/api_client.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

using nlohmann::json;
using test::LoopbackHttpServer;
using test::LoopbackRequest;
using test::LoopbackResponse;
using Clock = std::chrono::steady_clock;

// Both values are recognisable markers; the failed-heartbeat test searches the log file and every
// in-memory entry to show that neither is ever written out.
const std::string kApiKey = "api-key-9d1c-not-for-logs";
const std::string kHmacSecret = "hmac-secret-51aa-not-for-logs";

TEST(LockServiceInterval, AThirdOfTheTtlButAtLeastFiveSeconds) {
    // Each pair maps a ttl to its expected interval: integer division by three with a floor of
    // five. So 16 gives 5 (16 / 3 = 5), 18 gives 6, 60 gives 20 and 300 gives 100, while 0 through
    // 15 all sit at the floor.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5},  {1, 5},  {14, 5},  {15, 5},
                                                             {16, 5}, {18, 6}, {60, 20}, {300, 100}};
    for (const auto& [ttl, interval] : cases) {
        EXPECT_EQ(LockService::HeartbeatIntervalSeconds(ttl), interval) << "ttl " << ttl;
    }
}

// Builds settings that carry only the two identity fields ReadLockInfo compares against; every
// other field keeps its default.
ApiSettings RunOf(const std::string& machine_id, const std::string& session_token) {
    ApiSettings settings;
    settings.machine_id = machine_id;
    settings.session_token = session_token;
    return settings;
}

TEST(LockServiceReadLockInfo, OwnershipNeedsMachineAndSession) {
    struct Case {
        const char* lock;
        ApiSettings run;
        bool exists;
        bool is_mine;
    };
    // Ownership needs both owner_machine_id and session_token to equal the run's values exactly,
    // compared case-sensitively ("m" is not "M"). A JSON null still yields a successful result for
    // a lock that does not exist.
    const Case cases[] = {
        {"null", RunOf("M", "T"), false, false},
        {"{}", RunOf("M", "T"), false, false},
        {"{}", RunOf("", ""), false, true},  // two empty texts are equal
        {R"({"exists":true,"owner_machine_id":"M","session_token":"T"})", RunOf("M", "T"), true, true},
        {R"({"exists":true,"owner_machine_id":"M","session_token":"T2"})", RunOf("M", "T"), true, false},
        {R"({"exists":true,"owner_machine_id":"M2","session_token":"T"})", RunOf("M", "T"), true, false},
        {R"({"exists":true,"owner_machine_id":"m","session_token":"T"})", RunOf("M", "T"), true, false},
        // is_mine is derived, never read from the wire.
        {R"({"exists":true,"owner_machine_id":"X","session_token":"Y","is_mine":true})", RunOf("M", "T"),
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock);
        // Every case reports success with code 200, so on these inputs only a thrown exception
        // could signal a bad lock.
        const auto result = LockService::ReadLockInfo(json::parse(c.lock), c.run);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.code, 200u);
        EXPECT_EQ(result.value.exists, c.exists);
        EXPECT_EQ(result.value.is_mine, c.is_mine);
    }
}

TEST(LockServiceReadLockInfo, EveryMemberAsReceived) {
    // Each member is copied as received: ttl_seconds 60.7 becomes 60 by truncation, and the two
    // time fields stay raw strings even though they use different layouts.
    const auto result = LockService::ReadLockInfo(json::parse(R"({
        "exists": true, "owner_machine_id": "M", "owner_machine_name": "Masaustu", "session_token": "T",
        "last_heartbeat_utc": "2026-03-01T10:00:00Z", "expires_at_utc": "2026-03-01 10:01:00", "ttl_seconds": 60.7,
        "expired": true})"),
                                                  RunOf("M", "T"));
    LockInfo expected;
    expected.exists = true;
    expected.is_mine = true;
    expected.owner_machine_id = "M";
    expected.owner_machine_name = "Masaustu";
    expected.session_token = "T";
    expected.last_heartbeat_utc = "2026-03-01T10:00:00Z";
    expected.expires_at_utc = "2026-03-01 10:01:00";  // kept as written, not parsed
    expected.ttl_seconds = 60;
    expected.expired = true;
    EXPECT_EQ(result.value, expected);
}

TEST(LockServiceReadLockInfo, WrongTypesRaise) {
    // Top levels that are not objects, and members of the wrong JSON type, all throw
    // json::type_error instead of being coerced. A quoted "60" or false for ttl_seconds, 0 for
    // expired and null for session_token are each rejected.
    for (const char* lock : {R"("locked")", "[]", "true", R"({"exists":"true"})", R"({"owner_machine_id":1})",
                             R"({"session_token":null})", R"({"ttl_seconds":"60"})",
                             R"({"ttl_seconds":false})", R"({"expired":0})", R"({"expires_at_utc":[]})"}) {
        SCOPED_TRACE(lock);
        EXPECT_THROW(LockService::ReadLockInfo(json::parse(lock), RunOf("M", "T")), json::type_error);
    }
    try {
        LockService::ReadLockInfo(json::parse("[]"), RunOf("M", "T"));
    } catch (const json::type_error& error) {
        // The text is the JSON library's own, showing that the array is read through
        // json::value(); the malformed-heartbeat test expects the same wording for a string.
        EXPECT_NE(std::string(error.what()).find("cannot use value() with array"), std::string::npos);
    }
}

// Returns everything after the first "action=" in the target, e.g.
// "/savegame.php?action=lock_heartbeat" gives "lock_heartbeat". A target without it gives an empty
// text, which the default handler answers with an empty object.
std::string ActionOf(const LoopbackRequest& request) {
    const auto at = request.target.find("action=");
    return at == std::string::npos ? std::string() : request.target.substr(at + 7);
}

// The expiry field doubles as a tag ("acquired" or "beat") so a test can tell which request
// produced the lock the service holds. The owner and session match the fixture's "M" and "T", so
// the lock always counts as the caller's.
json LockJson(const std::string& expires_at) {
    return json{{"exists", true},
                {"owner_machine_id", "M"},
                {"owner_machine_name", "Masaustu"},
                {"session_token", "T"},
                {"last_heartbeat_utc", "2026-03-01T10:00:00Z"},
                {"expires_at_utc", expires_at},
                {"ttl_seconds", 15},
                {"expired", false}};
}

// A plain-text reply with any status; the service's error message embeds this body after the
// status, as in "HTTP POST hatasi: 500 ...".
LoopbackResponse Text(int status, std::string body) {
    LoopbackResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

LoopbackResponse Json(const json& body) { return Text(200, body.dump()); }

// A lock service in front of a scripted save API.
class LockServiceTest : public ::testing::Test {
  protected:
    // The logger comes first because the HTTP client, the API client and the lock service all
    // share it. The API client points at the loopback server's "/savegame.php" with a 10 second
    // timeout.
    void SetUp() override {
        logger_ = std::make_shared<Logger>(temp_ / "logs");
        api_ = std::make_shared<ApiClient>(std::make_shared<HttpClient>(logger_), logger_);
        ApiSettings settings = RunOf("M", "T");
        settings.base_url = server_.Url("/savegame.php");
        settings.api_key = kApiKey;
        settings.hmac_secret = kHmacSecret;
        settings.timeout_seconds = 10;
        api_->Configure(settings);
        service_ = std::make_unique<LockService>(api_, logger_);
        // By default every action succeeds; heartbeats move the expiry so their lock can be told apart.
        Script([](const LoopbackRequest& request, int) -> LoopbackResponse {
            const std::string action = ActionOf(request);
            if (action == "lock_acquire") return Json({{"lock", LockJson("acquired")}});
            if (action == "lock_heartbeat") return Json({{"lock", LockJson("beat")}});
            return Json(json::object());
        });
    }

    // The handler also gets the number of earlier requests of the same action.
    void Script(std::function<LoopbackResponse(const LoopbackRequest&, int)> handler) {
        // Counting happens under seen_mutex_ because requests come from both the test thread and
        // the heartbeat thread. The post-increment hands the handler the count before this
        // request, so the first request of an action sees 0.
        server_.SetHandler([this, handler](const LoopbackRequest& request) {
            int earlier = 0;
            {
                std::lock_guard lock(seen_mutex_);
                earlier = seen_[ActionOf(request)]++;
            }
            return handler(request, earlier);
        });
    }

    // Filters the server's full request log by action, so checks of counts and bodies ignore
    // requests of other actions.
    std::vector<LoopbackRequest> RequestsFor(const std::string& action) const {
        std::vector<LoopbackRequest> found;
        for (const auto& request : server_.Requests()) {
            if (ActionOf(request) == action) found.push_back(request);
        }
        return found;
    }

    // Callback for StartHeartbeat that records every lock it is given.
    HeartbeatCallback Recorder() {
        // notify_all runs after the guard is released, so a woken waiter can take the mutex at
        // once.
        return [this](const LockInfo& lock) {
            {
                std::lock_guard guard(beats_mutex_);
                beats_.push_back(lock);
            }
            beats_changed_.notify_all();
        };
    }

    bool WaitForBeats(std::size_t count, std::chrono::seconds timeout) {
        std::unique_lock guard(beats_mutex_);
        // Returns false if fewer than count locks arrived by the timeout. The predicate also
        // covers beats that arrived before the wait began, and spurious wake-ups.
        return beats_changed_.wait_for(guard, timeout, [&] { return beats_.size() >= count; });
    }

    std::optional<LogEntry> WaitForLog(std::uint32_t level, std::chrono::seconds timeout) {
        // Polls the logger's entries every 10 ms until the deadline, returning the oldest entry of
        // the requested level, or nothing if none appears.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            for (const auto& entry : logger_->Entries()) {
                if (entry.level == level) return entry;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Declared first, so it is destroyed last, after service_ and the clients that send to it.
    LoopbackHttpServer server_;
    test::TempFolder temp_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<ApiClient> api_;
    std::unique_ptr<LockService> service_;
    std::mutex seen_mutex_;
    // Maps each action name to how many of its requests the handler has seen.
    std::map<std::string, int> seen_;
    std::mutex beats_mutex_;
    std::condition_variable beats_changed_;
    // Every lock passed to a Recorder callback, in arrival order; guarded by beats_mutex_.
    std::vector<LockInfo> beats_;
};

TEST_F(LockServiceTest, AcquireRemembersTheLockAndReleaseForgetsIt) {
    const auto acquired = service_->Acquire("w", 120);
    ASSERT_TRUE(acquired.success) << acquired.message;
    EXPECT_TRUE(acquired.value.is_mine);
    EXPECT_EQ(acquired.value.expires_at_utc, "acquired");
    EXPECT_EQ(service_->GetCurrentLock(), acquired.value);
    ASSERT_EQ(RequestsFor("lock_acquire").size(), 1u);
    // The body's keys appear in alphabetical order because nlohmann::json objects keep them sorted
    // by default; force_takeover_expired is sent as false.
    EXPECT_EQ(RequestsFor("lock_acquire")[0].body,
              R"({"force_takeover_expired":false,"save_name":"w","ttl_seconds":120})");

    const auto released = service_->Release();
    EXPECT_TRUE(released.success);
    EXPECT_TRUE(released.message.empty());
    ASSERT_EQ(RequestsFor("lock_release").size(), 1u);
    EXPECT_EQ(RequestsFor("lock_release")[0].body, R"({"save_name":"w"})");
    // After release the held lock is reset to a default LockInfo, not merely marked as not
    // existing.
    EXPECT_EQ(service_->GetCurrentLock(), LockInfo{});

    // Nothing is held any more, so nothing is sent.
    EXPECT_TRUE(service_->Release().success);
    // Two requests in total, one acquire and one release; the second Release sent nothing.
    EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(LockServiceTest, ReleaseForgetsTheLockEvenWhenTheServiceFails) {
    Script([](const LoopbackRequest& request, int) {
        if (ActionOf(request) == "lock_release") return Text(500, "veritabani kilitli");
        return Json({{"lock", LockJson("acquired")}});
    });
    ASSERT_TRUE(service_->Acquire("w", 60).success);
    const auto released = service_->Release();
    EXPECT_FALSE(released.success);
    EXPECT_EQ(released.message, "HTTP POST hatasi: 500 veritabani kilitli");
    // The lock is dropped locally even though the server refused the release, so the second
    // Release sends nothing more.
    EXPECT_FALSE(service_->GetCurrentLock().exists);
    EXPECT_TRUE(service_->Release().success);
    EXPECT_EQ(RequestsFor("lock_release").size(), 1u);
}

TEST_F(LockServiceTest, NothingIsSentForALockNeverHeld) {
    // Stopping a heartbeat that never started sends nothing, even with release requested.
    service_->StopHeartbeat(true);
    EXPECT_TRUE(service_->Release().success);
    EXPECT_EQ(server_.RequestCount(), 0u);

    Script([](const LoopbackRequest&, int) { return Text(409, "locked"); });
    const auto refused = service_->Acquire("w", 60);
    EXPECT_FALSE(refused.success);
    // A refused acquire passes the HTTP status through as the result code and leaves no lock held.
    // So neither the later Release nor StopHeartbeat(true) sends anything, and the one counted
    // request is the acquire.
    EXPECT_EQ(refused.code, 409u);
    EXPECT_EQ(refused.message, "HTTP POST hatasi: 409 locked");
    EXPECT_FALSE(service_->GetCurrentLock().exists);
    EXPECT_TRUE(service_->Release().success);
    service_->StopHeartbeat(true);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(LockServiceTest, FirstHeartbeatComesOneIntervalLaterAndUpdatesTheLock) {
    ASSERT_TRUE(service_->Acquire("w", 15).success);
    const auto started = Clock::now();
    service_->StartHeartbeat("w", 15, Recorder());
    // The 20 second bound leaves room beyond the 5 second interval for the request itself.
    ASSERT_TRUE(WaitForBeats(1, std::chrono::seconds(20)));
    // Never at once: the first beat waits one interval of max(15 / 3, 5) seconds.
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(5));
    const auto beats = RequestsFor("lock_heartbeat");
    ASSERT_GE(beats.size(), 1u);
    // The heartbeat sends the save name both in the body and in the X-Save-Name header, and
    // repeats the ttl given to StartHeartbeat.
    EXPECT_EQ(beats[0].body, R"({"save_name":"w","ttl_seconds":15})");
    EXPECT_EQ(beats[0].Header("X-Save-Name"), "w");
    EXPECT_EQ(service_->GetCurrentLock().expires_at_utc, "beat");

    // Stopping with release requested sends exactly one lock_release and forgets the lock.
    service_->StopHeartbeat(true);
    EXPECT_EQ(RequestsFor("lock_release").size(), 1u);
    EXPECT_FALSE(service_->GetCurrentLock().exists);
}

TEST_F(LockServiceTest, FailedHeartbeatIsLoggedWithoutSecretsAndRetried) {
    // A service that echoes the request headers into its error text.
    Script([](const LoopbackRequest& request, int earlier) {
        // Only the first heartbeat fails, with a body that echoes the API key header and the HMAC
        // secret. This shows that neither reaches the log even when the server repeats them.
        if (ActionOf(request) == "lock_heartbeat" && earlier == 0) {
            return Text(409,
                        "lock taken; you sent key " + request.Header("X-API-Key") + " secret " + kHmacSecret);
        }
        return Json({{"lock", LockJson("beat")}});
    });
    ASSERT_TRUE(service_->Acquire("w", 15).success);
    service_->StartHeartbeat("w", 15, Recorder());
    // The first beat fails, the second, one interval later, succeeds.
    ASSERT_TRUE(WaitForBeats(1, std::chrono::seconds(25)));
    service_->StopHeartbeat(false);
    // Exactly two heartbeats: the failed one was retried on the next interval, not immediately,
    // and the stop came before a third.
    EXPECT_EQ(RequestsFor("lock_heartbeat").size(), 2u);

    const auto warning = WaitForLog(log_level::kWarning, std::chrono::seconds(1));
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->category, "Lock");
    // Only the server's text up to where the key would appear is checked here; the loop below
    // shows that neither secret appears anywhere.
    EXPECT_EQ(
        warning->message.rfind("Heartbeat basarisiz: HTTP POST hatasi: 409 lock taken; you sent key ", 0), 0u)
        << warning->message;
    const std::string log_file = test::ReadFile(logger_->LogFilePath());
    for (const std::string& secret : {kApiKey, kHmacSecret}) {
        EXPECT_EQ(log_file.find(secret), std::string::npos) << log_file;
        for (const auto& entry : logger_->Entries()) EXPECT_EQ(entry.message.find(secret), std::string::npos);
    }
    // Stopping without release keeps the lock.
    EXPECT_TRUE(service_->GetCurrentLock().exists);
    EXPECT_TRUE(RequestsFor("lock_release").empty());
}

TEST_F(LockServiceTest, MalformedHeartbeatReplyEndsTheThreadWithAnError) {
    Script([](const LoopbackRequest& request, int) {
        // A "lock" member that is a string makes parsing throw json::type_error; the heartbeat
        // thread logs it at error level and stops beating.
        if (ActionOf(request) == "lock_heartbeat") return Json({{"lock", "taken"}});
        return Json({{"lock", LockJson("acquired")}});
    });
    ASSERT_TRUE(service_->Acquire("w", 15).success);
    service_->StartHeartbeat("w", 15, Recorder());
    const auto error = WaitForLog(log_level::kError, std::chrono::seconds(20));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->category, "Lock");
    EXPECT_EQ(error->message.rfind("Heartbeat exception: ", 0), 0u) << error->message;
    EXPECT_NE(error->message.find("cannot use value() with string"), std::string::npos) << error->message;
    // The last good lock stays recorded; no callback ran.
    EXPECT_EQ(service_->GetCurrentLock().expires_at_utc, "acquired");
    std::lock_guard guard(beats_mutex_);
    EXPECT_TRUE(beats_.empty());
}

TEST_F(LockServiceTest, StopReturnsPromptlyEvenWithALongTtl) {
    ASSERT_TRUE(service_->Acquire("w", 300).success);
    service_->StartHeartbeat("w", 300, Recorder());
    // A liveness bound, not a speed goal: the wait of 100 s must be cut short by the stop.
    auto stopped = std::async(std::launch::async, [this] { service_->StopHeartbeat(false); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // Waiting again makes sure the stop has finished before the fixture is torn down, even if the
    // 3 second check failed.
    stopped.wait();
    // No heartbeat was sent, because the first one is due only after 100 seconds.
    EXPECT_EQ(RequestsFor("lock_heartbeat").size(), 0u);
    EXPECT_TRUE(service_->GetCurrentLock().exists);
}

TEST_F(LockServiceTest, StopFromTheCallbackDoesNotJoinItself) {
    ASSERT_TRUE(service_->Acquire("w", 15).success);
    // The callback runs on the heartbeat thread, so its StopHeartbeat(false) must end the loop
    // without joining the thread it is running on.
    service_->StartHeartbeat("w", 15, [this](const LockInfo& lock) {
        service_->StopHeartbeat(false);
        Recorder()(lock);
    });
    ASSERT_TRUE(WaitForBeats(1, std::chrono::seconds(20)));
    // A second stop, from another thread and with release, must still finish within 3 seconds and
    // send the single release.
    auto stopped = std::async(std::launch::async, [this] { service_->StopHeartbeat(true); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    stopped.wait();
    // No error entry shows that stopping from inside the callback raised nothing in the heartbeat
    // thread.
    for (const auto& entry : logger_->Entries()) EXPECT_NE(entry.level, log_level::kError) << entry.message;
    EXPECT_EQ(RequestsFor("lock_release").size(), 1u);
}

}  // namespace
}  // namespace duskmere::core
