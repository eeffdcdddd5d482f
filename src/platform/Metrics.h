// Counters and gauges that the host and its modules publish on the host's
// metrics endpoint, in the Prometheus text exposition format (0.0.4).
//
// A value is a 64-bit word that belongs to its owner (a service object, a
// relay entry) and that the owner updates with relaxed atomic operations
// (Metric_Add): nothing on the owner's path takes a lock or allocates. The
// registry only reads the words, when it renders.
//
// An owner registers its series in a group of its own and deletes the group
// before it frees the words: once Metrics_DeleteGroup has returned, no
// rendering reads them any more. Names and label values are copied.
//
// Locking: one registry mutex guards every group and series; it is a leaf
// (nothing else is taken under it), held while a group changes and for the
// whole of a rendering.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

enum MetricType {
  METRIC_COUNTER,  // only goes up; the family name ends in "_total"
  METRIC_GAUGE,    // goes up and down; the word is read as a signed number
};

struct MetricsGroup;

MetricsGroup* Metrics_NewGroup(void);
// Takes the group's series out of the registry and frees the group (null: nothing).
void Metrics_DeleteGroup(MetricsGroup* pmg);

// Adds one series to the group: the family pszName with its help text and
// type, the labels as name, value pairs in a null-terminated array (null: no
// labels), and the word the value is read from. The first series of a family
// fixes its help and type. Returns 0; -1 when a metric or label name is not
// a valid one ([a-zA-Z_:][a-zA-Z0-9_:]*, labels without ':'), a counter's name
// does not end in "_total", the family has another type, or the family already
// has a series with the same labels (its output would be ambiguous).
int MetricsGroup_Add(MetricsGroup* pmg, const char* pszName, const char* pszHelp, MetricType type,
                     const char* const* apszLabels, const uint64_t* pValue);

// Every registered series, family by family in the order of their first
// registration: "# HELP", "# TYPE", then one line per series.
std::string Metrics_Render(void);

// The owner's side: relaxed, so that a counter costs one atomic add.
inline void Metric_Add(uint64_t* p, uint64_t n = 1) { __atomic_fetch_add(p, n, __ATOMIC_RELAXED); }
inline void Metric_Sub(uint64_t* p, uint64_t n = 1) { __atomic_fetch_sub(p, n, __ATOMIC_RELAXED); }

// The format's escapes, for the renderer and its tests. A label value: '\\'
// as "\\\\", '"' as "\\\"", LF as "\\n"; a help text: '\\' and LF alike. The
// format is UTF-8: a byte that does not belong to a valid UTF-8 sequence
// becomes U+FFFD in both.
std::string Metrics_EscapeLabelValue(std::string_view sv);
std::string Metrics_EscapeHelp(std::string_view sv);
// Whether the text is a valid metric name (bLabel: a valid label name).
bool Metrics_ValidName(std::string_view sv, bool bLabel);
