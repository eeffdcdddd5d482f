// ASCII case mapping and comparison. Pure: no state.
#include "platform/SiteUtil.h"

namespace {
// Plain ASCII ranges, so the result does not depend on the locale; other bytes pass unchanged.
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

char* ascii_ucase(char* s) {
  if (s != nullptr) {
    for (char* p = s; *p != '\0'; ++p) *p = Upper(*p);
  }
  return s;
}

char* ascii_lcase(char* s) {
  if (s != nullptr) {
    for (char* p = s; *p != '\0'; ++p) *p = Lower(*p);
  }
  return s;
}

int ascii_strcaseeq(const char* a, const char* b) {
  // Two nulls are equal; a null differs from any text, even an empty one.
  if (a == nullptr || b == nullptr) return a == b;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return 0;
  }
  // At least one text has ended here, so "abc" and "abcd" differ.
  return *a == *b;
}
