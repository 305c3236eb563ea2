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
  int status = 0;
  std::string code;
  std::string message;
  std::string Text() const;
};

// True when `err` is, or wraps, an api::Error with this code.
bool IsCode(const base::Error& err, std::string_view code);

// The device's server configurations as they came, and the usage header beside them.
struct Configs {
  std::string body;
  api::Usage usage;
};

class Client {
 public:
  std::string base;  // empty: the built-in account API
  std::function<base::Result<std::string>(const base::Context&)> token;
  http::Client http;       // a zero timeout becomes 20 seconds per request
  std::string user_agent;  // "OmbrixConnect/<version> (<platform>)"

  base::Result<api::Me> Me(const base::Context& ctx) const;
  base::Result<Device> CreateDevice(const base::Context& ctx, const std::string& name,
                                    const std::string& platform,
                                    const std::string& install_id) const;
  base::Error DeleteDevice(const base::Context& ctx, const std::string& id) const;
  base::Result<Configs> CoreConfigs(const base::Context& ctx, const std::string& id) const;
};

}  // namespace ombrix::api
