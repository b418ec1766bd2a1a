#pragma once
// Tells whether a newer launcher exists: fetches the small JSON update manifest from the configured address
// and compares the version it names with the running one. It downloads and installs nothing.

#include <cstdint>
#include <memory>
#include <string>

#include "core/http_client.h"
#include "core/service_result.h"

namespace duskmere::core {

struct UpdateInfo {
    bool update_available = false;
    std::string latest_version;
    std::string download_url;
    std::string notes;
};

class UpdateService {
  public:
    // Fixed, not the configured HTTP timeout: the manifest is tiny and the check is never urgent.
    static constexpr std::uint32_t kTimeoutSeconds = 30;

    explicit UpdateService(std::shared_ptr<HttpClient> http);

    // An empty address succeeds with no update and no network access. A manifest member of the wrong type
    // raises the JSON library's type error, and a version number too large for an int raises
    // std::out_of_range; the caller's catch clauses report both.
    ServiceResult<UpdateInfo> Check(const std::string& current_version,
                                    const std::string& manifest_url) const;

  private:
    std::shared_ptr<HttpClient> http_;
};

}  // namespace duskmere::core
