// The application's bytes over a finished TLS 1.3 handshake: application_data records each
// way, the server's KeyUpdate answered and its session tickets passed over, close_notify as
// the end each way.
#pragma once

#include <memory>
#include <string>

#include "core/stream.h"
#include "core/tls13_channel.h"
#include "core/tls13_keys.h"

namespace ombrix::core::tls13 {

struct ApplicationSecrets {
  CipherSuite suite;
  std::string client;
  std::string server;
};

// `channel` already reads and writes under the application secrets.
StreamPtr NewTls13Stream(std::unique_ptr<RecordChannel> channel, ApplicationSecrets secrets);

}  // namespace ombrix::core::tls13
