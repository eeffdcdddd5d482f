// Search results: the pool's own copy of what the directory answered
// (immutable once made, shared by the cache), and the record the caller gets,
// built from that copy in the caller's arena as one block.
#pragma once
#include <ldap.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/LPool.h"

namespace lpool {

struct AttrData {
  std::string sName;
  std::vector<std::string> vValues;
  bool bBinary = false;  // the caller gets the lengths
};

struct EntryData {
  std::string sDN;
  std::vector<AttrData> vAttrs;
};

struct SearchData {
  int nCode = LDAP_SUCCESS;
  std::string sMatched;
  std::string sError;
  std::vector<EntryData> vEntries;
};

using SearchDataPtr = std::shared_ptr<const SearchData>;

// A result with a code and nothing else (the client's own failures).
SearchDataPtr SearchData_Code(int nCode);

// Copies a complete search response chain; the chain is the caller's to free.
SearchDataPtr SearchData_FromMessage(LDAP* ld, LDAPMessage* pChain);

// Whether an attribute's values are handed out with their lengths.
bool Attr_IsBinary(const std::string& sName, const std::vector<std::string>& vValues);

// One block in pmcx holding the whole result; null when the arena is out.
lpool_result* Result_Build(MemCx* pmcx, const SearchData& data);

}  // namespace lpool

// OpenLDAP numbers its client-side codes -1 to -17; callers read them in the
// protocol's range 81 to 97, where a directory out of reach is 81, 85 or 91.
int LPool_ProtocolCode(int nCode);
