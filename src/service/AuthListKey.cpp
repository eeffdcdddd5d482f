// The "authlist" key and the reference a reader takes to the list it names;
// the lock rule is in AuthListKey.h.
#include "AuthListKey.h"

#include <mutex>

#include "AuthList.h"

namespace {

constexpr char kAuthListKey[] = "authlist";

// Guards the pairing of the key's value with a live list (AuthListKey.h).
std::mutex g_mtAuthListKey;

}  // namespace

void AuthListKey_Put(AServiceCallback* acb, AuthList* pal) {
  std::lock_guard<std::mutex> lock(g_mtAuthListKey);
  acb->AService_PutKey(const_cast<char*>(kAuthListKey), pal);
}

void AuthListKey_Withdraw(AServiceCallback* acb, AuthList* pal) {
  std::lock_guard<std::mutex> lock(g_mtAuthListKey);
  void* pPublished = nullptr;
  if (acb->AService_GetKey(const_cast<char*>(kAuthListKey), &pPublished) == 0 && pPublished == pal)
    acb->AService_PutKey(const_cast<char*>(kAuthListKey), nullptr);
}

AuthList* AuthListKey_Get(AServiceCallback* acb) {
  if (acb == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_mtAuthListKey);
  void* pList = nullptr;
  if (acb->AService_GetKey(const_cast<char*>(kAuthListKey), &pList) != 0 || pList == nullptr) return nullptr;
  auto* pal = static_cast<AuthList*>(pList);
  AuthList_AddRef(pal);
  return pal;
}
