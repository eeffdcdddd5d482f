// Publishing the service's metrics record (session/ProxyMetrics.h, where the
// sessions count) for the host's metrics endpoint. The record is the
// service's own (ErOwner::pMetrics); its words and the relays' counters
// (lbhostcounters) are published in one metrics group, labelled with the
// service label (the instance's section, ProxyMetrics_ClaimServiceLabel),
// from start to exit. A relay a refresh adds is published then; one a
// refresh removes stays published (its counters live on with its entry until
// exit), so that no counter appears to go back and a relay listed again goes
// on counting.
//
// Nothing here takes a lock on a session's path; the service label's claim,
// at start and exit, takes the registry's claim lock, a leaf. Each helper
// accepts a null record (a service built without one, as some tests build
// it).
#pragma once
#include <string>
#include <vector>

#include "session/ProxyMetrics.h"

struct AService;
typedef struct AService ProxyAService;

struct lbhost;

// The service label of an instance named pszInstance ("file|section", or a
// file alone for the section "default"): the section, bounded and free of
// paths. Of instances that share a section, the first started has it and the
// others "section#2", "section#3"... in start order (Metrics_ClaimLabel); a
// label is free again when its instance exits (ProxyMetrics_Delete).
std::string ProxyMetrics_ClaimServiceLabel(const char* pszInstance);

// After the relay list is built: the record, its series and those of every
// relay. A series that cannot be published is logged once; the counters
// still count.
void ProxyMetrics_New(ProxyAService* me);
// The series of relays a refresh added (ProxyAService_ReloadRelays).
void ProxyMetrics_AddRelays(ProxyAService* me, const std::vector<lbhost*>& vAdded);
// Takes the series out of the registry before the record and the relay list go.
void ProxyMetrics_Delete(ProxyAService* me);

// A refresh has ended: applied, or not (fatal findings, or a set that could
// not be built).
void ProxyMetrics_Refreshed(ProxyMetrics* pm, bool bApplied);
