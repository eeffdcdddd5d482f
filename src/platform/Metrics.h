// Counters, gauges and histograms that the host and its modules publish on
// the host's metrics endpoint, in the Prometheus text exposition format
// (0.0.4).
//
// A value is a 64-bit word that belongs to its owner (a service object, a
// relay entry) and that the owner updates with relaxed atomic operations
// (Metric_Add): nothing on the owner's path takes a lock or allocates. The
// registry only reads the words, when it renders. A histogram is a block of
// such words (MetricsHistogram). A value that is someone else's state (a
// relay's down mark, the process's own figures) is read by a function the
// owner gives, called while rendering under the registry's lock: it takes no
// lock itself.
//
// An owner registers its series in a group of its own and deletes the group
// before it frees the words: once Metrics_DeleteGroup has returned, no
// rendering reads them any more. Names and label values are copied.
//
// Locking: one registry mutex guards every group and series, held while a
// group changes and for the whole of a rendering. Only the owners' read
// functions run under it, and they take no lock (they read atomic words and
// /proc), so it stays a leaf.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

enum MetricType {
  METRIC_COUNTER,    // only goes up; the family name ends in "_total"
  METRIC_GAUGE,      // goes up and down; the word is read as a signed number
  METRIC_HISTOGRAM,  // observations in buckets (MetricsGroup_AddHistogram only)
};

// The most finite buckets a histogram has (the +Inf bucket is beside them).
constexpr int kMetricsMaxBuckets = 16;

// Observations counted by upper bound, in microseconds. Each word is added
// to with relaxed atomic operations by whoever observes; the bounds are the
// owner's and never change. A rendering sums the buckets it reads, so that
// the buckets it writes are cumulative and the +Inf one is the count.
struct MetricsHistogram {
  const uint64_t* pauBoundsUs;  // ascending upper bounds, nBounds of them
  int nBounds;
  uint64_t anBucket[kMetricsMaxBuckets + 1];  // per bucket, not cumulative; the last is +Inf
  uint64_t nSumUs;
};

// Before the histogram is published; false when there are more than
// kMetricsMaxBuckets bounds or they do not ascend.
bool MetricsHistogram_Init(MetricsHistogram* ph, const uint64_t* pauBoundsUs, int nBounds);

// The steady clock in microseconds, the start and end of what is observed.
uint64_t Metrics_NowUs(void);

// A value computed at rendering (pcx is the owner's, given back as it was).
typedef double (*MetricsReadFn)(const void* pcx);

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
// As MetricsGroup_Add, for a counter or gauge whose value fn(pcx) gives when
// a rendering reads it.
int MetricsGroup_AddRead(MetricsGroup* pmg, const char* pszName, const char* pszHelp, MetricType type,
                         const char* const* apszLabels, MetricsReadFn fn, const void* pcx);
// As MetricsGroup_Add, for a histogram (initialised): pszName is the
// family's, its samples are pszName_bucket{...,le="..."}, _sum and _count.
// -1 also for a label named "le", which the buckets carry.
int MetricsGroup_AddHistogram(MetricsGroup* pmg, const char* pszName, const char* pszHelp,
                              const char* const* apszLabels, const MetricsHistogram* ph);

// Every registered series, family by family in the order of their first
// registration: "# HELP", "# TYPE", then one line per series.
std::string Metrics_Render(void);

// The owner's side: relaxed, so that a counter costs one atomic add. The
// words stay plain uint64_t in their owners' records (zero-filled arena
// blocks among them) and are reached through atomic references.
inline void Metric_Add(uint64_t* p, uint64_t n = 1) { std::atomic_ref(*p).fetch_add(n, std::memory_order_relaxed); }
inline void Metric_Sub(uint64_t* p, uint64_t n = 1) { std::atomic_ref(*p).fetch_sub(n, std::memory_order_relaxed); }
inline void Metric_Set(uint64_t* p, uint64_t n) { std::atomic_ref(*p).store(n, std::memory_order_relaxed); }
// The registry's side: a relaxed load of a word the owner writes.
inline uint64_t Metric_Load(const uint64_t* p) {
  return std::atomic_ref(*const_cast<uint64_t*>(p)).load(std::memory_order_relaxed);
}
// One observation of nUs microseconds: two atomic adds, no lock.
inline void Metric_Observe(MetricsHistogram* ph, uint64_t nUs) {
  int i = 0;
  while (i < ph->nBounds && nUs > ph->pauBoundsUs[i]) ++i;
  Metric_Add(&ph->anBucket[i]);
  Metric_Add(&ph->nSumUs, nUs);
}
// The time since nStartUs (Metrics_NowUs), observed.
inline void Metric_ObserveSince(MetricsHistogram* ph, uint64_t nStartUs) {
  const uint64_t nNow = Metrics_NowUs();
  Metric_Observe(ph, nNow > nStartUs ? nNow - nStartUs : 0);
}

// A label value unique in the process among those claimed: svBase, else
// svBase "#2", "#3"... (the lowest free), so that instances that would share
// a name are told apart in the order they claim it. Free again once released.
std::string Metrics_ClaimLabel(std::string_view svBase);
void Metrics_ReleaseLabel(const std::string& str);

// A number as the format writes a float: the shortest text that reads back
// as the same double, in fixed notation from 1e-6 to 1e15; "+Inf", "-Inf",
// "NaN".
void Metrics_AppendDouble(std::string& out, double d);

// The format's escapes, for the renderer and its tests. A label value: '\\'
// as "\\\\", '"' as "\\\"", LF as "\\n"; a help text: '\\' and LF alike. The
// format is UTF-8: a byte that does not belong to a valid UTF-8 sequence
// becomes U+FFFD in both.
std::string Metrics_EscapeLabelValue(std::string_view sv);
std::string Metrics_EscapeHelp(std::string_view sv);
// Whether the text is a valid metric name (bLabel: a valid label name).
bool Metrics_ValidName(std::string_view sv, bool bLabel);
