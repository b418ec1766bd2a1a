#pragma once
// The launcher's only door to the network: one synchronous HTTP(S) exchange per call on libcurl (one easy handle
// per call, nothing kept between calls). Failures come back as results with fixed Turkish texts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/operation_result.h"
#include "core/service_result.h"

namespace duskmere::core {

struct ParsedUrl {
    std::string host;
    std::string path;  // path followed by "?query" when there is one
    std::uint16_t port = 0;
    bool secure = false;
};

struct HttpResponse {
    std::uint32_t status_code = 0;
    std::string body;
};

// Sent in map order; setting a present name replaces its value.
using HttpHeaders = std::map<std::string, std::string>;

struct MultipartFile {
    std::string field_name;
    std::filesystem::path path;
    std::string file_name;  // empty: the last component of path
    std::string content_type;
};

// (fraction 0..1, status text). May be empty; an empty callback is never called.
using ProgressCallback = std::function<void(double, const std::string&)>;

class HttpClient {
public:
    static constexpr const char* kUserAgent = "Orvel-DuskmereLauncher/1.0";
    static constexpr const char* kBoundaryPrefix = "----DuskmereBoundary";
    static constexpr std::size_t kUploadReadSize = 65'536;

    explicit HttpClient(std::shared_ptr<Logger> logger);

    ServiceResult<ParsedUrl> ParseUrl(const std::string& url) const;
    ServiceResult<HttpResponse> Send(const std::string& method, const std::string& url, const HttpHeaders& headers,
                                     const std::string& body, std::uint32_t timeout_seconds) const;
    ServiceResult<nlohmann::json> GetJson(const std::string& url, std::uint32_t timeout_seconds) const;
    ServiceResult<nlohmann::json> PostJson(const std::string& url, const std::string& body, HttpHeaders headers,
                                           std::uint32_t timeout_seconds) const;
    // Streams the body to "<target>.<GUID>.tmp" beside the target, then renames it over the target.
    OperationResult DownloadFile(const std::string& url, HttpHeaders headers, const std::string& body,
                                 const std::filesystem::path& target, const ProgressCallback& progress,
                                 std::uint32_t timeout_seconds) const;
    // Streams "manifest" and every file as a multipart form with the exact announced length.
    ServiceResult<nlohmann::json> UploadMultipart(const std::string& url, HttpHeaders headers,
                                                  const std::string& manifest_json,
                                                  const std::vector<MultipartFile>& files,
                                                  const ProgressCallback& progress,
                                                  std::uint32_t timeout_seconds) const;

private:
    std::shared_ptr<Logger> logger_;
};

}  // namespace duskmere::core
