// The "authlist" key of the host's key store: publishing this module's
// authenticated-client list and taking a counted reference to whatever list
// is published.
//
// The key store's own lock covers one call only: a reader that looks the key
// up and then uses the list is not covered by it, and a publisher releases
// the list it replaced right after the key moves. One lock of this module
// (shared by every instance in the process) closes that gap: it guards the
// key's value as this module writes it, and a reader takes its reference
// under it. A list found under the key therefore holds a reference the
// replacing publisher has not given back yet, whoever releases first.
// The lock is a leaf: nothing but the key store call and the reference
// count's own lock is taken under it.
#pragma once
#include "AServiceHost.h"

struct AuthList;

// Publishes pal under "authlist" (null clears the key). The caller releases
// the list it replaces only after this returns.
void AuthListKey_Put(AServiceCallback* acb, AuthList* pal);
// Clears the key when it still names pal (another instance may have
// published its own list since).
void AuthListKey_Withdraw(AServiceCallback* acb, AuthList* pal);
// The published list with one reference for the caller, who gives it back
// with AuthList_Release; null when no list is published. A list published by
// another module is referenced the same way; that module must keep its list
// alive while the key names it.
AuthList* AuthListKey_Get(AServiceCallback* acb);
