// The "authlist" key of the host's key store: publishing this module's
// authenticated-client list and taking a counted reference to whatever list
// is published.
//
// The list that matters is the one the POP module publishes: its sessions
// register the clients that logged in. This module's own list stays empty
// (no session of ours registers), so it is published only where no other
// module has published one, and never over another module's list; a POP
// module that loads later, or republishes at its refresh, replaces it.
// Readers look the key up at the time of use.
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
#include "platform/AServiceHost.h"

struct AuthList;

// True when the key names a list other than palOwn (another module's or
// another instance's). Compares the pointer only, without the key's lock,
// so it may be asked under prlConfig; AuthListKey_Replace decides for good.
bool AuthListKey_NamesAnother(AServiceCallback* acb, AuthList* palOwn);
// Moves the key from palOld (this instance's published list, or null) to
// palNew (null withdraws palOld), but only while the key is unset, null or
// still names palOld: a list another module published stays. True when the
// key names palNew afterwards. The caller releases palOld only after this
// returns.
bool AuthListKey_Replace(AServiceCallback* acb, AuthList* palOld, AuthList* palNew);
// The published list with one reference for the caller, who gives it back
// with AuthList_Release; null when no list is published. A list published by
// another module is referenced the same way; that module must keep its list
// alive while the key names it.
AuthList* AuthListKey_Get(AServiceCallback* acb);
