#include "core/outbound.h"

namespace ombrix::core {

Task<base::Result<std::unique_ptr<PacketConn>>> Outbound::DialUdp(Target) {
  co_return base::Errorf("outbound {} does not carry UDP", tag());
}

}  // namespace ombrix::core
