// Shared scalar types and the record types that the module only points to.
#pragma once

typedef int BOOL;

// Opaque here: fields of the service, spawn and session records point to
// these, but this module never reads through them.
struct AuthCache;
struct authconn;
struct AuthStat;

// The service object is the record struct AService; the host sees it opaque.
struct AService;
typedef struct AService ProxyAService;
