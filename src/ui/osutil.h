// The few operating-system services the window program uses: start at sign-in, opening web
// addresses, starting the service with elevation, and one instance per user.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ombrix::ui::osutil {

// "запуск отменён": the user declined the elevation prompt.
extern const base::Error& ErrCancelled;

// Whether the program starts at sign-in (the XDG autostart entry exists).
bool Autostart();
// Writes (on) or removes (off) the autostart entry; removing an absent one succeeds.
base::Error SetAutostart(bool on);
// Opens `address` with the desktop's handler (xdg-open), without waiting for it.
base::Error OpenURL(const std::string& address);
// Starts the service with the administrator's consent (pkexec systemctl start); waits for the
// prompt's answer.
base::Error StartService(const base::Context& ctx);

// True when this process goes on; false when another instance of this user already listens on
// the abstract socket `name` (without the leading NUL; longer names are cut to the socket
// address's size) and has been told to show its window. `on_show` runs on a task of its own
// each time a later start asks this one to show itself.
bool Single(const std::string& name, std::function<void()> on_show);
// The program's instance name: OMBRIX_CONNECT_INSTANCE when set (windows of separate test
// runs, or beside a user's own), else one per user.
std::string InstanceName();

}  // namespace ombrix::ui::osutil
