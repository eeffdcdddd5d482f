// The preloaded message file: a reference-counted copy of a file's bytes.
// nRefs is under mtRef; the bytes never change once loaded.
#pragma once
#include <mutex>

struct SpoofMessage {
  std::mutex mtRef;  // guards nRefs
  int nRefs;
  char* pData;
  long lLen;
};

// Reads the whole file; null when it cannot be read.
SpoofMessage* SpoofMessage_New(const char* pszFile);
void SpoofMessage_AddRef(SpoofMessage* me);
void SpoofMessage_Release(SpoofMessage* me);
