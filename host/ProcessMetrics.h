// The host's own series on the metrics endpoint: the standard process_*
// family, read from /proc when a scrape renders them, and the build's
// version. Published once per host, in a group of their own.
// Its read functions run under the registry's lock and take none.
#pragma once

struct MetricsGroup;

// The group of the host's series (Metrics_DeleteGroup takes them out again).
MetricsGroup* ProcessMetrics_Publish(void);
