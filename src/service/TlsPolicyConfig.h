// The TLS policy of the configuration record (SSLMinVersion, SSLCiphers,
// SSLGroups, SSLSessionTickets) as the TLS layer takes it. A value that
// cannot be used is left out, and what applies instead is what the finding
// says.
// Runs on the thread that reads the configuration; no state of its own.
#pragma once
#include "service/ProxyConfig.h"
#include "platform/TlsPolicy.h"

struct ConfigCheck;

// With pcc, each value that cannot be used is a finding there.
tls::Policy ProxyConfig_TlsPolicy(const ProxyConfig* me, ConfigCheck* pcc = nullptr);
