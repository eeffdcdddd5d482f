// Search results: copying the directory's answer, laying it out in the
// caller's arena, and the accessors over that layout.
// The pool's copy is immutable once made and shared by the cache; the
// caller's record lives in the caller's arena and is the caller's alone.
#include "platform/ldap/LPoolResult.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string_view>

// The caller's record. Everything hangs off one arena block that begins with
// the result itself: pointer-sized parts first, then the length arrays, then
// the bytes, so that every part is aligned.
struct lpool_attr {
  char* pszName;
  char** apszValues;  // null-terminated
  int* anLengths;     // null for text, else ending with 0
  // The closing null of apszValues is not counted.
  int nValues;
};

struct lpool_entry {
  // Entries lie side by side in the block, but callers walk them by this link; the last one has
  // null.
  lpool_entry* next;
  char* pszDN;
  lpool_attr* aAttrs;
  int nDNLength;
  int nAttrs;
};

struct lpool_result {
  // Kept so that lpool_result_release can give the block back to the arena it came from.
  MemCx* pmcx;
  lpool_entry* first;
  char* pszMatched;
  char* pszError;
  // The code as libldap gave it; lpool_result_info translates it on the way out.
  int nCode;
  int nEntries;
};

namespace lpool {

namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates) without NUL bytes.
bool IsText(std::string_view s) {
  // Unsigned bytes, so that values from 0x80 up do not turn negative in the tests below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int nMore;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      nMore = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      nMore = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      nMore = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its nMore followers must all lie before the end: a lone 0xC3 as last byte
    // has 1 <= 1 and fails, before p[1] is read.
    if (end - p <= nMore) return false;
    for (int i = 1; i <= nMore; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each follower adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The smallest code point that needs nMore followers. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[nMore] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += nMore + 1;
  }
  return true;
}

bool HasBinaryOption(std::string_view sName) {
  // Options follow the type after ';' and are case-insensitive.
  size_t i = 0;
  while ((i = sName.find(';', i)) != std::string_view::npos) {
    ++i;
    // For the last option find gives npos, and substr cuts the oversized length to what is left of
    // the name.
    std::string_view opt = sName.substr(i, sName.find(';', i) - i);
    if (opt.size() == 6 && strncasecmp(opt.data(), "binary", 6) == 0) return true;
  }
  return false;
}

// The name without its ";binary" option, for matching the two spellings.
std::string_view WithoutBinary(std::string_view sName) {
  size_t n = sName.size();
  // Only a trailing option is removed, and a name that is nothing but ";binary" stays whole rather
  // than becoming empty.
  if (n > 7 && strncasecmp(sName.data() + n - 7, ";binary", 7) == 0) return sName.substr(0, n - 7);
  return sName;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Rounds up to a multiple of the pointer alignment, a power of two: with 8, 41 becomes 48 and 48
// stays.
size_t AlignUp(size_t n) { return (n + alignof(void*) - 1) & ~(alignof(void*) - 1); }

}  // namespace

// One value that is not text makes the whole attribute binary, so all its values get lengths.
// Without values, only the name's option decides.
bool Attr_IsBinary(const std::string& sName, const std::vector<std::string>& vValues) {
  if (HasBinaryOption(sName)) return true;
  for (const auto& v : vValues)
    if (!IsText(v)) return true;
  return false;
}

SearchDataPtr SearchData_Code(int nCode) {
  auto p = std::make_shared<SearchData>();
  p->nCode = nCode;
  return p;
}

