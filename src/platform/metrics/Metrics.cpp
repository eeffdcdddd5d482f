// The metrics registry and its text rendering.
//
// Families keep the order of their first registration and every series of a
// family is written under its one "# HELP" and "# TYPE", as the format
// requires. A series keeps its label set already escaped and rendered
// ("{a=\"b\"}"), so that a rendering only reads the words and formats numbers.
//
// Locking: g_mtRegistry guards g_vFamilies and every group's list of series;
// g_mtClaims, a leaf of its own, the claimed labels.
// Only the owners' read functions run under it (see Metrics.h); nothing of
// the registry is called from them.
#include "platform/Metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// Where a series' value comes from: exactly one of pValue, fn, ph is set.
struct MetricsSeries {
  MetricsGroup* pmg;
  std::string strLabels;  // "" or "{name=\"value\",...}", escaped
  const uint64_t* pValue;
  MetricsReadFn fn;
  const void* pcx;  // fn's
  const MetricsHistogram* ph;
};

struct MetricsFamily {
  std::string strName;
  std::string strHelp;  // escaped
  MetricType type;
  std::vector<MetricsSeries> vSeries;
};

// Only an identity: the series point back to their group.
struct MetricsGroup {};

namespace {

std::mutex g_mtRegistry;
std::vector<std::unique_ptr<MetricsFamily>> g_vFamilies;

std::mutex g_mtClaims;             // guards g_setClaims; a leaf
std::set<std::string> g_setClaims;  // label values claimed (Metrics_ClaimLabel)

// The length of the valid UTF-8 sequence at the start of sv, or 0.
size_t Utf8SequenceLength(std::string_view sv) {
  const auto c0 = static_cast<unsigned char>(sv[0]);
  if (c0 < 0x80) return 1;
  // The lead byte gives the length, the smallest value of that length and
  // the value's first bits.
  size_t n = 0;
  uint32_t uMin = 0;
  uint32_t u = 0;
  if ((c0 & 0xe0) == 0xc0) {
    n = 2;
    uMin = 0x80;
    u = c0 & 0x1f;
  } else if ((c0 & 0xf0) == 0xe0) {
    n = 3;
    uMin = 0x800;
    u = c0 & 0x0f;
  } else if ((c0 & 0xf8) == 0xf0) {
    n = 4;
    uMin = 0x10000;
    u = c0 & 0x07;
  } else {
    return 0;
  }
  if (sv.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(sv[i]);
    if ((c & 0xc0) != 0x80) return 0;
    u = (u << 6) | (c & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (u < uMin || (u >= 0xd800 && u <= 0xdfff) || u > 0x10ffff) return 0;
  return n;
}

std::string Escape(std::string_view sv, bool bQuote) {
  std::string out;
  out.reserve(sv.size());
  while (!sv.empty()) {
    const size_t n = Utf8SequenceLength(sv);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      sv.remove_prefix(1);
      continue;
    }
    const char c = sv[0];
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && bQuote)
      out += "\\\"";
    else
      out.append(sv.data(), n);
    sv.remove_prefix(n);
  }
  return out;
}

bool IsNameChar(char c, bool bFirst, bool bLabel) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':') return !bLabel;
  return !bFirst && c >= '0' && c <= '9';
}

// Caller holds g_mtRegistry.
MetricsFamily* FindFamily(std::string_view svName) {
  for (auto& pmf : g_vFamilies)
    if (pmf->strName == svName) return pmf.get();
  return nullptr;
}

const char* TypeWord(MetricType type) {
  switch (type) {
    case METRIC_COUNTER: return " counter\n";
    case METRIC_HISTOGRAM: return " histogram\n";
    case METRIC_GAUGE: break;
  }
  return " gauge\n";
}

// The sample name and its labels, with one more label (le) after them.
void AppendSampleHead(std::string& out, const std::string& strName, const char* pszSuffix,
                      const std::string& strLabels, const char* pszLe) {
  out += strName;
  out += pszSuffix;
  if (strLabels.empty() && pszLe == nullptr) {
    out += ' ';
    return;
  }
  out += '{';
  out += strLabels;
  if (pszLe != nullptr) {
    if (!strLabels.empty()) out += ',';
    out += "le=\"";
    out += pszLe;
    out += '"';
  }
  out += "} ";
}

