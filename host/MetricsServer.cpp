// The metrics endpoint: accept, read one request head within the limits,
// answer, close.
//
// A connection is a MetricsConn held by a shared_ptr in whichever handler
// of it is pending (its read or write, and its timer's wait); it goes when
// the last of them has run. The server knows every open one, to close them
// when it closes.
//
// Every handler runs on the host's executor (the server's ex), so the
// connections need no lock; rendering takes the registry's lock (Metrics.h).
#include "MetricsServer.h"

#include <chrono>
#include <string>
#include <string_view>

#include "HostLog.h"
#include "Endpoint.h"
#include "HostOptions.h"
#include "platform/Metrics.h"
#include "ProcessMetrics.h"

struct MetricsConn : std::enable_shared_from_this<MetricsConn> {
  MetricsConn(MetricsServer* pms_, asio::ip::tcp::socket s)
      : pms(pms_), sock(std::move(s)), timer(sock.get_executor()) {
    pms->setConns.insert(this);
  }
  ~MetricsConn() {
    if (pms != nullptr) pms->setConns.erase(this);
  }

  MetricsServer* pms;
  asio::ip::tcp::socket sock;
  asio::steady_timer timer;  // the connection's whole time
  std::string strIn;         // the request head so far
  std::string strOut;        // the reply being written
};

