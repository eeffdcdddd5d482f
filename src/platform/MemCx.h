// Memory contexts (arenas): a record that begins with two actions. Every block
// handed out is zero-filled and callers rely on it. Deleting an arena frees all
// of its blocks and every child arena made over it that is still alive.
#pragma once
#include <cstddef>

struct MemCx;

struct MemCx {
  // ptr null: allocate size zero-filled bytes. size 0: free ptr, return null.
  // Otherwise resize; bytes beyond the old size are zero-filled.
  void* (*Realloc)(MemCx* pmcx, void* ptr, size_t size);
  void (*Delete)(MemCx* pmcx);
};

// An arena that keeps its blocks on a doubly linked list so that single blocks
// can be freed too. bThreadSafe nonzero: several threads may allocate from it
// at once. With a parent, the arena is deleted with the parent at the latest.
MemCx* DbllMemCx_New(MemCx* pmcxParent, int bThreadSafe);
// A plain arena for one thread; nBlockSize is a sizing hint (0: default).
MemCx* StMemCx_New(MemCx* pmcxParent, int nBlockSize, int nReserved1, int nReserved2);

void* MemCx_Alloc(MemCx* pmcx, size_t size);
void MemCx_Free(MemCx* pmcx, void* ptr);
// Copies of texts; a null source gives null.
char* MemCx_PszDup(MemCx* pmcx, const char* psz);
char* MemCx_PszNDup(MemCx* pmcx, const char* psz, size_t n);
char* MemCx_Printf(MemCx* pmcx, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

// Returns apsz extended by copies of the strings of the null-terminated
// apszOther (null apsz starts a new array; both null give null).
char** MemCx_PszArrayAppend(MemCx* pmcx, char** apsz, char* const* apszOther);
// Returns apsz extended by a copy of psz.
char** MemCx_PszArrayAppendStr(MemCx* pmcx, char** apsz, const char* psz);
// Frees the array and its strings.
void MemCx_PszArrayFree(MemCx* pmcx, char** apsz);
// Number of strings in a null-terminated array (0 for null).
int MemCx_PszArrayCount(char* const* apsz);
// New concatenation of the texts up to the terminating null pointer.
char* MemCx_PszCat(MemCx* pmcx, const char* psz, ...) __attribute__((sentinel));
