// Hosts of URLs: domains (through UTS #46), IPv4 in all its shorthand forms, IPv6, opaque and empty hosts,
// and their serialisation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvinex::url {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string text;  // the domain or opaque host; empty for the other kinds
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  std::string serialize() const;  // IPv6 in brackets, compressed and lower case
  bool operator==(const Host& other) const = default;
};

// The host parser: `opaque` for non-special schemes. Nothing when the host is invalid.
std::optional<Host> parse_host(std::string_view input, bool opaque);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);  // without brackets

}  // namespace corvinex::url
