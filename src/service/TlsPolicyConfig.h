// The TLS policy of the configuration record (SSLMinVersion, SSLCiphers,
// SSLGroups, SSLSessionTickets) as the TLS layer takes it. A value that
// cannot be used is left out, and what applies instead is what the finding
// says.
#pragma once
#include "service/ProxyConfig.h"
#include "platform/TlsPolicy.h"

struct ConfigCheck;

// With pcc, each value that cannot be used is a finding there.
tls::Policy ProxyConfig_TlsPolicy(const ProxyConfig* me, ConfigCheck* pcc = nullptr);
