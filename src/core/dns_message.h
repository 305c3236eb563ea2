// DNS messages (RFC 1035 section 4): enough to answer, forward and cache queries. Parse
// walks the whole message, compressed names included, and refuses anything that does not
// add up, since every local program can send us any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::core::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOpt = 41;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint8_t kNoError = 0;
inline constexpr uint8_t kFormErr = 1;
inline constexpr uint8_t kServFail = 2;
inline constexpr uint8_t kNxDomain = 3;

inline constexpr size_t kHeaderSize = 12;

struct Question {
  std::string name;  // lower case, no trailing dot ("" is the root)
  uint16_t type = 0;
  uint16_t klass = 0;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool truncated = false;
  uint8_t rcode = 0;
  std::vector<Question> questions;
  uint16_t answers = 0, authorities = 0, additionals = 0;
  // Where the TTL of each answer and authority record sits, for ageing a cached copy.
  std::vector<size_t> ttl_offsets;
  // The least TTL of those records; none when there are none.
  std::optional<uint32_t> min_ttl;
};

// Empty when the bytes are no well-formed message.
std::optional<Message> Parse(std::span<const uint8_t> bytes);
inline std::optional<Message> Parse(std::string_view bytes) {
  return Parse({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The message's identifier, when it has a header at all.
std::optional<uint16_t> IdOf(std::string_view bytes);
void SetId(std::string& bytes, uint16_t id);

// An answer with no records and `rcode`: the query's header and question echoed back. For a
// query that could not be parsed only its identifier and opcode survive (FORMERR).
std::string EmptyAnswer(std::string_view query, uint8_t rcode);

// A query for one name and type, recursion desired.
std::string BuildQuery(uint16_t id, std::string_view name, uint16_t type);

// The TTLs of a cached answer lowered by `age` seconds (at least 0).
void Age(std::string& bytes, const std::vector<size_t>& ttl_offsets, uint32_t age);

}  // namespace ombrix::core::dns
