// The key store behind the callback table: name -> value, and the records
// AllocKey makes. Modules call it from any thread; g_store.mt guards the map
// and the owned records, and no callback runs while it is held.
#include "KeyStore.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The record shared under this name begins with a std::mutex that modules
// lock without constructing it; the store constructs it in the zero-filled
// block (and destroys it) instead of relying on all-zero bytes being one.
constexpr const char* kSslInitName = "sslinit";

struct OwnedRecord {
  void* p;
  bool bHasMutex;
};

struct KeyStore {
  // mt guards mValues and vOwned.
  std::mutex mt;
  std::map<std::string, void*, std::less<>> mValues;
  // Records made by AllocKey; modules keep pointers to them, so they stay
  // until the host exits even when PutKey replaces their name's value.
  std::vector<OwnedRecord> vOwned;
};

KeyStore g_store;

int KeyStore_PutKey(char* pszName, void* pValue) {
  if (pszName == nullptr) return -1;
  std::lock_guard lock(g_store.mt);
  g_store.mValues[pszName] = pValue;
  return 0;
}

int KeyStore_GetKey(char* pszName, void** ppValue) {
  if (pszName == nullptr || ppValue == nullptr) return -1;
  std::lock_guard lock(g_store.mt);
  auto it = g_store.mValues.find(std::string_view(pszName));
  if (it == g_store.mValues.end()) return -1;
  *ppValue = it->second;
  return 0;
}

int KeyStore_SetKey(char* pszName, void* pValue) {
  if (pszName == nullptr) return -1;
  std::lock_guard lock(g_store.mt);
  auto it = g_store.mValues.find(std::string_view(pszName));
  if (it == g_store.mValues.end()) return -1;
  it->second = pValue;
  return 0;
}

void* KeyStore_AllocKey(char* pszName, size_t nSize, int /*nFlags*/) {
  if (pszName == nullptr) return nullptr;
  std::lock_guard lock(g_store.mt);
  auto it = g_store.mValues.find(std::string_view(pszName));
  if (it != g_store.mValues.end()) return it->second;

  void* p = calloc(1, nSize > 0 ? nSize : 1);
  if (p == nullptr) return nullptr;
  bool bHasMutex = strcmp(pszName, kSslInitName) == 0 && nSize >= sizeof(std::mutex);
  if (bHasMutex) new (p) std::mutex;
  g_store.vOwned.push_back({p, bHasMutex});
  g_store.mValues.emplace(pszName, p);
  return p;
}

AServiceCallback g_callbacks{ASERVICE_CALLBACK_VERSION, KeyStore_PutKey, KeyStore_GetKey, KeyStore_SetKey,
                             KeyStore_AllocKey};

}  // namespace

AServiceCallback* KeyStore_Callbacks(void) { return &g_callbacks; }

void KeyStore_Free(void) {
  std::lock_guard lock(g_store.mt);
  for (const OwnedRecord& rec : g_store.vOwned) {
    if (rec.bHasMutex) static_cast<std::mutex*>(rec.p)->~mutex();
    free(rec.p);
  }
  g_store.vOwned.clear();
  g_store.mValues.clear();
}
