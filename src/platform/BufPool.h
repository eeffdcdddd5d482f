// Pools of equal-sized buffers, safe for concurrent use. The buffers given
// back are kept for reuse by the thread that gave them back, shared by every
// pool of their size: a session's steps run on one thread, so its buffers
// come and go there without a lock.
#pragma once

struct BufPool;

struct BPBuf {
  int nSize;
  char data[1];  // nSize bytes
};

// nReserved is 0; nSize below 1 gives 8192.
BufPool* BufPool_New(int nReserved, int nSize);
// Null when out of memory.
BPBuf* BufPool_GetBuf(BufPool* pbp);
// Any thread may give back a buffer of any pool of the same size.
void BufPool_ReleaseBuf(BufPool* pbp, BPBuf* pbpb);
// Frees the pool; buffers still out must have been given back first. The
// buffers it kept stay with their threads for the other pools of their size.
void BufPool_Delete(BufPool* pbp);
