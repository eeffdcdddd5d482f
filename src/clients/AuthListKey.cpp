// The "authlist" key and the reference a reader takes to the list it names;
// the lock rule is in AuthListKey.h.
#include "clients/AuthListKey.h"

#include <mutex>

#include "clients/AuthList.h"

namespace {

constexpr char kAuthListKey[] = "authlist";

// Guards the pairing of the key's value with a live list (AuthListKey.h).
std::mutex g_mtAuthListKey;

// The key's value; null when it is unset.
void* AuthListKey_Value(AServiceCallback* acb) {
  void* pValue = nullptr;
  if (acb->AService_GetKey(const_cast<char*>(kAuthListKey), &pValue) != 0) return nullptr;
  return pValue;
}

}  // namespace

bool AuthListKey_NamesAnother(AServiceCallback* acb, AuthList* palOwn) {
  if (acb == nullptr) return false;
  void* pValue = AuthListKey_Value(acb);
  return pValue != nullptr && pValue != palOwn;
}

bool AuthListKey_Replace(AServiceCallback* acb, AuthList* palOld, AuthList* palNew) {
  std::lock_guard<std::mutex> lock(g_mtAuthListKey);
  void* pValue = AuthListKey_Value(acb);
  if (pValue != nullptr && pValue != palOld) return pValue == palNew;
  if (pValue != palNew) acb->AService_PutKey(const_cast<char*>(kAuthListKey), palNew);
  return true;
}

AuthList* AuthListKey_Get(AServiceCallback* acb) {
  if (acb == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_mtAuthListKey);
  auto* pal = static_cast<AuthList*>(AuthListKey_Value(acb));
  if (pal == nullptr) return nullptr;
  AuthList_AddRef(pal);
  return pal;
}
