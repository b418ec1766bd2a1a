/*
 * Wraps libcurl for the launcher's HTTP exchanges: plain requests, JSON GET and POST, streamed
 * downloads to a file and streamed multipart uploads. Every public call first validates the URL
 * with ParseUrl, then builds a header list, applies the shared options and the method, and runs
 * one blocking curl_easy_perform on a fresh easy handle. Downloads go through DownloadState and
 * WriteDownload into a temporary file that replaces the target only after a complete, synced
 * transfer. Uploads are described as UploadPiece entries that UploadReader feeds on demand, and
 * callback errors are recorded and turned into results or rethrown after the transfer ends.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/file_utils.h"
#include "core/platform/streamed_file.h"
#include "core/text_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Texts handed to the progress callback alongside the fraction done.
constexpr const char* kDownloadProgressText = "Dosya indiriliyor";
constexpr const char* kUploadProgressText = "Degisen dosyalar upload ediliyor";

// libcurl must be initialised once before any thread uses it; a function-local static does that exactly once.
void EnsureCurlReady() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

// These deleters let unique_ptr release easy handles, header lists and URL handles on every return
// path.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Unsigned wrap-around makes one comparison cover 200 to 299: 204 becomes 4 and passes, 300
// becomes 100 and fails, 199 wraps to a huge value and fails.
bool IsSuccessStatus(long status) { return static_cast<unsigned long>(status) - 200UL <= 99UL; }

// Zero means no status line arrived or the query failed; callers treat 0 as no answer at all.
long ResponseCode(CURL* handle) {
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    return status;
}

// ASCII-only case folding, and the lengths must match: "content-type" equals "Content-Type".
bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
    });
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return EqualsIgnoringCase(header.first, name); });
}

// A line break in a name or value would start a header (or a body) of its own on the wire.
bool IsSafeHeaderText(std::string_view text) {
    // The explicit length of 3 keeps the NUL in the set, which a plain literal would cut off.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsSafeHeaderName(std::string_view name) {
    if (name.empty() || !IsSafeHeaderText(name)) return false;
    // Spaces, tabs, colons and semicolons are refused because each would change how libcurl reads
    // the line, a ';' for instance marking an empty header.
    return name.find_first_of(" \t:;") == std::string_view::npos;
}

// For a non-empty list libcurl returns the same head pointer, so release comes before reset;
// otherwise reset would free the list it just extended. On null the old list stays owned.
bool Append(HeaderList& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) return false;
    (void)list.release();
    list.reset(extended);
    return true;
}

// The caller's headers in map order. libcurl drops a header written "Name:", so an empty value is written
// "Name;" to still send it. libcurl's own Accept, Content-Type and "Expect: 100-continue" are suppressed:
// only the headers asked for go out, and a streamed body never waits for a 100 reply.
bool BuildHeaderList(const HttpHeaders& headers, HeaderList& list) {
    for (const auto& [name, value] : headers) {
        if (!IsSafeHeaderName(name) || !IsSafeHeaderText(value)) return false;
        if (!Append(list, value.empty() ? name + ";" : name + ": " + value)) return false;
    }
    if (!HasHeader(headers, "Accept") && !Append(list, "Accept:")) return false;
    if (!HasHeader(headers, "Content-Type") && !Append(list, "Content-Type:")) return false;
    // A caller's own Expect header is kept as given instead of being suppressed.
    return HasHeader(headers, "Expect") || Append(list, "Expect:");
}

template <typename Value>
bool Set(CURL* handle, CURLoption option, Value value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

// The URL as requested: user name and password are not taken from it (nothing here sends credentials that
// way), nor is the fragment.
bool RequestUrl(const std::string& url, std::string& request_url) {
    // Parsing and rebuilding the URL strips the parts named below; a URL libcurl cannot parse
    // fails the request before it is sent.
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
        if (curl_url_set(handle.get(), part, nullptr, 0) != CURLUE_OK) return false;
    }
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return false;
    request_url = text;
    curl_free(text);
    return true;
}

// Options every exchange shares. The timeout bounds connecting and any stretch without progress; there is no
// total limit, so a slow but moving transfer of a large save is never cut.
bool ApplyCommonOptions(CURL* handle, const std::string& url, bool secure, const curl_slist* headers,
                        std::uint32_t timeout_seconds) {
    // The same number is the connect limit and the stall limit: with 30, a transfer moving under 1
    // byte per second for 30 seconds is ended. NOSIGNAL keeps libcurl from using signals for
    // timeouts, which libcurl requires for use from multiple threads.
    const long timeout = static_cast<long>(timeout_seconds);
    std::string request_url;
    return RequestUrl(url, request_url) && Set(handle, CURLOPT_URL, request_url.c_str()) &&
           Set(handle, CURLOPT_PROTOCOLS_STR, "http,https") && Set(handle, CURLOPT_FOLLOWLOCATION, 1L) &&
           Set(handle, CURLOPT_MAXREDIRS, 10L) &&
           // Never follow an HTTPS address down to plain HTTP.
           Set(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") &&
           Set(handle, CURLOPT_USERAGENT, HttpClient::kUserAgent) && Set(handle, CURLOPT_NOSIGNAL, 1L) &&
           Set(handle, CURLOPT_CONNECTTIMEOUT, timeout) && Set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
           Set(handle, CURLOPT_LOW_SPEED_TIME, timeout) && Set(handle, CURLOPT_HTTPHEADER, headers);
}

bool IsToken(std::string_view method) {
    // Only letters, digits, '-' and '_' pass, so a method cannot put spaces or line breaks into
    // the request line.
    return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// The body pointer stays owned by the caller and must outlive the transfer.
bool ApplyMethod(CURL* handle, const std::string& method, const std::string& body) {
    if (!IsToken(method)) return false;
    // GET and HEAD without a body use libcurl's own modes; with a body they fall through, the body
    // is set and the method name is sent as a custom request.
    if (method == "GET" && body.empty()) return Set(handle, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD" && body.empty()) return Set(handle, CURLOPT_NOBODY, 1L);
    // The size is set before the data so a body containing NUL bytes is sent whole rather than
    // measured up to its first NUL.
    if (!body.empty() || method == "POST") {
        if (!Set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ||
            !Set(handle, CURLOPT_POSTFIELDS, body.data()))
            return false;
    }
    // POSTFIELDS already makes libcurl send POST, so no custom name is needed; a POST with an
    // empty body sends a zero-length one.
    return method == "POST" || Set(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
    // size times count is the chunk length; returning any other number makes libcurl abort the
    // transfer.
    const std::size_t bytes = size * count;
    try {
        static_cast<std::string*>(user)->append(data, bytes);
        return bytes;
    } catch (...) {
        return 0;  // out of memory: libcurl ends the transfer with a write error
    }
}

// ---- download ----

struct DownloadState {
    // Used by WriteDownload to read the status and announced length while the transfer is still
    // running.
    CURL* handle = nullptr;
    fs::path target;
    fs::path temporary;
    // Stays closed until the first chunk of a 2xx reply arrives.
    platform::StreamedFile file;
    const ProgressCallback* progress = nullptr;
    std::uint64_t total = 0;  // 0 when the reply announced no length
    std::uint64_t downloaded = 0;
    // open_failed and write_failed tell DownloadFile which failure message to give once perform
    // returns.
    bool open_failed = false;
    bool write_failed = false;
    // An exception caught inside the write callback, kept to be rethrown after the transfer.
    std::exception_ptr error;

    bool OpenTemporary() {
        const fs::path folder = target.parent_path();
        if (!folder.empty()) EnsureFolder(folder);
        // The temporary is named after the target plus a GUID in the target's folder: save.zip
        // becomes save.zip.<GUID>.tmp beside it.
        temporary = folder / PathFromUtf8(PathToUtf8(target.filename()) + "." + NewGuidText() + ".tmp");
        return file.Create(temporary);
    }

    void Discard() {
        // Safe to call before anything was opened; only a temporary that was already named is
        // removed.
        file.Close();
        if (!temporary.empty()) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
    }
};

std::size_t WriteDownload(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<DownloadState*>(user);
    const std::size_t bytes = size * count;
    try {
        // The first chunk decides: the status and length are read once, and the temporary is
        // created only for a 2xx reply.
        if (!state.file.IsOpen()) {
            // An error reply's body must never reach the target; stop the transfer before writing anything.
            if (!IsSuccessStatus(ResponseCode(state.handle))) return 0;
            curl_off_t length = -1;
            // An unknown length gives -1 and a zero length is ignored, leaving total at 0 so
            // progress reports 0.0 throughout.
            if (curl_easy_getinfo(state.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0)
                state.total = static_cast<std::uint64_t>(length);
            if (!state.OpenTemporary()) {
                state.open_failed = true;
                return 0;
            }
        }
        if (!state.file.Write(data, bytes)) {
            state.write_failed = true;
            return 0;
        }
        // With total 1000 and 250 bytes received so far, the callback gets 0.25.
        state.downloaded += bytes;
        // progress points at the caller's std::function; an empty one is skipped.
        if (*state.progress) {
            const double fraction =
                state.total == 0 ? 0.0
                                 : static_cast<double>(state.downloaded) / static_cast<double>(state.total);
            (*state.progress)(fraction, kDownloadProgressText);
        }
        return bytes;
    } catch (...) {
        // An exception must not unwind through libcurl; it is raised again once the transfer has ended.
        state.error = std::current_exception();
        return 0;
    }
}

// ---- multipart upload ----

enum class PieceKind { Manifest, FileHeader, FileBody, FileEnd, Footer };

// One segment of the multipart body in send order; file is set on FileBody and FileEnd so a
// failure can name the file.
struct UploadPiece {
    PieceKind kind;
    std::string bytes;  // the piece itself, except for FileBody
    const MultipartFile* file = nullptr;
    std::uint64_t file_size = 0;  // FileBody: the size announced for the file
};

// Browsers' rule for form names: a quote or a line break would end the header early.
std::string EscapeFormName(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        // For example a"b becomes a%22b, and a line break becomes %0D or %0A.
        if (c == '"')
            escaped += "%22";
        else if (c == '\r')
            escaped += "%0D";
        else if (c == '\n')
            escaped += "%0A";
        else
            escaped += c;
    }
    return escaped;
}

std::string FileNameOf(const MultipartFile& file) {
    if (!file.file_name.empty()) return file.file_name;
    const std::string path = PathToUtf8(file.path);
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Feeds the announced body to libcurl piece by piece; files are read in 65,536-byte pieces, never whole.
class UploadReader {
  public:
    // progress is held by reference, so the caller's callback must outlive the reader and the
    // transfer.
    UploadReader(std::vector<UploadPiece> pieces, std::uint64_t total, const ProgressCallback& progress)
        : pieces_(std::move(pieces)),
          total_(total),
          progress_(progress),
          chunk_(HttpClient::kUploadReadSize) {}

    // Fills as much of libcurl's buffer as the pieces allow, crossing piece boundaries in one
    // call; it returns 0, meaning end of body, only once every piece is used up.
    std::size_t Read(char* buffer, std::size_t room) {
        std::size_t filled = 0;
        try {
            while (filled < room && index_ < pieces_.size()) {
                UploadPiece& piece = pieces_[index_];
                // The current piece and file are recorded before copying, so a failure after the
                // transfer can be put down to the write in progress.
                last_kind_ = piece.kind;
                last_file_ = piece.file;
                if (piece.kind == PieceKind::FileBody) {
                    if (!FillFromFile(piece, buffer + filled, room - filled, filled))
                        return CURL_READFUNC_ABORT;
                    // FillFromFile advances filled itself and moves to the next piece when the
                    // file is done, so the loop re-checks the room left.
                    continue;
                }
                const std::size_t count = std::min(room - filled, piece.bytes.size() - offset_);
                std::memcpy(buffer + filled, piece.bytes.data() + offset_, count);
                filled += count;
                offset_ += count;
                if (offset_ == piece.bytes.size()) NextPiece();
            }
            sent_ += filled;
            if (filled > 0 && progress_) {
                const double fraction =
                    total_ == 0 ? 1.0 : static_cast<double>(sent_) / static_cast<double>(total_);
                progress_(fraction, kUploadProgressText);
            }
            return filled;
        } catch (...) {
            error_ = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    std::uint64_t sent() const { return sent_; }
    PieceKind last_kind() const { return last_kind_; }
    const MultipartFile* failed_file() const { return failed_file_; }
    const MultipartFile* last_file() const { return last_file_; }
    const std::exception_ptr& error() const { return error_; }

  private:
    // Every piece starts copying from its first byte.
    void NextPiece() {
        ++index_;
        offset_ = 0;
    }

    bool Fail(const UploadPiece& piece) {
        failed_file_ = piece.file;
        // Closing the stream leaves no half-read file open once the upload aborts.
        input_.close();
        return false;
    }

    // Copies file bytes into the buffer. A file that is gone, shorter or longer than announced fails the
    // upload: the body on the wire must be exactly the announced length and exactly the file that was
    // measured.
    bool FillFromFile(const UploadPiece& piece, char* out, std::size_t room, std::size_t& filled) {
        // The file is opened on the first entry to its body piece, and its announced size becomes
        // the budget of bytes to read.
        if (!input_.is_open()) {
            input_.open(piece.file->path, std::ios::binary);
            if (!input_) return Fail(piece);
            remaining_ = piece.file_size;
            chunk_used_ = chunk_size_ = 0;
        }
        if (chunk_used_ == chunk_size_) {
            // All announced bytes are out; peek must hit end of file, otherwise the file grew
            // after it was measured and the upload fails.
            if (remaining_ == 0) {
                if (input_.peek() != std::ifstream::traits_type::eof()) return Fail(piece);
                input_.close();
                NextPiece();
                return true;
            }
            const auto wanted = static_cast<std::streamsize>(
                std::min<std::uint64_t>(HttpClient::kUploadReadSize, remaining_));
            input_.read(chunk_.data(), wanted);
            const auto got = static_cast<std::size_t>(input_.gcount());
            // No bytes before the announced size means the file shrank; bad() means a read error.
            if (got == 0 || input_.bad()) return Fail(piece);
            // A short read sets the end and fail flags; clearing them lets the next read or peek
            // work.
            input_.clear();
            chunk_size_ = got;
            chunk_used_ = 0;
            remaining_ -= got;
        }
        // Only what fits is copied; leftover chunk bytes wait for the next call.
        const std::size_t count = std::min(room, chunk_size_ - chunk_used_);
        std::memcpy(out, chunk_.data() + chunk_used_, count);
        chunk_used_ += count;
        filled += count;
        return true;
    }

    // pieces_ in send order; index_ and offset_ mark the piece and byte where copying resumes.
    std::vector<UploadPiece> pieces_;
    std::uint64_t total_;
    const ProgressCallback& progress_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    std::ifstream input_;
    // chunk_ holds one file read of up to kUploadReadSize bytes, of which chunk_used_ of
    // chunk_size_ have been copied out.
    std::vector<char> chunk_;
    std::size_t chunk_size_ = 0;
    std::size_t chunk_used_ = 0;
    // remaining_ counts the announced file bytes not yet read; sent_ counts every body byte handed
    // to libcurl.
    std::uint64_t remaining_ = 0;
    std::uint64_t sent_ = 0;
    PieceKind last_kind_ = PieceKind::Manifest;
    const MultipartFile* last_file_ = nullptr;
    const MultipartFile* failed_file_ = nullptr;
    std::exception_ptr error_;
};

// libcurl passes the reader through CURLOPT_READDATA; size times count is the room in its buffer.
std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    return static_cast<UploadReader*>(user)->Read(buffer, size * count);
}

// Which write of the body failed, in the words of the upload's failure table.
std::string UploadWriteFailure(const UploadReader& reader) {
    // last_kind is the piece being copied when the transfer stopped, so the message names that
    // write.
    switch (reader.last_kind()) {
        case PieceKind::Manifest:
            return "Manifest multipart verisi yazilamadi.";
        case PieceKind::FileHeader:
            return "Multipart file header yazilamadi.";
        case PieceKind::FileBody:
            return "Upload dosyasi yazilamadi: " + PathToUtf8(reader.last_file()->path);
        case PieceKind::FileEnd:
            return "Multipart part sonlandirilamadi.";
        // The footer shares the fallback message below.
        case PieceKind::Footer:
            break;
    }
    return "Multipart footer yazilamadi.";
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

// Accepts only http or https with a non-empty host; CURLU_DEFAULT_PORT fills in the scheme's
// default port, such as 443 for https.
ServiceResult<ParsedUrl> HttpClient::ParseUrl(const std::string& url) const {
    EnsureCurlReady();
    const auto failure = ServiceResult<ParsedUrl>::Fail("URL parse edilemedi: " + url);
    // An embedded NUL would cut the text at c_str, so the URL parsed would not be the one given.
    if (url.find('\0') != std::string::npos) return failure;
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return failure;

    const auto part = [&](CURLUPart which, unsigned int flags, std::string& out) {
        char* text = nullptr;
        const CURLUcode code = curl_url_get(handle.get(), which, &text, flags);
        if (code == CURLUE_OK) out = text;
        curl_free(text);
        return code;
    };
    std::string scheme, port, query;
    ParsedUrl parsed;
    if (part(CURLUPART_SCHEME, 0, scheme) != CURLUE_OK || (scheme != "http" && scheme != "https"))
        return failure;
    if (part(CURLUPART_HOST, 0, parsed.host) != CURLUE_OK || parsed.host.empty()) return failure;
    if (part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port) != CURLUE_OK) return failure;
    if (part(CURLUPART_PATH, 0, parsed.path) != CURLUE_OK) return failure;
    const CURLUcode query_code = part(CURLUPART_QUERY, 0, query);
    if (query_code == CURLUE_OK)
        parsed.path += "?" + query;
    else if (query_code != CURLUE_NO_QUERY)
        return failure;

    unsigned long port_number = 0;
    try {
        port_number = std::stoul(port);
    } catch (const std::exception&) {
        return failure;
    }
    // A port that does not fit 1 to 65535 is refused before the narrowing cast.
    if (port_number == 0 || port_number > 65535) return failure;
    parsed.port = static_cast<std::uint16_t>(port_number);
    parsed.secure = scheme == "https";
    return ServiceResult<ParsedUrl>::Ok(std::move(parsed));
}

ServiceResult<HttpResponse> HttpClient::Send(const std::string& method, const std::string& url,
                                             const HttpHeaders& headers, const std::string& body,
                                             std::uint32_t timeout_seconds) const {
    using Result = ServiceResult<HttpResponse>;
    // ParseUrl also runs the one-time libcurl setup before the easy handle is made.
    const auto parsed = ParseUrl(url);
    if (!parsed.success) return Result::Fail(parsed.message);

    EasyHandle handle(curl_easy_init());
    if (!handle) return Result::Fail("WinHTTP session acilamadi.");
    HeaderList header_list;
    HttpResponse response;
    if (!BuildHeaderList(headers, header_list) ||
        !ApplyCommonOptions(handle.get(), url, parsed.value.secure, header_list.get(), timeout_seconds) ||
        !ApplyMethod(handle.get(), method, body) || !Set(handle.get(), CURLOPT_WRITEFUNCTION, CollectBody) ||
        !Set(handle.get(), CURLOPT_WRITEDATA, &response.body))
        return Result::Fail("WinHTTP request acilamadi.");

    const CURLcode code = curl_easy_perform(handle.get());
    const long status = ResponseCode(handle.get());
    if (code != CURLE_OK) {
        // No status line: the request never got an answer. Otherwise the body broke off.
        if (status == 0) return Result::Fail("HTTP istegi basarisiz.");
        // Whether any body bytes had arrived picks the message.
        return Result::Fail(response.body.empty() ? "HTTP veri okunamadi." : "HTTP chunk okunamadi.");
    }
    if (status == 0) return Result::Fail("HTTP istegi basarisiz.");
    // Every status, 4xx and 5xx included, is returned as success here; callers judge it.
    response.status_code = static_cast<std::uint32_t>(status);
    return Result::Ok(std::move(response));
}

ServiceResult<json> HttpClient::GetJson(const std::string& url, std::uint32_t timeout_seconds) const {
    using Result = ServiceResult<json>;
    try {
        const HttpHeaders headers{{"Accept", "application/json"}};
        // With an empty body ApplyMethod uses libcurl's plain GET mode.
        const auto sent = Send("GET", url, headers, {}, timeout_seconds);
        if (!sent.success) return Result::Fail(sent.message);
        const std::uint32_t status = sent.value.status_code;
        if (!IsSuccessStatus(status))
            return Result::Fail("HTTP GET hatasi: " + std::to_string(status), status);
        // json::parse throws on a body that is not JSON; the catch below turns that into a failed
        // result.
        return Result::Ok(json::parse(sent.value.body), status);
    } catch (const std::exception& error) {
        return Result::Fail(std::string("HTTP GET/JSON parse exception: ") + error.what());
    } catch (...) {
        return Result::Fail("HTTP GET/JSON parse unknown exception.");
    }
}

ServiceResult<json> HttpClient::PostJson(const std::string& url, const std::string& body, HttpHeaders headers,
                                         std::uint32_t timeout_seconds) const {
    using Result = ServiceResult<json>;
    try {
        // headers is a copy, so these assignments replace entries under the exact same names
        // without touching the caller's map.
        headers["Content-Type"] = "application/json";
        headers["Accept"] = "application/json";
        const auto sent = Send("POST", url, headers, body, timeout_seconds);
        if (!sent.success) return Result::Fail(sent.message);
        const std::uint32_t status = sent.value.status_code;
        if (!IsSuccessStatus(status))
            return Result::Fail("HTTP POST hatasi: " + std::to_string(status) + " " + sent.value.body,
                                status);
        return Result::Ok(json::parse(sent.value.body), status);
    } catch (const std::exception& error) {
        return Result::Fail(std::string("HTTP POST/JSON parse exception: ") + error.what());
    } catch (...) {
        return Result::Fail("HTTP POST/JSON parse unknown exception.");
    }
}

OperationResult HttpClient::DownloadFile(const std::string& url, HttpHeaders headers, const std::string& body,
                                         const fs::path& target, const ProgressCallback& progress,
                                         std::uint32_t timeout_seconds) const {
    const auto parsed = ParseUrl(url);
    if (!parsed.success) return OperationResult::Fail(parsed.message);

    EasyHandle handle(curl_easy_init());
    if (!handle) return OperationResult::Fail("WinHTTP session acilamadi.");
    // A non-empty body turns the download into a JSON POST; an empty one stays a GET.
    headers["Accept"] = "application/octet-stream";
    if (!body.empty()) headers["Content-Type"] = "application/json";

    // state lives in this frame for the whole perform call, since libcurl holds its address.
    DownloadState state;
    state.handle = handle.get();
    state.target = target;
    state.progress = &progress;
    HeaderList header_list;
    if (!BuildHeaderList(headers, header_list) ||
        !ApplyCommonOptions(handle.get(), url, parsed.value.secure, header_list.get(), timeout_seconds) ||
        !ApplyMethod(handle.get(), body.empty() ? "GET" : "POST", body) ||
        !Set(handle.get(), CURLOPT_WRITEFUNCTION, WriteDownload) ||
        !Set(handle.get(), CURLOPT_WRITEDATA, &state))
        return OperationResult::Fail("WinHTTP request acilamadi.");

    const CURLcode code = curl_easy_perform(handle.get());
    const long status = ResponseCode(handle.get());
    // Checks run from most to least specific: a callback exception, then an error status, then
    // transport failures. A 404 stops the transfer in WriteDownload with a write error, but the
    // status check reports the 404.
    if (state.error) {
        state.Discard();
        std::rethrow_exception(state.error);
    }
    if (status != 0 && !IsSuccessStatus(status)) {
        state.Discard();
        return OperationResult::Fail("HTTP indirme kodu basarisiz: " + std::to_string(status));
    }
    if (code != CURLE_OK || status == 0) {
        state.Discard();
        if (state.open_failed) return OperationResult::Fail("Indirme hedef dosyasi acilamadi.");
        if (state.write_failed)
            return OperationResult::Fail("Gecici dosya yazilamadi: " + PathToUtf8(state.temporary));
        if (status == 0) return OperationResult::Fail("HTTP indirme istegi basarisiz.");
        return OperationResult::Fail(state.downloaded == 0 ? "Indirilen veri okunamadi."
                                                           : "Indirilen veri parcalari okunamadi.");
    }

    // An empty body still replaces the target with an empty file.
    if (!state.file.IsOpen() && !state.OpenTemporary()) {
        state.Discard();
        return OperationResult::Fail("Indirme hedef dosyasi acilamadi.");
    }
    // The temporary must be synced and closed without error before it may replace the target.
    if (!state.file.SyncAndClose()) {
        state.Discard();
        return OperationResult::Fail("Gecici dosya yazilamadi: " + PathToUtf8(state.temporary));
    }
    // Every failure on this path removes the temporary, so afterwards the target holds either its
    // old content or the complete download.
    if (!platform::ReplaceFile(state.temporary, target)) {
        state.Discard();
        return OperationResult::Fail("Atomik dosya degisimi basarisiz oldu: " + PathToUtf8(target));
    }
    return OperationResult::Ok();
}

ServiceResult<json> HttpClient::UploadMultipart(const std::string& url, HttpHeaders headers,
                                                const std::string& manifest_json,
                                                const std::vector<MultipartFile>& files,
                                                const ProgressCallback& progress,
                                                std::uint32_t timeout_seconds) const {
    using Result = ServiceResult<json>;
    try {
        const auto parsed = ParseUrl(url);
        if (!parsed.success) return Result::Fail(parsed.message);
        // A missing file fails before any byte is sent.
        for (const MultipartFile& file : files) {
            std::error_code error;
            if (!fs::exists(file.path, error))
                return Result::Fail("Upload dosyasi bulunamadi: " + PathToUtf8(file.path));
        }

        // A fresh GUID per request makes it unlikely that the boundary text also occurs inside the
        // content.
        const std::string boundary = std::string(kBoundaryPrefix) + NewGuidText();
        std::vector<UploadPiece> pieces;
        // Body layout: the manifest part, then a header, the file bytes and a closing CRLF for
        // each file, then the closing boundary ending in "--".
        pieces.push_back({PieceKind::Manifest,
                          "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"manifest\"\r\nContent-Type: "
                              "application/json\r\n\r\n" +
                              manifest_json + "\r\n"});
        for (const MultipartFile& file : files) {
            pieces.push_back(
                {PieceKind::FileHeader, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                                            EscapeFormName(file.field_name) + "\"; filename=\"" +
                                            EscapeFormName(FileNameOf(file)) +
                                            "\"\r\nContent-Type: " + file.content_type + "\r\n\r\n"});
            // The size taken here is the exact byte count UploadReader must send; file_size throws
            // if the file vanished since the check, and the catch below reports it.
            pieces.push_back({PieceKind::FileBody, {}, &file, fs::file_size(file.path)});
            pieces.push_back({PieceKind::FileEnd, "\r\n", &file});
        }
        pieces.push_back({PieceKind::Footer, "--" + boundary + "--\r\n"});
        // total is the exact Content-Length: the text pieces plus the announced file sizes.
        std::uint64_t total = 0;
        for (const UploadPiece& piece : pieces)
            total += piece.kind == PieceKind::FileBody ? piece.file_size : piece.bytes.size();

        EasyHandle handle(curl_easy_init());
        if (!handle) return Result::Fail("WinHTTP session acilamadi.");
        headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
        headers["Accept"] = "application/json";
        UploadReader reader(std::move(pieces), total, progress);
        HeaderList header_list;
        std::string reply;
        if (!BuildHeaderList(headers, header_list) ||
            !ApplyCommonOptions(handle.get(), url, parsed.value.secure, header_list.get(), timeout_seconds) ||
            !Set(handle.get(), CURLOPT_POST, 1L) ||
            !Set(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total)) ||
            !Set(handle.get(), CURLOPT_READFUNCTION, ReadUpload) ||
            !Set(handle.get(), CURLOPT_READDATA, &reader) ||
            !Set(handle.get(), CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadReadSize)) ||
            !Set(handle.get(), CURLOPT_WRITEFUNCTION, CollectBody) ||
            !Set(handle.get(), CURLOPT_WRITEDATA, &reply))
            return Result::Fail("WinHTTP upload request acilamadi.");

        const CURLcode code = curl_easy_perform(handle.get());
        const long status = ResponseCode(handle.get());
        // Reader failures come before the status, so a local file error is reported as such even
        // when the server answered.
        if (reader.error()) std::rethrow_exception(reader.error());
        if (reader.failed_file())
            return Result::Fail("Upload dosyasi yazilamadi: " + PathToUtf8(reader.failed_file()->path));
        if (status != 0 && !IsSuccessStatus(status))
            return Result::Fail("Upload HTTP hatasi: " + std::to_string(status) + " " + reply,
                                static_cast<std::uint32_t>(status));
        if (code != CURLE_OK || status == 0) {
            // sent() tells which stage failed: nothing sent, a body cut short (named after the
            // last piece), or the whole body sent with no usable reply.
            if (reader.sent() == 0) return Result::Fail("Upload istegi gonderilemedi.");
            if (reader.sent() < total) return Result::Fail(UploadWriteFailure(reader));
            return Result::Fail("Upload response alinamadi.");
        }
        // A reply that is not JSON makes json::parse throw, which the catch below reports.
        return Result::Ok(json::parse(reply), static_cast<std::uint32_t>(status));
    } catch (const std::exception& error) {
        return Result::Fail(std::string("Upload exception: ") + error.what());
    } catch (...) {
        return Result::Fail("Upload unknown exception.");
    }
}

}  // namespace duskmere::core
