// What the account API last told about the signed-in account: its access, this installation's
// device and the servers it may use.
#pragma once

#include <optional>
#include <vector>

#include "api/records.h"
#include "base/time.h"
#include "corecfg/corecfg.h"

namespace ombrix::daemon {

struct AccountData {
  std::optional<api::Me> me;
  std::optional<api::Device> device;
  std::vector<corecfg::Server> servers;
  base::Time refreshed;  // when all of it last arrived

  // Signed out: the account's data goes; when it last arrived is kept.
  void Forget() {
    me.reset();
    device.reset();
    servers.clear();
  }
};

}  // namespace ombrix::daemon