void AppendHistogram(std::string& out, const std::string& strName, const MetricsSeries& s) {
  const MetricsHistogram* ph = s.ph;
  uint64_t nCum = 0;
  std::string strLe;
  for (int i = 0; i <= ph->nBounds; ++i) {
    nCum += Metric_Load(&ph->anBucket[i]);
    strLe.clear();
    if (i < ph->nBounds)
      Metrics_AppendDouble(strLe, static_cast<double>(ph->pauBoundsUs[i]) / 1e6);
    else
      strLe = "+Inf";
    AppendSampleHead(out, strName, "_bucket", s.strLabels, strLe.c_str());
    out += std::to_string(nCum);
    out += '\n';
  }
  AppendSampleHead(out, strName, "_sum", s.strLabels, nullptr);
  Metrics_AppendDouble(out, static_cast<double>(Metric_Load(&ph->nSumUs)) / 1e6);
  out += '\n';
  // The count is the +Inf bucket as read, so that the two never disagree.
  AppendSampleHead(out, strName, "_count", s.strLabels, nullptr);
  out += std::to_string(nCum);
  out += '\n';
}

void AppendValue(std::string& out, MetricType type, uint64_t u) {
  char buf[24];
  auto [p, ec] = type == METRIC_GAUGE ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(u))
                                      : std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

std::string Metrics_EscapeLabelValue(std::string_view sv) { return Escape(sv, true); }

std::string Metrics_EscapeHelp(std::string_view sv) { return Escape(sv, false); }

bool Metrics_ValidName(std::string_view sv, bool bLabel) {
  if (sv.empty()) return false;
  // Label names beginning with "__" are the server's own.
  if (bLabel && sv.size() >= 2 && sv[0] == '_' && sv[1] == '_') return false;
  for (size_t i = 0; i < sv.size(); ++i)
    if (!IsNameChar(sv[i], i == 0, bLabel)) return false;
  return true;
}

MetricsGroup* Metrics_NewGroup(void) { return new MetricsGroup; }

void Metrics_DeleteGroup(MetricsGroup* pmg) {
  if (pmg == nullptr) return;
  {
    std::lock_guard<std::mutex> g(g_mtRegistry);
    for (auto& pmf : g_vFamilies) {
      auto& v = pmf->vSeries;
      v.erase(std::remove_if(v.begin(), v.end(), [pmg](const MetricsSeries& s) { return s.pmg == pmg; }), v.end());
    }
    g_vFamilies.erase(std::remove_if(g_vFamilies.begin(), g_vFamilies.end(),
                                     [](const std::unique_ptr<MetricsFamily>& p) { return p->vSeries.empty(); }),
                      g_vFamilies.end());
  }
  delete pmg;
}

namespace {

// The label set as rendered, without its braces; false for a name that is
// not valid (or "le" on a histogram, whose buckets carry it).
bool RenderLabels(const char* const* apszLabels, MetricType type, std::string& strOut) {
  for (const char* const* pp = apszLabels; pp != nullptr && pp[0] != nullptr; pp += 2) {
    if (pp[1] == nullptr || !Metrics_ValidName(pp[0], true)) return false;
    if (type == METRIC_HISTOGRAM && std::string_view(pp[0]) == "le") return false;
    if (!strOut.empty()) strOut += ',';
    strOut += pp[0];
    strOut += "=\"";
    strOut += Metrics_EscapeLabelValue(pp[1]);
    strOut += '"';
  }
  return true;
}

bool EndsWith(std::string_view sv, std::string_view svEnd) {
  return sv.size() > svEnd.size() && sv.substr(sv.size() - svEnd.size()) == svEnd;
}

int AddSeries(MetricsGroup* pmg, const char* pszName, const char* pszHelp, MetricType type,
              const char* const* apszLabels, MetricsSeries s) {
  if (pmg == nullptr || pszName == nullptr) return -1;
  std::string_view svName(pszName);
  if (!Metrics_ValidName(svName, false)) return -1;
  if (type == METRIC_COUNTER && !EndsWith(svName, "_total")) return -1;

  std::string strLabels;
  if (!RenderLabels(apszLabels, type, strLabels)) return -1;
  // A histogram's labels stay open: each bucket adds its le.
  if (!strLabels.empty() && type != METRIC_HISTOGRAM) strLabels = "{" + strLabels + "}";

  std::lock_guard<std::mutex> g(g_mtRegistry);
  MetricsFamily* pmf = FindFamily(svName);
  if (pmf == nullptr) {
    auto p = std::make_unique<MetricsFamily>();
    p->strName = svName;
    p->strHelp = Metrics_EscapeHelp(pszHelp != nullptr ? pszHelp : "");
    p->type = type;
    pmf = p.get();
    g_vFamilies.push_back(std::move(p));
  } else if (pmf->type != type) {
    return -1;
  }
  for (const MetricsSeries& o : pmf->vSeries)
    if (o.strLabels == strLabels) return -1;
  s.pmg = pmg;
  s.strLabels = std::move(strLabels);
  pmf->vSeries.push_back(std::move(s));
  return 0;
}

}  // namespace

