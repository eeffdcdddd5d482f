// How the SMTP dialogue begins: the greeting and the command loop, and the
// fall-back to the greeting when a step of certificate login fails. The
// backend connect's result on the certificate road (Er_Connected) is in
// src/session/ErBackend.cpp with the rest of the backend selection.
// Session steps: they run on the session's dispatcher group (session/ErSteps.h).
#include "platform/ASock.h"
#include "session/ErDirectory.h"
#include "transport/ErLog.h"
#include "session/ErSteps.h"

// The greeting dispatch: a mapped certificate user to the directory, anyone else greeted.
void Er_Banner(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->nAuthType == AUTHSSL && me->pszWireUser != nullptr) {
    // A mapped certificate user goes to the directory lookup ungreeted; a
    // failure there comes back through Er_RestartAuth, reset.
    Er_MakeUserVDomain(me);
    Er_UserSearch(me);
    return;
  }
  Er_GreetClient(me);
}

// A certificate login that failed: the user forgotten, the client greeted without one.
void Er_RestartAuth(Er* me, const char* pszFailure) {
  // The failure is not told to the client: it is greeted as an
  // unauthenticated one.
  (void)pszFailure;
  me->pszWireUser = nullptr;
  me->nAuthType = AUTHNONE;
  Er_Banner(me);
}