// Copies everything out of the message chain, which stays the caller's: Conn_Read frees it after
// Conn_OnAnswer returns. A chain without a readable final result keeps LDAP_OTHER, which also
// keeps it out of the cache.
SearchDataPtr SearchData_FromMessage(LDAP* ld, LDAPMessage* pChain) {
  auto p = std::make_shared<SearchData>();
  p->nCode = LDAP_OTHER;  // until the final result says otherwise
  for (LDAPMessage* m = ldap_first_message(ld, pChain); m; m = ldap_next_message(ld, m)) {
    const int nType = ldap_msgtype(m);
    if (nType == LDAP_RES_SEARCH_ENTRY) {
      EntryData e;
      if (char* pszDN = ldap_get_dn(ld, m)) {
        e.sDN = pszDN;
        ldap_memfree(pszDN);
      }
      BerElement* ber = nullptr;
      for (char* pszAttr = ldap_first_attribute(ld, m, &ber); pszAttr; pszAttr = ldap_next_attribute(ld, m, ber)) {
        AttrData a;
        a.sName = pszAttr;
        // Without values, the attribute is still recorded, with an empty list.
        if (berval** aVals = ldap_get_values_len(ld, m, pszAttr)) {
          // Built from the length, so zero bytes inside a value survive.
          for (berval** pv = aVals; *pv; ++pv) a.vValues.emplace_back((*pv)->bv_val, (*pv)->bv_len);
          ldap_value_free_len(aVals);
        }
        a.bBinary = Attr_IsBinary(a.sName, a.vValues);
        e.vAttrs.push_back(std::move(a));
        ldap_memfree(pszAttr);
      }
      // The 0 leaves the buffer alone, since it belongs to the message.
      if (ber) ber_free(ber, 0);
      p->vEntries.push_back(std::move(e));
    } else if (nType == LDAP_RES_SEARCH_RESULT) {
      int nCode = LDAP_OTHER;
      char* pszMatched = nullptr;
      char* pszError = nullptr;
      if (ldap_parse_result(ld, m, &nCode, &pszMatched, &pszError, nullptr, nullptr, 0) == LDAP_SUCCESS) {
        p->nCode = nCode;
        if (pszMatched) p->sMatched = pszMatched;
        if (pszError) p->sError = pszError;
      }
      ldap_memfree(pszMatched);
      ldap_memfree(pszError);
    }
    // Search references are not followed.
  }
  return p;
}

// Works in two passes over the same data: the first adds up the sizes, the second fills the
// regions through cursors that only move forward. A part added to one pass must be added to the
// other, or the cursors run past their regions. Returns null when the arena gives no block.
lpool_result* Result_Build(MemCx* pmcx, const SearchData& data) {
  // Sizes of the four regions: records, pointer arrays, lengths, bytes.
  size_t nEntries = data.vEntries.size();
  size_t nAttrs = 0, nPtrs = 0, nInts = 0, nBytes = 0;
  auto text = [&](const std::string& s) { nBytes += s.size() + 1; };
  text(data.sMatched);
  text(data.sError);
  for (const auto& e : data.vEntries) {
    text(e.sDN);
    nAttrs += e.vAttrs.size();
    for (const auto& a : e.vAttrs) {
      text(a.sName);
      // One slot more than the values, for the closing null; the lengths likewise get a closing 0.
      nPtrs += a.vValues.size() + 1;
      if (a.bBinary) nInts += a.vValues.size() + 1;
      for (const auto& v : a.vValues) text(v);
    }
  }
  // With 8-byte pointers and 4-byte ints, one entry with one text attribute of two values puts
  // entries at 40, attributes at 72, pointers at 104, and both lengths (none here) and bytes at
  // 128.
  const size_t offEntries = AlignUp(sizeof(lpool_result));
  const size_t offAttrs = AlignUp(offEntries + nEntries * sizeof(lpool_entry));
  const size_t offPtrs = AlignUp(offAttrs + nAttrs * sizeof(lpool_attr));
  const size_t offInts = AlignUp(offPtrs + nPtrs * sizeof(char*));
  const size_t offBytes = offInts + nInts * sizeof(int);
  const size_t nTotal = offBytes + nBytes;

  auto* base = static_cast<char*>(MemCx_Alloc(pmcx, nTotal));
  if (!base) return nullptr;
  auto* r = reinterpret_cast<lpool_result*>(base);
  auto* pEntry = reinterpret_cast<lpool_entry*>(base + offEntries);
  auto* pAttr = reinterpret_cast<lpool_attr*>(base + offAttrs);
  auto** pPtr = reinterpret_cast<char**>(base + offPtrs);
  auto* pInt = reinterpret_cast<int*>(base + offInts);
  char* pByte = base + offBytes;
  // The block is zero-filled, so each copy is already terminated.
  auto copy = [&](const std::string& s) {
    char* d = pByte;
    std::memcpy(d, s.data(), s.size());
    pByte += s.size() + 1;
    return d;
  };

  r->pmcx = pmcx;
  r->nCode = data.nCode;
  r->nEntries = static_cast<int>(nEntries);
  // An empty string is handed out as null. Its one counted byte then simply stays unused.
  r->pszMatched = data.sMatched.empty() ? nullptr : copy(data.sMatched);
  r->pszError = data.sError.empty() ? nullptr : copy(data.sError);
  lpool_entry* prev = nullptr;
  for (const auto& e : data.vEntries) {
    lpool_entry* pe = pEntry++;
    if (prev)
      prev->next = pe;
    else
      r->first = pe;
    prev = pe;
    pe->pszDN = copy(e.sDN);
    pe->nDNLength = static_cast<int>(e.sDN.size());
    pe->nAttrs = static_cast<int>(e.vAttrs.size());
    // Points at the entry's first record; the loop below takes the following ones, so an entry's
    // attributes are contiguous and can be indexed.
    pe->aAttrs = e.vAttrs.empty() ? nullptr : pAttr;
    for (const auto& a : e.vAttrs) {
      lpool_attr* pa = pAttr++;
      pa->pszName = copy(a.sName);
      pa->nValues = static_cast<int>(a.vValues.size());
      pa->apszValues = pPtr;
      // Steps over the closing slot too, which stays null from the zero fill.
      pPtr += a.vValues.size() + 1;
      // For text, anLengths stays null from the zero fill, which the value loop tests.
      if (a.bBinary) {
        pa->anLengths = pInt;
        pInt += a.vValues.size() + 1;
      }
      for (size_t i = 0; i < a.vValues.size(); ++i) {
        pa->apszValues[i] = copy(a.vValues[i]);
        if (pa->anLengths) pa->anLengths[i] = static_cast<int>(a.vValues[i].size());
      }
    }
  }
  return r;
}

}  // namespace lpool

