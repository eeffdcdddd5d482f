// Test hook of the bad-guys table: replaces its clock (seconds on a monotonic
// scale). fn null restores the steady clock.
#pragma once
#include <cstdint>

struct BadGuysList;

typedef int64_t (*BadGuysListClockFn)(void* cx);
void BadGuysList_SetClock(BadGuysList* pbgl, BadGuysListClockFn fn, void* cx);
