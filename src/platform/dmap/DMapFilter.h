// The texts of a domain search: the cache key of a name, the escaped filter
// value, the filter made from a template, and the domain-tree DN of a name.
// Pure functions, no state.
#pragma once
#include <string>
#include <string_view>

namespace dmap {

// The name lower-cased (ASCII), one trailing '.' dropped.
std::string Name_Key(std::string_view sName);

// The value escaped for an LDAP filter: '*', '(', ')', '\' and NUL as \2a,
// \28, \29, \5c and \00; every other byte as it stands.
std::string Filter_EscapeValue(std::string_view sValue);

// The template with every %s replaced by the escaped name and %% by '%';
// any other text, a lone trailing '%' included, is copied unchanged.
std::string Filter_Expand(std::string_view sTemplate, std::string_view sName);

// (&(objectClass=inetDomain)(|(a1=%s)(a2=%s)[(alias=%s)])); empty names are
// left out.
std::string Filter_Default(std::string_view sAttr1, std::string_view sAttr2, std::string_view sAttrAlias);

// dc=<label>,...,<base> for a name of letters, digits and '-' labels
// separated by '.', else empty.
std::string DomainTree_DN(std::string_view sName, std::string_view sBaseDN);

}  // namespace dmap
