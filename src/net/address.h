// Numeric IP addresses as text, read the same way on every platform.
#pragma once

#include <array>
#include <string_view>

/// An IP address as 16 bytes in network order; an IPv4 address is written into the
/// last four (the first twelve are not set by the IPv4 reader).
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

/// Reads an IPv4 address in every form inet_aton takes: one to four parts, each
/// decimal, octal ("0177") or hexadecimal ("0x7f"), the last filling the remaining
/// bytes ("127.1", "2130706433"). False for anything else.
bool parseIPv4(std::string_view text, IpAddress* out);

/// Reads an IPv6 address in the RFC 4291 text forms, "::" and a trailing dotted
/// IPv4 part included, as inet_pton(AF_INET6) does. False for anything else.
bool parseIPv6(std::string_view text, IpAddress* out);
