#pragma once

// The names of the bus methods and of the control-centre commands. What each one does belongs
// to the component that serves it.

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

namespace mirvalo {

// The methods and notifications of the message bus.
namespace BusMethod {
inline constexpr std::string_view serviceHello = "service.hello"; // first request of every connection
inline constexpr std::string_view serviceStop = "service.stop"; // agent -> service
inline constexpr std::string_view healthPing = "health.ping"; // agent -> service
inline constexpr std::string_view configChanged = "config.changed"; // agent -> service
inline constexpr std::string_view configValidate = "config.validate";
inline constexpr std::string_view configPatch = "config.patch";
inline constexpr std::string_view configGet = "config.get";
inline constexpr std::string_view configEffective = "config.effective";
inline constexpr std::string_view toolCall = "tool.call"; // both ways: through the broker, and to a tool's owner
inline constexpr std::string_view toolsList = "tools.list";
inline constexpr std::string_view toolsRegister = "tools.register";
inline constexpr std::string_view toolsUnregister = "tools.unregister";
inline constexpr std::string_view trayUpdate = "tray.update"; // notification, service -> agent
inline constexpr std::string_view uiStateChanged = "ui.stateChanged"; // notification, agent -> tray applications
inline constexpr std::string_view uiTrayChanged = "ui.trayChanged"; // notification, agent -> tray applications
inline constexpr std::string_view privilegedCall = "privileged.call"; // forwarded to the privileged daemon
inline constexpr std::string_view platformStatus = "platform.status"; // a name only; no program sends or serves it
// Served by the same handlers as their "config." counterparts.
inline constexpr std::string_view platformConfigGet = "platform.config.get";
inline constexpr std::string_view platformConfigEffective = "platform.config.effective";
inline constexpr std::string_view platformConfigValidate = "platform.config.validate";
inline constexpr std::string_view platformConfigPatch = "platform.config.patch";

// The control methods the control tool and the tray application call on the agent.
namespace Ctl {
inline constexpr std::string_view status = "ctl.status";
inline constexpr std::string_view list = "ctl.list";
inline constexpr std::string_view start = "ctl.start";
inline constexpr std::string_view stop = "ctl.stop";
inline constexpr std::string_view logs = "ctl.logs";
inline constexpr std::string_view enroll = "ctl.enroll";
inline constexpr std::string_view ccStatus = "ctl.cc.status";
inline constexpr std::string_view diagCollect = "ctl.diag.collect";
inline constexpr std::string_view vendorStatus = "ctl.vendor.status";
inline constexpr std::string_view vendorRotate = "ctl.vendor.rotate";
inline constexpr std::string_view uninstallPrepare = "ctl.uninstall.prepare";
} // namespace Ctl
} // namespace BusMethod

// The commands the control centre sends to a device, and who executes each.
namespace CCCommandMethod {
inline constexpr std::string_view serviceStart = "service.start";
inline constexpr std::string_view serviceStop = "service.stop";
inline constexpr std::string_view serviceInstall = "service.install";
inline constexpr std::string_view serviceUpdate = "service.update";
inline constexpr std::string_view serviceQuarantine = "service.quarantine";
inline constexpr std::string_view serviceRestart = "service.restart";
inline constexpr std::string_view serviceUninstall = "service.uninstall";
inline constexpr std::string_view configSet = "config.set";
inline constexpr std::string_view flagsSet = "flags.set";
inline constexpr std::string_view toolCall = "tool.call";
inline constexpr std::string_view platformUpdate = "platform.update";
inline constexpr std::string_view platformDisable = "platform.disable";
inline constexpr std::string_view platformEnable = "platform.enable";
inline constexpr std::string_view healthPing = "health.ping";

enum class Direction { ccToDevice, deviceToCC };
// "ccToDevice", "deviceToCC".
std::string_view rawValue(Direction direction) noexcept;
// Only the exact texts; anything else gives nothing.
std::optional<Direction> directionFromRawValue(std::string_view text) noexcept;

// `platform`: the agent executes the command; `service`: the service named as its target does.
enum class Dispatch { platform, service };
// "platform", "service".
std::string_view rawValue(Dispatch dispatch) noexcept;
std::optional<Dispatch> dispatchFromRawValue(std::string_view text) noexcept;

// One row of the command table.
struct Spec {
    std::string_view name;
    Direction direction;
    Dispatch dispatch;
    friend bool operator==(const Spec&, const Spec&) = default;
};

// The command table, in its fixed order.
inline constexpr std::array<Spec, 14> all = {{
    {serviceStart, Direction::ccToDevice, Dispatch::platform},
    {serviceStop, Direction::ccToDevice, Dispatch::platform},
    {serviceInstall, Direction::ccToDevice, Dispatch::platform},
    {serviceUpdate, Direction::ccToDevice, Dispatch::platform},
    {serviceQuarantine, Direction::ccToDevice, Dispatch::platform},
    {configSet, Direction::ccToDevice, Dispatch::platform},
    {flagsSet, Direction::ccToDevice, Dispatch::platform},
    {toolCall, Direction::ccToDevice, Dispatch::platform},
    {platformUpdate, Direction::ccToDevice, Dispatch::platform},
    {platformDisable, Direction::ccToDevice, Dispatch::platform},
    {platformEnable, Direction::ccToDevice, Dispatch::platform},
    {serviceRestart, Direction::ccToDevice, Dispatch::service},
    {serviceUninstall, Direction::ccToDevice, Dispatch::service},
    {healthPing, Direction::ccToDevice, Dispatch::service},
}};

using NameSet = std::set<std::string_view, std::less<>>;
// The names of the rows sent by the control centre to the device.
const NameSet& ccToDeviceNames();
// The names of the rows sent to the device and executed by the agent itself.
const NameSet& platformDispatchedNames();

// The first row whose name equals `name` exactly (letter case included), or nothing.
std::optional<Spec> spec(std::string_view name) noexcept;

} // namespace CCCommandMethod

} // namespace mirvalo
