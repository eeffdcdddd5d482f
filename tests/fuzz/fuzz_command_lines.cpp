// Feeds the input as a client's byte stream (over a socket pair) to the
// socket's line mode, draining each over-long line with Skip_Line as the
// command phase does, and checks what is delivered against the stream:
// every CR LF line within the limit arrives whole, terminated and in order;
// each longer line is dropped and answered with one "500 Line length limit
// exceeded" once its CR LF has come; a last line without CR LF is not
// delivered; the end of the stream is reported once, and never an error.
// The first byte picks the line limit: 1 to 64 (so that short inputs reach
// the drain), or the command phase's 2048.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ASock.h"
#include "FuzzUtil.h"
#include "platform/GDisp.h"
#include "platform/runtime/GDispOps.h"
#include "session/ErSteps.h"

namespace {

constexpr int kCommandLimit = 2048;
constexpr std::string_view kTooLong = "500 Line length limit exceeded\r\n";

struct Got {
  int nRv;
  std::string sLine;
  bool bNull;
  bool operator==(const Got& o) const { return nRv == o.nRv && sLine == o.sLine && bNull == o.bNull; }
};

// One client stream, read on the dispatcher until its end.
struct Reader {
  ASock* pas = nullptr;
  GDisp* pgd = nullptr;
  char* pszLine = nullptr;
  int nRv = 0;
  int nWriteRv = 0;
  std::vector<Got> vGot;
  std::promise<void> done;

  static void Next(void* p) {
    auto* r = static_cast<Reader*>(p);
    Got g{r->nRv, {}, r->pszLine == nullptr};
    if (r->pszLine != nullptr && r->nRv >= 0) {
      FUZZ_CHECK(r->pszLine[r->nRv] == '\0');  // the line is terminated where it ends
      g.sLine.assign(r->pszLine, static_cast<size_t>(r->nRv));
    }
    r->vGot.push_back(g);
    if (r->nRv > 0 || (r->nRv == 0 && r->pszLine != nullptr)) {
      ASock_AsyncGetLine(r->pas, &r->pszLine, &r->nRv, r->pgd, Next, r);
    } else if (r->nRv == -4) {
      Skip_Line(nullptr, r->pas, &r->pszLine, &r->nRv, r->pgd, Next, r);
    } else {
      ASock_AsyncWrite(r->pas, nullptr, 0, &r->nWriteRv, r->pgd, Finish, r);
    }
  }
  static void Finish(void* p) {
    auto* r = static_cast<Reader*>(p);
    ASock_Delete(r->pas, 0);
    GDisp_Delete(r->pgd);
    r->done.set_value();
  }
};

// What the stream should give: the reader's results and the replies.
void Expect(std::string_view sv, size_t nLimit, std::vector<Got>* pvWant, std::string* psReplies) {
  size_t nPos = 0;
  for (;;) {
    size_t nEnd = sv.find("\r\n", nPos);
    if (nEnd == std::string_view::npos) break;
    std::string_view line = sv.substr(nPos, nEnd - nPos);
    if (line.size() <= nLimit) {
      pvWant->push_back({static_cast<int>(line.size()), std::string(line), false});
    } else {
      pvWant->push_back({-4, {}, true});
      psReplies->append(kTooLong);
    }
    nPos = nEnd + 2;
  }
  // A rest without CR LF is known to be too long once it cannot end within
  // the limit any more.
  std::string_view rest = sv.substr(nPos);
  if (rest.size() >= nLimit + 2 || (rest.size() == nLimit + 1 && rest[nLimit] != '\r'))
    pvWant->push_back({-4, {}, true});
  pvWant->push_back({0, {}, true});
}

GDispCx* Context() {
  static GDispCx* pgdc = [] {
    GDispCx* p = GDispCx_New(1);
    std::thread([p] { GDispCx_Run(p); }).detach();
    return p;
  }();
  return pgdc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nLimit = data[0] < 192 ? 1 + data[0] % 64 : kCommandLimit;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  int afd[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afd) == 0);
  // The whole stream and its end are there before the first read; the
  // socket buffer holds far more than the longest input.
  FUZZ_CHECK(send(afd[1], stream.data(), stream.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(stream.size()));
  shutdown(afd[1], SHUT_WR);

  Reader r;
  r.pgd = GDisp_New(Context());
  r.pas = ASock_SockNew(afd[0]);
  ASock_SetLineMode(r.pas, 0, 0, static_cast<int>(nLimit));
  auto fDone = r.done.get_future();
  asio::post(gdisp::Executor(r.pgd), [&r] {
    ASock_AsyncGetLine(r.pas, &r.pszLine, &r.nRv, r.pgd, Reader::Next, &r);
  });
  FUZZ_CHECK(fDone.wait_for(std::chrono::seconds(20)) == std::future_status::ready);

  std::string sReplies;
  char ab[4096];
  for (ssize_t n; (n = recv(afd[1], ab, sizeof ab, 0)) > 0;) sReplies.append(ab, static_cast<size_t>(n));
  close(afd[1]);

  std::vector<Got> vWant;
  std::string sWantReplies;
  Expect(stream, nLimit, &vWant, &sWantReplies);
  FUZZ_CHECK(r.vGot == vWant);
  FUZZ_CHECK(sReplies == sWantReplies);
  return 0;
}
