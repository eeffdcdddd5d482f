// The host-wide key store that modules share data through, and the callback
// table that hands it to them.
// Any module may call it from any thread: its mutex guards the names and the
// records it made (KeyStore.cpp).
#pragma once
#include "platform/AServiceHost.h"

// The table given to every AService_Init; valid until KeyStore_Free.
AServiceCallback* KeyStore_Callbacks(void);

// At host exit, after every module has exited: frees the records made by
// AService_AllocKey and forgets every name.
void KeyStore_Free(void);
