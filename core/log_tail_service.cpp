#include "core/log_tail_service.h"

#include <algorithm>
#include <fstream>

namespace duskmere::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the sequence a lead byte announces (0: not a lead byte) and the range its second byte must fall
// in, which rules out overlong forms, surrogates and values above U+10FFFF.
struct LeadByte {
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
};

LeadByte ClassifyLead(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

}  // namespace

std::string LogTailService::TakeCompleteUtf8(std::string& pending) {
    std::string text;
    text.reserve(pending.size());
    std::size_t i = 0;
    while (i < pending.size()) {
        const auto c = static_cast<unsigned char>(pending[i]);
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const LeadByte lead = ClassifyLead(c);
        if (lead.length == 0) {
            text += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        bool incomplete = false;
        for (; k < lead.length; ++k) {
            if (i + k >= pending.size()) {
                incomplete = true;
                break;
            }
            const auto next = static_cast<unsigned char>(pending[i + k]);
            const unsigned char low = k == 1 ? lead.second_low : 0x80;
            const unsigned char high = k == 1 ? lead.second_high : 0xBF;
            if (next < low || next > high) break;
        }
        if (incomplete) break;  // the rest of the character is still to come
        if (k < lead.length) {
            // The valid start of a broken sequence becomes one replacement; the offending byte is read anew.
            text += kReplacement;
            i += k;
            continue;
        }
        text.append(pending, i, lead.length);
        i += lead.length;
    }
    pending.erase(0, i);
    return text;
}

LogTailService::LogTailService(std::chrono::milliseconds poll_interval) : poll_interval_(poll_interval) {}

LogTailService::~LogTailService() { Stop(); }

void LogTailService::Start(const fs::path& file, TextCallback callback) {
    std::lock_guard control(control_mutex_);
    StopLocked();
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = false;
    }
    thread_ = std::thread(&LogTailService::Run, this, file, std::move(callback));
}

void LogTailService::Stop() {
    std::lock_guard control(control_mutex_);
    StopLocked();
}

void LogTailService::StopLocked() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    stop_changed_.notify_all();
    thread_.join();
}

bool LogTailService::StopRequested() {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

void LogTailService::Run(fs::path file, TextCallback callback) {
    std::uint64_t offset = 0;
    std::string pending;  // bytes of a character whose rest has not been written yet
    while (!StopRequested()) {
        PollOnce(file, callback, offset, pending);
        std::unique_lock lock(mutex_);
        if (stop_changed_.wait_for(lock, poll_interval_, [this] { return stop_requested_; })) break;
    }
}

void LogTailService::PollOnce(const fs::path& file, const TextCallback& callback, std::uint64_t& offset,
                              std::string& pending) {
    // A missing file, or one whose size cannot be read right now, is simply tried again next cycle.
    std::error_code error;
    const std::uint64_t size = fs::file_size(file, error);
    if (error) return;
    if (size < offset) {
        // Truncated or replaced: the held-back bytes belonged to the old content.
        offset = 0;
        pending.clear();
    }
    if (size <= offset) return;

    std::ifstream in(file, std::ios::binary);
    if (!in) return;  // offset stays, so the text is read once the file can be opened
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return;

    // Only up to the measured size: bytes written meanwhile are read next cycle, not delivered twice.
    std::uint64_t remaining = size - offset;
    std::string piece;
    while (remaining > 0 && !StopRequested()) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kMaxPieceBytes)));
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;  // the file shrank under us; the next cycle sees it
        offset += got;
        remaining -= got;
        pending.append(piece, 0, got);
        const std::string text = TakeCompleteUtf8(pending);
        if (!text.empty() && callback) callback(text);
        if (!in) break;
    }
}

}  // namespace duskmere::core
