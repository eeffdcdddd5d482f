// SipHash-2-4 (Aumasson and Bernstein, "SipHash: a fast short-input PRF"):
// a keyed 64-bit hash of short inputs. With a secret random key an outsider
// cannot choose inputs that land in one bucket of a table, which an
// unkeyed hash lets anyone do who controls the input (a client's address).
// Pure function, safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

uint64_t SipHash24(const uint64_t aKey[2], const void* pData, size_t nLen);
