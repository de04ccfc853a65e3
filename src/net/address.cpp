#include "net/address.h"

#include <cstdint>
#include <cstring>

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of the inet_aton form, which must start with a digit; its base follows
// C's rules. Leaves *pos after the part.
bool readAtonPart(std::string_view text, size_t* pos, uint64_t* value) {
  size_t i = *pos;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  unsigned base = 10;
  if (text[i] == '0') {
    base = 8;
    if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      // "0x" with no digit after it is a "0" followed by junk.
      if (i + 2 >= text.size() || hexDigit(text[i + 2]) < 0) return false;
      base = 16;
      i += 2;
    }
  }
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    int d = hexDigit(text[i]);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    v = v * base + static_cast<unsigned>(d);
    if (v > 0xffffffffu) return false;
  }
  *value = v;
  *pos = i;
  return true;
}

// The strict dotted quad that may end an IPv6 address: four decimal parts, no
// leading zeros.
bool readDottedQuad(std::string_view text, unsigned char* out) {
  int octets = 0;
  bool sawDigit = false;
  unsigned current = 0;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      if (sawDigit && current == 0) return false;
      current = current * 10 + static_cast<unsigned>(ch - '0');
      if (current > 255) return false;
      if (!sawDigit) {
        if (++octets > 4) return false;
        sawDigit = true;
      }
      out[octets - 1] = static_cast<unsigned char>(current);
    } else if (ch == '.' && sawDigit) {
      if (octets == 4) return false;
      sawDigit = false;
      current = 0;
    } else {
      return false;
    }
  }
  return octets == 4 && sawDigit;
}

}  // namespace

bool parseIPv4(std::string_view text, IpAddress* out) {
  uint64_t parts[4];
  size_t count = 0, pos = 0;
  while (true) {
    if (!readAtonPart(text, &pos, &parts[count])) return false;
    ++count;
    if (pos == text.size()) break;
    if (text[pos] != '.' || count == 4 || parts[count - 1] > 0xff) return false;
    ++pos;
  }
  static const uint64_t kLastMax[] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
  if (parts[count - 1] > kLastMax[count - 1]) return false;
  uint32_t value = static_cast<uint32_t>(parts[count - 1]);
  for (size_t k = 0; k + 1 < count; ++k) value |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
  for (int k = 0; k < 4; ++k)
    out->bytes[12 + k] = static_cast<unsigned char>(value >> (24 - 8 * k));
  out->v4 = true;
  return true;
}

bool parseIPv6(std::string_view text, IpAddress* out) {
  unsigned char tmp[16] = {};
  size_t tp = 0;
  size_t colonAt = SIZE_MAX;  // where "::" stands, in bytes
  size_t i = 0;
  if (text.empty()) return false;
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return false;
    i = 1;
  }
  size_t tokenStart = i;
  unsigned value = 0;
  int digits = 0;
  while (i < text.size()) {
    char ch = text[i++];
    int d = hexDigit(ch);
    if (d >= 0) {
      if (digits == 4) return false;
      value = (value << 4) | static_cast<unsigned>(d);
      ++digits;
      continue;
    }
    if (ch == ':') {
      tokenStart = i;
      if (digits == 0) {
        if (colonAt != SIZE_MAX) return false;
        colonAt = tp;
        continue;
      }
      if (i == text.size() || tp + 2 > 16) return false;
      tmp[tp++] = static_cast<unsigned char>(value >> 8);
      tmp[tp++] = static_cast<unsigned char>(value);
      digits = 0;
      value = 0;
      continue;
    }
    if (ch == '.' && tp + 4 <= 16 && readDottedQuad(text.substr(tokenStart), tmp + tp)) {
      tp += 4;
      digits = 0;
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (tp + 2 > 16) return false;
    tmp[tp++] = static_cast<unsigned char>(value >> 8);
    tmp[tp++] = static_cast<unsigned char>(value);
  }
  if (colonAt != SIZE_MAX) {
    if (tp == 16) return false;  // "::" must stand for at least one group
    size_t tail = tp - colonAt;
    std::memmove(tmp + 16 - tail, tmp + colonAt, tail);
    std::memset(tmp + colonAt, 0, 16 - tail - colonAt);
    tp = 16;
  }
  if (tp != 16) return false;
  std::memcpy(out->bytes.data(), tmp, 16);
  out->v4 = false;
  return true;
}
