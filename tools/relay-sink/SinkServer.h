// The sink's event loops: one listening socket, watched by every thread's
// epoll set with EPOLLEXCLUSIVE so that an incoming connection wakes one of
// them; each connection then stays on the thread that accepted it.
#pragma once

#include <memory>
#include <string>

#include "SinkConfig.h"
#include "SinkSession.h"
#include "SinkStats.h"

struct SinkServer;

// Binds and listens on config's address; null with strError set on failure.
std::unique_ptr<SinkServer, void (*)(SinkServer*)> SinkServer_Listen(const SinkConfig& config, SinkStats& stats,
                                                                     std::string& strError);
// The address actually bound (the port chosen when 0 was asked for).
std::string SinkServer_Address(const SinkServer& server);
// Starts the event loop threads.
bool SinkServer_Start(SinkServer& server, std::string& strError);
// Wakes every thread, waits for them and closes every connection.
void SinkServer_Stop(SinkServer& server);