int MetricsGroup_Add(MetricsGroup* pmg, const char* pszName, const char* pszHelp, MetricType type,
                     const char* const* apszLabels, const uint64_t* pValue) {
  if (pValue == nullptr || type == METRIC_HISTOGRAM) return -1;
  return AddSeries(pmg, pszName, pszHelp, type, apszLabels, MetricsSeries{nullptr, {}, pValue, nullptr, nullptr, nullptr});
}

int MetricsGroup_AddRead(MetricsGroup* pmg, const char* pszName, const char* pszHelp, MetricType type,
                         const char* const* apszLabels, MetricsReadFn fn, const void* pcx) {
  if (fn == nullptr || type == METRIC_HISTOGRAM) return -1;
  return AddSeries(pmg, pszName, pszHelp, type, apszLabels, MetricsSeries{nullptr, {}, nullptr, fn, pcx, nullptr});
}

int MetricsGroup_AddHistogram(MetricsGroup* pmg, const char* pszName, const char* pszHelp,
                              const char* const* apszLabels, const MetricsHistogram* ph) {
  if (ph == nullptr || ph->nBounds < 0 || ph->nBounds > kMetricsMaxBuckets) return -1;
  // The suffixes of its samples are the format's: a family named like one
  // of them would read as another family's sample.
  if (pszName != nullptr && (EndsWith(pszName, "_bucket") || EndsWith(pszName, "_sum") || EndsWith(pszName, "_count")))
    return -1;
  return AddSeries(pmg, pszName, pszHelp, METRIC_HISTOGRAM, apszLabels,
                   MetricsSeries{nullptr, {}, nullptr, nullptr, nullptr, ph});
}

bool MetricsHistogram_Init(MetricsHistogram* ph, const uint64_t* pauBoundsUs, int nBounds) {
  if (nBounds < 0 || nBounds > kMetricsMaxBuckets) return false;
  for (int i = 1; i < nBounds; ++i)
    if (pauBoundsUs[i] <= pauBoundsUs[i - 1]) return false;
  *ph = MetricsHistogram{};
  ph->pauBoundsUs = pauBoundsUs;
  ph->nBounds = nBounds;
  return true;
}

uint64_t Metrics_NowUs(void) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Metrics_AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // Fixed notation for the sizes seen here (0.0005, not 5e-04; a time in
    // seconds since the epoch in full); the shortest form past them.
    const double a = std::fabs(d);
    const bool bFixed = a == 0 || (a >= 1e-6 && a < 1e15);
    auto [p, ec] = bFixed ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
                          : std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, static_cast<size_t>(p - buf));
  }
}

std::string Metrics_ClaimLabel(std::string_view svBase) {
  std::lock_guard<std::mutex> g(g_mtClaims);
  std::string str(svBase);
  for (int i = 2; g_setClaims.count(str) != 0; ++i) str = std::string(svBase) + "#" + std::to_string(i);
  g_setClaims.insert(str);
  return str;
}

void Metrics_ReleaseLabel(const std::string& str) {
  std::lock_guard<std::mutex> g(g_mtClaims);
  g_setClaims.erase(str);
}

std::string Metrics_Render(void) {
  std::string out;
  std::lock_guard<std::mutex> g(g_mtRegistry);
  for (const auto& pmf : g_vFamilies) {
    out += "# HELP ";
    out += pmf->strName;
    out += ' ';
    out += pmf->strHelp;
    out += "\n# TYPE ";
    out += pmf->strName;
    out += TypeWord(pmf->type);
    for (const MetricsSeries& s : pmf->vSeries) {
      if (s.ph != nullptr) {
        AppendHistogram(out, pmf->strName, s);
        continue;
      }
      out += pmf->strName;
      out += s.strLabels;
      out += ' ';
      if (s.fn != nullptr)
        Metrics_AppendDouble(out, s.fn(s.pcx));
      else
        AppendValue(out, pmf->type, Metric_Load(s.pValue));
      out += '\n';
    }
  }
  return out;
}
