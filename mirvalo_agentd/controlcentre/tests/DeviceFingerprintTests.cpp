/*
 * Checks the order in which the fingerprint's sources are tried, with a temporary file in place of
 * the machine id.
 */
#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/controlcentre/DeviceFingerprint.h"

using namespace mirvalo;
using testsupport::writeFile;
namespace fs = std::filesystem;

TEST(DeviceFingerprint, OverrideThenMachineIdThenUnknown)
{
    testsupport::TemporaryFolder folder;
    const fs::path machineId = folder / "machine-id";
    writeFile(machineId, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    // A variable that is set wins even when empty; the file counts just when it is unset.
    EXPECT_EQ(DeviceFingerprint::current({{"MIRVALO_FINGERPRINT", "dev-1"}}, machineId), "dev-1");
    EXPECT_EQ(DeviceFingerprint::current({{"MIRVALO_FINGERPRINT", ""}}, machineId), "");
    EXPECT_EQ(DeviceFingerprint::current({}, machineId), "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(DeviceFingerprint::current({}, machineId), DeviceFingerprint::current({}, machineId));
    // An empty file gives the same fallback as a missing one.
    writeFile(machineId, "");
    EXPECT_EQ(DeviceFingerprint::current({}, machineId), "unknown-hardware");
    EXPECT_EQ(DeviceFingerprint::current({}, folder / "missing"), "unknown-hardware");
}
