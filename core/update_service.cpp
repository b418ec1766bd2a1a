#include "core/update_service.h"

#include "core/text_utils.h"

namespace duskmere::core {

namespace {

// Absent gives empty; a present member of another type (null included) raises the JSON library's type error.
std::string ReadOptionalString(const nlohmann::json& document, const char* key) {
    // A document that is not an object raises the library's own type error too.
    if (!document.is_object()) return document.at(key).get<std::string>();
    const auto member = document.find(key);
    return member == document.end() ? std::string() : member->get<std::string>();
}

}  // namespace

UpdateService::UpdateService(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}

ServiceResult<UpdateInfo> UpdateService::Check(const std::string& current_version,
                                               const std::string& manifest_url) const {
    if (manifest_url.empty()) return ServiceResult<UpdateInfo>::Ok(UpdateInfo{});

    const auto reply = http_->GetJson(manifest_url, kTimeoutSeconds);
    if (!reply.success) return ServiceResult<UpdateInfo>::Fail(reply.message, reply.code);

    UpdateInfo info;
    info.latest_version = ReadOptionalString(reply.value, "latest_version");
    info.download_url = ReadOptionalString(reply.value, "download_url");
    info.notes = ReadOptionalString(reply.value, "notes");
    info.update_available = CompareVersions(current_version, info.latest_version) < 0;
    return ServiceResult<UpdateInfo>::Ok(std::move(info), reply.code);
}

}  // namespace duskmere::core
