/*
 * Checks that a machine id is the first 32 lowercase hex digits of SHA-256 over "guid:name", that
 * an empty guid is replaced by "unknown-machine-guid", and that this machine's id is stable.
 */
#include "core/machine_identity.h"

#include <gtest/gtest.h>


#include "core/hashing.h"

namespace duskmere::core {
namespace {

TEST(MachineId, IsFirst32HexOfGuidColonName) {
    // sha256("unknown-machine-guid:host1") computed with sha256sum.
    EXPECT_EQ(ComputeMachineId("", "host1"), "2c0458094ea3edb4dbd977388c34e32f");
    EXPECT_EQ(ComputeMachineId("unknown-machine-guid", "host1"), "2c0458094ea3edb4dbd977388c34e32f");
    EXPECT_NE(ComputeMachineId("guid-a", "host1"), ComputeMachineId("guid-a", "host2"));
}

TEST(MachineId, IsStableAndWellFormedOnThisMachine) {
    EXPECT_FALSE(MachineName().empty());
    const std::string id = MachineId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(MachineId(), id);
}

}  // namespace
}  // namespace duskmere::core
