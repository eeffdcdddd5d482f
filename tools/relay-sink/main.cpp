// relay-sink: an SMTP relay that takes mail as fast as it comes and drops it.
// It answers XPEHLO (checking its digest when it has the password) and plain
// EHLO alike, prints one line per message and a summary when stopped.
// Signals are blocked in every thread and taken by sigwait on the main
// thread, which then stops the event loops.
#include <csignal>
#include <cstdio>
#include <string>

#include "SinkConfig.h"
#include "SinkServer.h"
#include "SinkStats.h"

int main(int argc, char** argv) {
  SinkConfig config;
  SinkInfoRequest info = SinkInfoRequest::kNone;
  std::string strError;
  if (!SinkConfig_Parse(argc, argv, config, info, strError)) {
    fprintf(stderr, "relay-sink: %s\n%s", strError.c_str(), g_pszSinkUsage);
    return 2;
  }
  if (info == SinkInfoRequest::kHelp) {
    fputs(g_pszSinkUsage, stdout);
    return 0;
  }
  if (info == SinkInfoRequest::kVersion) {
    printf("relay-sink %s\n", RELAY_SINK_VERSION);
    return 0;
  }

  // Signals are taken by sigwait below, never by a handler; every thread
  // started from here on inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed stdout must not end the sink

  SinkStats stats;
  stats.bQuiet = config.bQuiet;
  auto pServer = SinkServer_Listen(config, stats, strError);
  if (!pServer) {
    fprintf(stderr, "relay-sink: %s\n", strError.c_str());
    return 1;
  }
  if (!config.password) fprintf(stderr, "relay-sink: warning: no --password, XPEHLO digests are not checked\n");
  if (!SinkServer_Start(*pServer, strError)) {
    fprintf(stderr, "relay-sink: %s\n", strError.c_str());
    return 1;
  }
  fprintf(stderr, "relay-sink: listening on %s with %d threads\n", SinkServer_Address(*pServer).c_str(),
          config.nThreads);

  int nSignal = 0;
  while (sigwait(&set, &nSignal) != 0) {
  }
  SinkServer_Stop(*pServer);
  SinkStats_PrintSummary(stats);
  return 0;
}
