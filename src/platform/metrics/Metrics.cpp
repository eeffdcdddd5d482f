// The metrics registry and its text rendering.
//
// Families keep the order of their first registration and every series of a
// family is written under its one "# HELP" and "# TYPE", as the format
// requires. A series keeps its label set already escaped and rendered
// ("{a=\"b\"}"), so that a rendering only reads the words and formats numbers.
//
// Locking: g_mtRegistry guards g_vFamilies and every group's list of series;
// it is a leaf.
#include "Metrics.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

struct MetricsSeries {
  MetricsGroup* pmg;
  std::string strLabels;  // "" or "{name=\"value\",...}", escaped
  const uint64_t* pValue;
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

int MetricsGroup_Add(MetricsGroup* pmg, const char* pszName, const char* pszHelp, MetricType type,
                     const char* const* apszLabels, const uint64_t* pValue) {
  if (pmg == nullptr || pszName == nullptr || pValue == nullptr) return -1;
  std::string_view svName(pszName);
  if (!Metrics_ValidName(svName, false)) return -1;
  if (type == METRIC_COUNTER && (svName.size() <= 6 || svName.substr(svName.size() - 6) != "_total")) return -1;

  std::string strLabels;
  for (const char* const* pp = apszLabels; pp != nullptr && pp[0] != nullptr; pp += 2) {
    if (pp[1] == nullptr || !Metrics_ValidName(pp[0], true)) return -1;
    strLabels += strLabels.empty() ? "{" : ",";
    strLabels += pp[0];
    strLabels += "=\"";
    strLabels += Metrics_EscapeLabelValue(pp[1]);
    strLabels += '"';
  }
  if (!strLabels.empty()) strLabels += '}';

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
  for (const MetricsSeries& s : pmf->vSeries)
    if (s.strLabels == strLabels) return -1;
  pmf->vSeries.push_back(MetricsSeries{pmg, std::move(strLabels), pValue});
  return 0;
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
    out += pmf->type == METRIC_COUNTER ? " counter\n" : " gauge\n";
    for (const MetricsSeries& s : pmf->vSeries) {
      out += pmf->strName;
      out += s.strLabels;
      out += ' ';
      AppendValue(out, pmf->type, __atomic_load_n(s.pValue, __ATOMIC_RELAXED));
      out += '\n';
    }
  }
  return out;
}
