// Service control: registers, starts, stops and removes the service that runs ombrixd. On
// Linux the service is the systemd unit ombrix-connect.service, driven over systemd's D-Bus
// API on the system bus (DBUS_SYSTEM_BUS_ADDRESS names another bus, as for every sd-bus
// program). Each operation opens its own bus connection and closes it on every way out.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace ombrix::winsvc {

// The service does not exist. Recognised by identity.
extern const base::Error& ErrNotInstalled;  // "служба не установлена"
// The service did not stop within its time limit.
extern const base::Error& ErrDidNotStop;  // "служба не остановилась"

// Where Install writes the unit file.
inline const std::filesystem::path kUnitDir = "/etc/systemd/system";

// Whether the service exists; false also when service control cannot be reached.
bool Installed();
// Writes the unit for `binary` into `unit_dir` (replacing an older one), makes systemd read
// it, enables it for start at boot and starts it.
base::Error Install(const std::filesystem::path& binary,
                    const std::filesystem::path& unit_dir = kUnitDir);
// Enables the installed service for start at boot and starts it; running already is success.
base::Error Start();
// Stops the service and waits up to `limit`; a service that does not exist counts as stopped.
base::Error Stop(std::chrono::milliseconds limit);
// Stops (waiting up to 20 seconds), disables and removes the service: the unit file that
// Install wrote goes; a unit that a package installed stays with its package.
base::Error Uninstall(const std::filesystem::path& unit_dir = kUnitDir);

// Whether systemd runs this machine (its run-time folder exists).
bool SystemdRuns();
// Runs `argv` as the transient service unit `unit` (a ".service" name), detached from the
// caller's own unit, so that stopping the caller's service does not end it. Returns once
// systemd has taken the job.
base::Error RunTransient(const std::string& unit, const std::string& description,
                         const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = {});

}  // namespace ombrix::winsvc
