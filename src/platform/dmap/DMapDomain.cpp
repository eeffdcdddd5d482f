// Domain records: references, and reading the entry's attributes.
// A record is read-only once made; its reference count is atomic and its
// single-value arrays are made under its muSingle (DMapTypes.h).
#include <strings.h>

#include "platform/dmap/DMapFilter.h"
#include "platform/dmap/DMapTypes.h"

namespace dmap {

// Takes a reference of its own beside the caller's, so the caller still has to release the one it
// holds; a null record is allowed.
DomainRef::DomainRef(dmap_domain* d) : d_(d) {
  if (d_) Domain_AddRef(d_);
}

DomainRef::DomainRef(const DomainRef& o) : d_(o.d_) {
  if (d_) Domain_AddRef(d_);
}

DomainRef::~DomainRef() {
  if (d_) Domain_Release(d_);
}

// The record takes over pmcx and result, which the last Domain_Release gives back; entry gets no
// release of its own. The added map reference keeps d->map usable for as long as the record lives.
dmap_domain* Domain_New(dmap_domain_map* map, const std::string& sName, MemCx* pmcx, lpool_result* result,
                        lpool_entry* entry) {
  auto* d = new dmap_domain;
  Map_AddRef(map);
  d->map = map;
  d->sName = sName;
  d->pmcx = pmcx;
  d->result = result;
  d->entry = entry;
  return d;
}

void Domain_AddRef(dmap_domain* d) { d->nRefs.fetch_add(1, std::memory_order_relaxed); }

void Domain_Release(dmap_domain* d) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes the other threads' earlier use of the record visible before it
  // is torn down.
  if (d->nRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Kept in a local because d is deleted before the map's reference is dropped.
  dmap_domain_map* map = d->map;
  lpool_result_release(nullptr, d->result);
  if (d->pmcx) d->pmcx->Delete(d->pmcx);
  delete d;
  Map_Release(map);  // may free the map and give its pool reference back
}

}  // namespace dmap

using namespace dmap;

void dmap_release_domain(dmap_domain* domain, LogCx* plcx) {
  (void)plcx;
  if (domain) Domain_Release(domain);
}

int dmap_get_values(dmap_domain* domain, const char* pszAttribute, char*** papszValues, int nFlags, LogCx* plcx) {
  if (papszValues) *papszValues = nullptr;
  if (!domain || !pszAttribute || !papszValues) return 0;
  const Settings& set = domain->map->set;
  // The site may keep these two under other names.
  const char* pszName = pszAttribute;
  if (strcasecmp(pszAttribute, "inetDomainSearchFilter") == 0) pszName = set.sAttrSearchFilter.c_str();
  // Tests pszAttribute, not pszName, so a name already replaced by the line above is not mapped a
  // second time.
  if (strcasecmp(pszAttribute, "inetDomainBaseDn") == 0) pszName = set.sAttrBaseDN.c_str();

  char** apsz = nullptr;
  int* anLengths = nullptr;
  int n = lpool_find_attr(domain->entry, pszName, &apsz, &anLengths);
  if (n <= 0 || !apsz) return 0;
  if ((nFlags & DMAP_VALUES_TEXT) && anLengths) {
    Map_Debug(domain->map, plcx, 2, "domain %s: attribute %s has binary values, not given as text\n",
              domain->sName.c_str(), pszName);
    return 0;
  }
  if ((nFlags & DMAP_VALUES_SINGLE) && n > 1) {
    Map_Debug(domain->map, plcx, 2, "domain %s: single-valued attribute %s has %d values, the first is used\n",
              domain->sName.c_str(), pszName, n);
    std::lock_guard<std::mutex> lock(domain->muSingle);
    // The two-pointer array is built once per attribute and kept in the record, so repeated calls
    // return the same pointer. Only the array is new: its text is still the entry's first value.
    std::unique_ptr<char*[]>& one = domain->mSingle[Name_Key(pszName)];
    if (!one) one.reset(new char* [2] { apsz[0], nullptr });
    *papszValues = one.get();
    return 1;
  }
  *papszValues = apsz;
  return n;
}

const char* dmap_get_base_dn(dmap_domain* domain, int nFlags) {
  if (!domain) return nullptr;
  char** apsz = nullptr;
  int* anLengths = nullptr;
  // An absent, empty or binary base DN counts as not set; the entry's own DN then stands in only
  // if the caller passed DMAP_BASEDN_OR_ENTRY.
  if (lpool_find_attr(domain->entry, domain->map->set.sAttrBaseDN.c_str(), &apsz, &anLengths) > 0 && apsz &&
      apsz[0] && apsz[0][0] && !anLengths)
    return apsz[0];
  return (nFlags & DMAP_BASEDN_OR_ENTRY) ? dmap_get_dn(domain) : nullptr;
}

const char* dmap_get_dn(dmap_domain* domain) {
  char* pszDN = nullptr;
  if (domain) lpool_entry_info(domain->entry, &pszDN, nullptr, nullptr, nullptr, nullptr);
  return pszDN;
}

// The text belongs to the record, so it is valid only while the caller holds a reference.
const char* dmap_get_name(dmap_domain* domain) { return domain ? domain->sName.c_str() : nullptr; }
