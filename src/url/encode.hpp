// Byte-level helpers of the URL parser: percent-encode sets and percent-decoding.
// Every set encodes all bytes of non-ASCII code points, so encoding works on UTF-8 byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace corvinex::url {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

bool in_encode_set(unsigned char byte, EncodeSet set);
void percent_encode_byte(unsigned char byte, EncodeSet set, std::string& out);
std::string percent_encode(std::string_view bytes, EncodeSet set);
std::string percent_decode(std::string_view bytes);

inline bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(int c);

}  // namespace corvinex::url
