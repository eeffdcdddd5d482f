// Balanced ordered tree keyed by the callers' compare callbacks. No lock: the
// owner serialises access.
#pragma once

struct SbbTree;
struct SbbNode;

// Compares a key with a stored record: negative, 0 or positive.
typedef int (*SbbCompareFn)(const void* pKey, const void* pData);
typedef void (*SbbDeleteFn)(void* pCx, void* pData);

SbbTree* SbbTree_New(void);
// Inserts pData at the place of pKey; returns 0, or -1 when an equal key is
// already stored (nothing is inserted then).
int SbbTree_Insert(SbbTree* pt, void* pData, SbbCompareFn cmp, const void* pKey);
SbbNode* SbbTree_Search(SbbTree* pt, SbbCompareFn cmp, const void* pKey);
// Removes the record of pKey and returns it, or null when absent.
void* SbbTree_Remove(SbbTree* pt, SbbCompareFn cmp, const void* pKey);
SbbNode* SbbTree_First(SbbTree* pt);
SbbNode* SbbNode_Next(SbbNode* pn);
void* SbbNode_GetData(SbbNode* pn);
int SbbTree_Count(SbbTree* pt);
// Frees the tree; calls fn(cx, data) for every record first when fn is set.
void SbbTree_Delete(SbbTree* pt, SbbDeleteFn fn, void* cx);