// Maps libldap's negative client codes to the positive 81 to 97: -1 (server down) becomes 81, -5
// (timeout) 85, -11 (connect error) 91. Other codes, such as 0 or 32, pass unchanged.
int LPool_ProtocolCode(int nCode) { return nCode <= -1 && nCode >= -17 ? 80 - nCode : nCode; }

// Each out pointer may be null. What is handed out points into the result's block and ends with
// lpool_result_release. A null result gives LDAP_OTHER and cleared outputs.
int lpool_result_info(lpool_result* result, int nFlags, lpool_entry** ppFirst, int* pnEntries, char** ppszMatched,
                      char** ppszError) {
  if (ppFirst) *ppFirst = result ? result->first : nullptr;
  if (pnEntries) *pnEntries = result ? result->nEntries : 0;
  if (ppszMatched) *ppszMatched = result ? result->pszMatched : nullptr;
  if (ppszError) *ppszError = result ? result->pszError : nullptr;
  return result ? LPool_ProtocolCode(result->nCode) : LDAP_OTHER;
}

lpool_entry* lpool_next_entry(lpool_entry* entry) { return entry ? entry->next : nullptr; }

// Returns 0, or -1 with cleared outputs for a null entry.
int lpool_entry_info(lpool_entry* entry, char** ppszDN, int* pnDNLength, int* pnAttrs, void* pReserved1,
                     void* pReserved2) {
  if (ppszDN) *ppszDN = entry ? entry->pszDN : nullptr;
  if (pnDNLength) *pnDNLength = entry ? entry->nDNLength : 0;
  if (pnAttrs) *pnAttrs = entry ? entry->nAttrs : 0;
  return entry ? 0 : -1;
}

// Returns the number of values. 0 means either no such attribute or one without values; only in
// the second case is *papszValues set, to an empty null-terminated array.
int lpool_find_attr(lpool_entry* entry, const char* pszName, char*** papszValues, int** panLengths) {
  if (papszValues) *papszValues = nullptr;
  if (panLengths) *panLengths = nullptr;
  if (!entry || !pszName) return 0;
  const std::string_view want(pszName);
  const lpool_attr* found = nullptr;
  // The exact spelling goes first, so an entry with both "userCertificate" and
  // "userCertificate;binary" yields the one asked for.
  for (int i = 0; i < entry->nAttrs && !found; ++i)
    if (lpool::SameName(want, entry->aAttrs[i].pszName)) found = &entry->aAttrs[i];
  // Only then does either spelling match the other, whichever side carries the option.
  for (int i = 0; i < entry->nAttrs && !found; ++i)
    if (lpool::SameName(lpool::WithoutBinary(want), lpool::WithoutBinary(entry->aAttrs[i].pszName)))
      found = &entry->aAttrs[i];
  if (!found) return 0;
  if (papszValues) *papszValues = found->apszValues;
  if (panLengths) *panLengths = found->anLengths;
  return found->nValues;
}

void lpool_result_release(lpool_ctx* pool, lpool_result* result) {
  // One free is enough: records, arrays and strings share the block that starts at result, so
  // pointers obtained from it end here too.
  if (result) MemCx_Free(result->pmcx, result);
}
