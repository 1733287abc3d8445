/*
 * The form without arguments hands the process environment to the other one, which returns the
 * override before it would touch the machine-id file.
 */
#include "mirvalo_agentd/controlcentre/DeviceFingerprint.h"

namespace mirvalo::DeviceFingerprint {

std::string current()
{
    return current(ProcessEnvironment::current());
}

std::string current(const Environment& environment, const std::filesystem::path& machineIdFile)
{
    if (auto found = environment.find("MIRVALO_FINGERPRINT"); found != environment.end()) return found->second;
    return HardwareIdentity::machineId(machineIdFile).value_or("unknown-hardware");
}

} // namespace mirvalo::DeviceFingerprint