namespace {

constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

std::string Reply(std::string_view svStatus, std::string_view svType, const std::string& strBody,
                  std::string_view svExtra = {}) {
  std::string str = "HTTP/1.1 ";
  str += svStatus;
  str += "\r\nContent-Type: ";
  str += svType;
  str += "\r\nContent-Length: " + std::to_string(strBody.size());
  str += "\r\nConnection: close\r\n";
  str += svExtra;
  str += "\r\n";
  str += strBody;
  return str;
}

std::string Plain(std::string_view svStatus, std::string_view svExtra = {}) {
  return Reply(svStatus, "text/plain; charset=utf-8", std::string(svStatus) + "\n", svExtra);
}

// The end of the request head: an empty line, CR LF or a bare LF as many
// clients and servers accept. npos while it has not come.
size_t HeadEnd(std::string_view sv) {
  for (size_t i = sv.find('\n'); i != std::string_view::npos; i = sv.find('\n', i + 1)) {
    if (i + 1 < sv.size() && sv[i + 1] == '\n') return i + 2;
    if (i + 2 < sv.size() && sv[i + 1] == '\r' && sv[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

void Conn_Close(MetricsConn& c) {
  asio::error_code ec;
  c.timer.cancel();
  c.sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  c.sock.close(ec);
}

void Conn_Answer(const std::shared_ptr<MetricsConn>& pc, std::string strReply) {
  pc->strOut = std::move(strReply);
  asio::async_write(pc->sock, asio::buffer(pc->strOut),
                    asio::bind_executor(pc->pms->ex, [pc](const asio::error_code&, size_t) { Conn_Close(*pc); }));
}

void Conn_Read(const std::shared_ptr<MetricsConn>& pc) {
  // Never more than the bound: a head that has not ended by then is refused.
  const size_t nOld = pc->strIn.size();
  pc->strIn.resize(kMetricsMaxRequest);
  pc->sock.async_read_some(
      asio::buffer(pc->strIn.data() + nOld, kMetricsMaxRequest - nOld),
      asio::bind_executor(pc->pms->ex, [pc, nOld](const asio::error_code& ec, size_t n) {
        pc->strIn.resize(nOld + n);
        if (ec) {
          Conn_Close(*pc);  // gone, or closed by the timer or the server
          return;
        }
        const size_t nEnd = HeadEnd(pc->strIn);
        if (nEnd != std::string::npos) {
          Conn_Answer(pc, MetricsServer_Reply(std::string_view(pc->strIn).substr(0, nEnd)));
        } else if (pc->strIn.size() >= kMetricsMaxRequest) {
          Conn_Answer(pc, Plain("431 Request Header Fields Too Large"));
        } else {
          Conn_Read(pc);
        }
      }));
}

void Server_Accept(MetricsServer* pms) {
  pms->acceptor.async_accept(asio::bind_executor(pms->ex, [pms](const asio::error_code& ec,
                                                                asio::ip::tcp::socket s) {
    if (pms->bClosed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: retrying at once would only spin.
      HostLog_Printf(LOG_FAILURE, "metrics: accept on %s: %s; pausing\n", pms->szAddr, ec.message().c_str());
      pms->timerBackoff.expires_after(std::chrono::milliseconds(100));
      pms->timerBackoff.async_wait(asio::bind_executor(pms->ex, [pms](const asio::error_code& ecTimer) {
        if (!ecTimer && !pms->bClosed) Server_Accept(pms);
      }));
      return;
    }
    if (pms->setConns.size() >= kMetricsMaxConns) {
      asio::error_code ecClose;
      s.close(ecClose);
    } else {
      auto pc = std::make_shared<MetricsConn>(pms, std::move(s));
      pc->timer.expires_after(std::chrono::seconds(kMetricsConnSeconds));
      // The timer holds the connection only weakly: an answered one goes
      // at once, not when its time would have run out.
      std::weak_ptr<MetricsConn> wpc = pc;
      pc->timer.async_wait(asio::bind_executor(pms->ex, [wpc](const asio::error_code& ecTimer) {
        if (ecTimer) return;
        if (auto p = wpc.lock()) Conn_Close(*p);
      }));
      Conn_Read(pc);
    }
    Server_Accept(pms);
  }));
}

}  // namespace

std::string MetricsServer_Reply(std::string_view svHead) {
  // "METHOD SP TARGET SP HTTP/1.x" on the first line; the headers after it
  // are not needed.
  std::string_view svLine = svHead.substr(0, svHead.find('\n'));
  if (!svLine.empty() && svLine.back() == '\r') svLine.remove_suffix(1);
  const size_t nSp1 = svLine.find(' ');
  const size_t nSp2 = nSp1 == std::string_view::npos ? nSp1 : svLine.find(' ', nSp1 + 1);
  if (nSp2 == std::string_view::npos || svLine.find(' ', nSp2 + 1) != std::string_view::npos)
    return Plain("400 Bad Request");
  const std::string_view svMethod = svLine.substr(0, nSp1);
  std::string_view svTarget = svLine.substr(nSp1 + 1, nSp2 - nSp1 - 1);
  const std::string_view svVersion = svLine.substr(nSp2 + 1);
  if (svMethod.empty() || svTarget.empty() || (svVersion != "HTTP/1.0" && svVersion != "HTTP/1.1"))
    return Plain("400 Bad Request");
  svTarget = svTarget.substr(0, svTarget.find('?'));  // a scraper may add parameters
  if (svTarget != "/metrics") return Plain("404 Not Found");
  if (svMethod != "GET") return Plain("405 Method Not Allowed", "Allow: GET\r\n");
  return Reply("200 OK", kTextFormat, Metrics_Render());
}

MetricsServer::MetricsServer(GDispCx* pgdc, const gdisp::GroupExecutor& ex_, const sockaddr_storage& sa)
    : ex(ex_),
      saListen(sa),
      szAddr{},
      acceptor(gdisp::IoContext(pgdc)),
      timerBackoff(gdisp::IoContext(pgdc)),
      pmgHost(ProcessMetrics_Publish()) {
  HostOptions_FormatAddress(szAddr, sizeof szAddr, sa);
}

MetricsServer::~MetricsServer() {
  // Connections still held by handlers that never ran (the context went
  // first) must not reach back into a server that is gone.
  for (MetricsConn* pc : setConns) pc->pms = nullptr;
  Metrics_DeleteGroup(pmgHost);
}

bool MetricsServer_Bind(MetricsServer& ms) {
  asio::ip::tcp::endpoint ep = Host_Endpoint(ms.saListen);
  asio::error_code ec;
  ms.acceptor.open(ep.protocol(), ec);
  Host_SetV6Only(ms.acceptor, ms.saListen, ec);
  if (!ec) ms.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) ms.acceptor.bind(ep, ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot serve metrics on %s: %s\n", ms.szAddr, ec.message().c_str());
    ms.acceptor.close(ec);
    return false;
  }
  return true;
}

bool MetricsServer_Listen(MetricsServer& ms) {
  asio::error_code ec;
  ms.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot serve metrics on %s: %s\n", ms.szAddr, ec.message().c_str());
    return false;
  }
  HostLog_Printf(LOG_SESSION, "metrics on http://%s/metrics\n", ms.szAddr);
  Server_Accept(&ms);
  return true;
}

void MetricsServer_Close(MetricsServer& ms) {
  if (ms.bClosed) return;
  ms.bClosed = true;
  asio::error_code ec;
  ms.timerBackoff.cancel();
  ms.acceptor.close(ec);
  for (MetricsConn* pc : ms.setConns) Conn_Close(*pc);
}
