/*
 * Enrols the device from a file on disk, without a user. start() launches a coroutine that reads
 * the file once, through the blocking pool, and then calls DeviceEnrollment until an attempt
 * succeeds, the task is cancelled or the device turns out to be enrolled by other means. Since the
 * file is read just once, a change made to it during the retries has no effect until the task is
 * started again.
 */
#include "mirvalo_agentd/controlcentre/MachineEnrollment.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"
#include "mirvalo_agentd/supervision/SupervisorTimings.h"

namespace mirvalo {

namespace {

std::optional<std::string> textMember(const JSONValue& value, const char* key)
{
    const JSONValue* member = value.find(key);
    if (!member || !member->stringValue()) return std::nullopt;
    return *member->stringValue();
}

Awaitable<void> enrolFromFile(std::filesystem::path file, std::shared_ptr<DeviceEnrollment> enrollment, Logger logger,
    std::chrono::nanoseconds pause)
{
    auto readFile = [file] { return MachineEnrollment::read(file); };
    const auto machine = co_await runBlocking(readFile);
    // Evaluated from left to right: without a usable file the enrolment object is not even asked.
    if (!machine || co_await enrollment->isEnrolled()) co_return;
    for (;;) {
        // Kept outside the handler because C++ allows no co_await inside a catch block, and the
        // pause before the next attempt needs one.
        std::exception_ptr failure;
        try {
            const DeviceEnrollment::EnrollmentState state =
                co_await enrollment->enroll(machine->token, machine->url, machine->ccPublicKey, std::nullopt);
            logger.info("enrolado desde enrollment.json de máquina (MDM)", {{"deviceId", state.deviceId}});
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // A stop during an attempt ends the task; the attempt did not fail.
        if (isCancellation(failure)) co_return;
        logger.warning("enrolamiento de máquina falló, se reintenta: " + failureText(failure));
        co_await sleepFor(pause);
        // Enrolled meanwhile by hand or by the device-code flow: nothing left to do.
        if (co_await enrollment->isEnrolled()) co_return;
    }
}

} // namespace

std::filesystem::path MachineEnrollment::fileURL(const Environment& environment, const std::string& dataDirName)
{
    if (const auto set = environment.find("MIRVALO_MACHINE_ENROLLMENT"); set != environment.end()) return set->second;
    return ApplicationPaths::appendingComponent(ApplicationPaths::machineApplicationSupport(), dataDirName)
        / "enrollment.json";
}

std::chrono::nanoseconds MachineEnrollment::retryPause(const Environment& environment)
{
    return millisecondSetting(environment, "MIRVALO_ENROLL_RETRY_MS").value_or(std::chrono::seconds(60));
}

std::optional<MachineEnrollment> MachineEnrollment::read(const std::filesystem::path& file)
{
    try {
        const JSONValue value = MirvaloJSON::decode(readWholeFile(file));
        auto token = textMember(value, "token");
        auto url = textMember(value, "url");
        // Only presence and type are tested here; what the texts contain is left to enroll().
        if (!token || !url) return std::nullopt;
        return MachineEnrollment{std::move(*token), std::move(*url), textMember(value, "ccPublicKey")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Task<void> MachineEnrollment::start(std::filesystem::path file, std::shared_ptr<DeviceEnrollment> enrollment,
    Logger logger, std::chrono::nanoseconds pause)
{
    // Taken in a statement of its own: the arguments of a call are evaluated in no fixed order, so
    // inside the spawn() call `enrollment` might already have been moved from.
    const Strand strand = enrollment->strand();
    return spawn(makeStrand(strand), enrolFromFile(std::move(file), std::move(enrollment), std::move(logger), pause));
}

} // namespace mirvalo
