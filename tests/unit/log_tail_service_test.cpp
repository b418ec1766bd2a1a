#include "core/log_tail_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;
using test::WriteFile;

const std::string kReplacement = "\xEF\xBF\xBD";

void Append(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Collects what the tail delivers and lets a test wait for it with a deadline.
class Received {
  public:
    LogTailService::TextCallback Callback() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            pieces_.push_back(text);
            text_ += text;
            changed_.notify_all();
        };
    }
    // True once the delivered text equals the expected one; false at the deadline.
    bool WaitFor(const std::string& expected) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return text_ == expected; });
    }
    std::string Text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::vector<std::string> Pieces() {
        std::lock_guard lock(mutex_);
        return pieces_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::vector<std::string> pieces_;
};

class LogTailServiceTest : public ::testing::Test {
  protected:
    TempFolder temp_;
    fs::path file_ = temp_ / "server.log";
    Received received_;
    LogTailService tail_{20ms};  // short polls keep the tests quick; the behaviour does not depend on them
};

TEST_F(LogTailServiceTest, DeliversExistingTextThenEachAppendOnce) {
    WriteFile(file_, "0123456789");
    tail_.Start(file_, received_.Callback());
    ASSERT_TRUE(received_.WaitFor("0123456789")) << received_.Text();
    EXPECT_EQ(received_.Pieces().front(), "0123456789");  // the existing file arrives in one piece

    Append(file_, "line two\n");
    ASSERT_TRUE(received_.WaitFor("0123456789line two\n")) << received_.Text();
    Append(file_, "line three\n");
    ASSERT_TRUE(received_.WaitFor("0123456789line two\nline three\n")) << received_.Text();
}

TEST_F(LogTailServiceTest, TruncatedFileIsReadAgainFromItsStart) {
    WriteFile(file_, "0123456789");
    tail_.Start(file_, received_.Callback());
    ASSERT_TRUE(received_.WaitFor("0123456789"));

    WriteFile(file_, "abc");  // truncates
    Append(file_, "de");
    ASSERT_TRUE(received_.WaitFor("0123456789abcde")) << received_.Text();
}

TEST_F(LogTailServiceTest, WaitsForMissingFileAndFollowsItOnceCreated) {
    tail_.Start(file_, received_.Callback());
    WriteFile(file_, "first\n");
    ASSERT_TRUE(received_.WaitFor("first\n")) << received_.Text();
}

TEST_F(LogTailServiceTest, CharacterSplitAcrossAppendsArrivesWhole) {
    WriteFile(file_, "");
    tail_.Start(file_, received_.Callback());
    Append(file_, "a\xC3");               // first byte of c-cedilla
    ASSERT_TRUE(received_.WaitFor("a"));  // the tail has seen the half character and held it back
    Append(file_, std::string("\xA7") + "b");
    ASSERT_TRUE(received_.WaitFor(std::string("a\xC3\xA7") + "b")) << received_.Text();
    for (const std::string& piece : received_.Pieces())
        EXPECT_EQ(piece.find(kReplacement), std::string::npos);
}

TEST_F(LogTailServiceTest, LargeFileArrivesInBoundedPiecesWithoutSplittingCharacters) {
    // One ASCII byte first, so every piece boundary falls inside a two-byte character.
    std::string content = "x";
    while (content.size() < 3 * LogTailService::kMaxPieceBytes) content += "\xC3\xA7";
    WriteFile(file_, content);
    tail_.Start(file_, received_.Callback());
    ASSERT_TRUE(received_.WaitFor(content));
    const auto pieces = received_.Pieces();
    EXPECT_GE(pieces.size(), 3u);
    for (const std::string& piece : pieces) EXPECT_LE(piece.size(), LogTailService::kMaxPieceBytes);
}

TEST_F(LogTailServiceTest, RestartBeginsAgainAtTheStartOfTheFile) {
    WriteFile(file_, "hello\n");
    tail_.Start(file_, received_.Callback());
    ASSERT_TRUE(received_.WaitFor("hello\n"));
    tail_.Stop();
    tail_.Stop();  // stopping a stopped tail does nothing

    Received again;
    tail_.Start(file_, again.Callback());
    EXPECT_TRUE(again.WaitFor("hello\n")) << again.Text();
    tail_.Stop();  // before the local collector goes
}

TEST(TakeCompleteUtf8, KeepsIncompleteTailAndReplacesInvalidBytes) {
    struct Case {
        std::string input;
        std::string text;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"plain", "plain", ""},
        {"a\xC3", "a", "\xC3"},
        {"\xE2\x82", "", "\xE2\x82"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", ""},
        {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},
        {"\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80z", ""},
        {"a\x80", "a" + kReplacement, ""},  // a lone continuation byte is not held back
        {"\xC3(", kReplacement + "(", ""},  // a broken sequence resumes at the offending byte
        {"\xE2\x82(", kReplacement + "(", ""},
        {"\xC0\xAF", kReplacement + kReplacement, ""},                     // overlong form
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement, ""},  // surrogate
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement,
         ""},  // above U+10FFFF
        {"\xFF", kReplacement, ""},
    };
    for (const Case& c : cases) {
        std::string pending = c.input;
        EXPECT_EQ(LogTailService::TakeCompleteUtf8(pending), c.text) << testing::PrintToString(c.input);
        EXPECT_EQ(pending, c.kept) << testing::PrintToString(c.input);
    }
}

}  // namespace
}  // namespace duskmere::core
