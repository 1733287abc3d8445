#pragma once

#include "MirvaloProtocol/SchemaNode.h"

// The argument schemas of the daemon's operations, kept beside the catalogue so that every
// operation and every test takes the same ones. Each is an object schema that admits no
// member beyond those it declares.
namespace mirvalo::DaemonOpSchemas {

// "daemon.info": the empty object.
const SchemaNode& info();
// "daemon.grants.sync": "grants", an object, required.
const SchemaNode& grantsSync();
// "fs.readProtectedPath": "path", a string of at least one character, required.
const SchemaNode& readProtectedPath();
// "platform.applyUpdate": "action" ("swap" or "rollback"), and "stagedRoot", "appName",
// "installedApp", "previousPath", "failedPath", strings of at least one character; "action",
// "installedApp" and "previousPath" required.
const SchemaNode& applyUpdate();
// "platform.uninstallMachine": the empty object.
const SchemaNode& uninstallMachine();

} // namespace mirvalo::DaemonOpSchemas
