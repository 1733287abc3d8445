#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {

class DeviceEnrollment;

// The machine-wide enrolment file that a device-management tool lays down, and the agent's task
// that enrols from it without any user action.
struct MachineEnrollment {
    std::string token;
    std::string url;
    std::optional<std::string> ccPublicKey;

    // The file: $MIRVALO_MACHINE_ENROLLMENT when set, taken as it is; else "enrollment.json" in
    // the product's folder under the machine-wide Application Support folder.
    static std::filesystem::path fileURL(const Environment& environment, const std::string& dataDirName);

    // The pause between two attempts: $MIRVALO_ENROLL_RETRY_MS, 60 s when absent or unusable;
    // zero or negative means none.
    static std::chrono::nanoseconds retryPause(const Environment& environment);

    // The file's content; nothing when it cannot be read, is no JSON object, or lacks a text
    // "token" or "url". A "ccPublicKey" that is not a text counts as absent.
    static std::optional<MachineEnrollment> read(const std::filesystem::path& file);

    // Starts the task. It ends at once, silently, without a readable file or when the device is
    // already enrolled; else it enrols, logs "enrolado desde enrollment.json de máquina (MDM)"
    // and ends, or logs the warning "enrolamiento de máquina falló, se reintenta: <error>" and
    // tries again after the pause, for as long as the device is still not enrolled. Cancelling the
    // task ends it at its current wait, without another attempt.
    static Task<void> start(std::filesystem::path file, std::shared_ptr<DeviceEnrollment> enrollment, Logger logger,
        std::chrono::nanoseconds pause);
};

} // namespace mirvalo
