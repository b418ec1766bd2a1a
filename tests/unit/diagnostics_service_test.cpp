#include "core/diagnostics_service.h"

#include <gtest/gtest.h>

#include "core/machine_identity.h"

namespace duskmere::core {
namespace {

TEST(DiagnosticsService, ShowsTheHostsOwnIdentity) {
    const DiagnosticsService service(nullptr, nullptr);
    AppConfig config;
    config.machine_name_override = "shown-to-the-service-only";
    EXPECT_EQ(service.GetMachineName(), MachineName());

    // An empty id is computed for display but not stored.
    const std::string computed = service.GetMachineId(config);
    EXPECT_EQ(computed, MachineId());
    EXPECT_EQ(computed.size(), 32u);
    EXPECT_EQ(computed.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(config.machine_id.empty());

    config.machine_id = "configured-id";
    EXPECT_EQ(service.GetMachineId(config), "configured-id");
}

}  // namespace
}  // namespace duskmere::core
