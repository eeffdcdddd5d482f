// Pools of equal-sized buffers, safe for concurrent use.
#pragma once

struct BufPool;

struct BPBuf {
  int nSize;
  char data[1];  // nSize bytes
};

// nReserved is 0; nSize below 1 gives 8192.
BufPool* BufPool_New(int nReserved, int nSize);
BPBuf* BufPool_GetBuf(BufPool* pbp);
void BufPool_ReleaseBuf(BufPool* pbp, BPBuf* pbpb);
// Frees the pool and the buffers it holds; buffers still out must have been
// given back first.
void BufPool_Delete(BufPool* pbp);
