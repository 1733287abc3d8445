#pragma once

#include <memory>

#include "MirvaloBus/BusServer.h"

namespace mirvalo {

class DeviceEnrollment;

// "ctl.enroll" {token, url, ccPublicKey?}: enrols the device by hand; local programs alone may call it.
namespace EnrollAPI {

// Answers {"deviceId", "sessionId", "primary"}; -32602 "ctl.enroll exige {token, url}" for params
// without a text token and url; -32603 "enrolamiento falló: <error>" for a failed enrolment. A
// "ccPublicKey" that is not a text counts as absent; no key id is passed.
void registerMethod(BusServer& bus, std::shared_ptr<DeviceEnrollment> enrollment);

} // namespace EnrollAPI
} // namespace mirvalo
