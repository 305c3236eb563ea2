// A secure layer that a flow above it can take out of the path, one direction at a time:
// once the flow's bytes are already encrypted end to end, they go to and come from the layer
// below as they are. TLS through OpenSSL implements it; a hand-made TLS layer can too.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "core/net.h"

namespace ombrix::core {

class RawSwitch {
 public:
  // While on, a read gives the bytes of one record at most, so that the records after the
  // point where the peer stops sealing are never opened as records.
  virtual void ReadOneRecordAtATime(bool on) = 0;
  // From now on writes go to the layer below unsealed; what was sealed before is sent first.
  virtual Task<base::Error> SwitchWritesToRaw() = 0;
  // From now on reads come from the layer below unopened. The result is what must be
  // delivered before them: the opened bytes not yet read, then the bytes that arrived from
  // below after the last record.
  virtual base::Result<std::string> SwitchReadsToRaw() = 0;

 protected:
  ~RawSwitch() = default;
};

}  // namespace ombrix::core
