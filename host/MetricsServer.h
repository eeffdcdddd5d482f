// --metrics ADDR:PORT: a small HTTP/1.x responder that answers GET /metrics
// with the Prometheus text format of every series in the registry
// (Metrics.h), 404 for any other path, 405 for any other method, 400 for a
// request it cannot read. One request per connection, then it closes.
//
// Bounds, so that a scraper gone wrong (or anyone else who reaches the
// address) costs little: a request's head is at most kMetricsMaxRequest
// bytes, a connection lives at most kMetricsConnSeconds from its accept to
// the end of the reply, and at most kMetricsMaxConns are open at once
// (further ones are closed as accepted).
//
// Threads: every handler runs on the host's executor, as the listeners' do;
// the fields are touched only there, or from the main thread once the
// dispatcher threads have stopped.
#pragma once
#include <netinet/in.h>

#include <memory>
#include <unordered_set>

#include "platform/GDispAsio.h"

constexpr size_t kMetricsMaxRequest = 8192;
constexpr int kMetricsConnSeconds = 10;
constexpr size_t kMetricsMaxConns = 16;

struct MetricsConn;
struct MetricsGroup;

struct MetricsServer {
  MetricsServer(GDispCx* pgdc, const gdisp::GroupExecutor& ex, const sockaddr_storage& sa);
  ~MetricsServer();

  gdisp::GroupExecutor ex;
  sockaddr_storage saListen;  // AF_INET or AF_INET6
  char szAddr[64];
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer timerBackoff;  // pause after an accept failure
  std::unordered_set<MetricsConn*> setConns;  // open connections, each owned by its pending handler
  bool bClosed = false;
  MetricsGroup* pmgHost;  // the host's own series (ProcessMetrics.h), while the server lives
};

// Opens and binds; on failure logs one line and returns false.
bool MetricsServer_Bind(MetricsServer& ms);
// Starts listening and accepting; on failure logs one line and returns false.
bool MetricsServer_Listen(MetricsServer& ms);
// Stops accepting and closes every open connection.
void MetricsServer_Close(MetricsServer& ms);

// The reply to one request head (what came before the empty line), whole:
// status line, headers, body. For the tests of the request handling too.
std::string MetricsServer_Reply(std::string_view svHead);
