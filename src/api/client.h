// The account API client: what the account may use, this computer as one of its devices,
// and the device's server configurations. Every request carries the session's access token.
#pragma once

#include <functional>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"

namespace ombrix::api {

// "connect-api: unauthorized", for every 401 answer.
extern const base::Error& ErrUnauthorized;

// A refusal with its machine code, carried as the payload of the failure. Its text is
// Message, or "connect-api: HTTP %d %s" with status and code.
struct Error {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Text() const;
};

// True when `err` is, or wraps, an api::Error with this code.
bool IsCode(const base::Error& err, std::string_view code);

// The device's server configurations as they came, and the usage header beside them.
struct Configs {
  std::string Body;
  api::Usage Usage;
};

class Client {
 public:
  std::string Base;  // empty: the built-in account API
  std::function<base::Result<std::string>(const base::Context&)> Token;
  http::Client HTTP;      // a zero timeout becomes 20 seconds per request
  std::string UserAgent;  // "OmbrixConnect/<version> (<platform>)"

  base::Result<api::Me> Me(const base::Context& ctx) const;
  base::Result<Device> CreateDevice(const base::Context& ctx, const std::string& name,
                                    const std::string& platform,
                                    const std::string& install_id) const;
  base::Error DeleteDevice(const base::Context& ctx, const std::string& id) const;
  base::Result<Configs> CoreConfigs(const base::Context& ctx, const std::string& id) const;
};

}  // namespace ombrix::api
