// Any bytes as a DNS query from the tunnel: every answer made for it must be well formed.
#include <cstdlib>
#include <string>

#include "core/dns_message.h"

using namespace ombrix::core::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string query(reinterpret_cast<const char*>(data), size);
  auto m = Parse(query);
  if (query.size() >= 2 && !Parse(EmptyAnswer(query, kFormErr))) std::abort();
  if (m) {
    if (!Parse(EmptyAnswer(query, kNoError))) std::abort();
    std::string aged = query;
    Age(aged, m->ttl_offsets, 3600);
    if (!Parse(aged)) std::abort();
    for (const auto& q : m->questions) {
      if (q.name.size() <= 253 && !Parse(BuildQuery(1, q.name, q.type))) {
        // Names with dots inside labels cannot be written back; anything else must be.
        if (q.name.find("..") == std::string::npos && !q.name.starts_with('.') &&
            !q.name.ends_with('.')) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
