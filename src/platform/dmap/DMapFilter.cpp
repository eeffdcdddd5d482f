// Escaping and templates of domain searches. The domain name comes from the
// client (a certificate's mapped id), so it only ever enters a filter escaped.
// Pure: functions of the name and template they are given.
#include "platform/dmap/DMapFilter.h"

namespace dmap {

namespace {

// Turns a domain name into the texts a directory lookup needs: a comparison key, a search filter
// or a DN. Filter_Default builds a template with %s places, and Filter_Expand fills them with the
// name escaped by Filter_EscapeValue. DomainTree_DN escapes nothing and instead refuses names with
// unexpected characters.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string Name_Key(std::string_view sName) {
  // Drops just one final dot, so "Example.COM." and "example.com" share a key.
  if (!sName.empty() && sName.back() == '.') sName.remove_suffix(1);
  std::string k(sName);
  for (char& c : k) c = LowerAscii(c);
  return k;
}

std::string Filter_EscapeValue(std::string_view sValue) {
  std::string out;
  out.reserve(sValue.size());
  for (char c : sValue) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Filter_Expand(std::string_view sTemplate, std::string_view sName) {
  // Escaped once, and the inserted text is not scanned again, so a "%s" inside the name stays
  // literal.
  const std::string sEscaped = Filter_EscapeValue(sName);
  std::string out;
  for (size_t i = 0; i < sTemplate.size(); ++i) {
    char c = sTemplate[i];
    if (c == '%' && i + 1 < sTemplate.size()) {
      if (sTemplate[i + 1] == 's') {
        out += sEscaped;
        ++i;
        continue;
      }
      if (sTemplate[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    // A percent sign before any other character, or at the end, is copied unchanged.
    out += c;
  }
  return out;
}

std::string Filter_Default(std::string_view sAttr1, std::string_view sAttr2, std::string_view sAttrAlias) {
  std::string f = "(&(objectClass=inetDomain)(|";
  for (std::string_view a : {sAttr1, sAttr2, sAttrAlias}) {
    if (a.empty()) continue;
    f += '(';
    f += a;
    f += "=%s)";
  }
  f += "))";
  return f;
}

std::string DomainTree_DN(std::string_view sName, std::string_view sBaseDN) {
  std::string dn;
  size_t start = 0;
  // With "<=", a trailing dot yields one more, empty label, so "a." is refused, as is an empty
  // name. "mail.example" under "o=isp" gives "dc=mail,dc=example,o=isp".
  while (start <= sName.size()) {
    size_t end = sName.find('.', start);
    if (end == std::string_view::npos) end = sName.size();
    std::string_view label = sName.substr(start, end - start);
    if (label.empty()) return {};
    for (char c : label)
      if (!IsLabelChar(c)) return {};
    if (!dn.empty()) dn += ',';
    dn += "dc=";
    dn += label;
    start = end + 1;
  }
  if (dn.empty()) return {};
  if (!sBaseDN.empty()) {
    dn += ',';
    dn += sBaseDN;
  }
  return dn;
}

}  // namespace dmap
