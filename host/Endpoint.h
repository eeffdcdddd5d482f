// The asio endpoint of a listening address from the command line.
// Pure: a conversion of the address it is given.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <cstring>

// sa is AF_INET or AF_INET6 (HostOptions_ParseAddress).
inline asio::ip::tcp::endpoint Host_Endpoint(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(sa);
    asio::ip::address_v6::bytes_type ab;
    memcpy(ab.data(), sin6.sin6_addr.s6_addr, ab.size());
    return asio::ip::tcp::endpoint(asio::ip::address_v6(ab, sin6.sin6_scope_id), ntohs(sin6.sin6_port));
  }
  const auto& sin = reinterpret_cast<const sockaddr_in&>(sa);
  return asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port));
}

// An IPv6 socket takes IPv6 only: [::] and 0.0.0.0 are two listeners that
// can be given side by side, and every client comes in its own family
// (never as an IPv4-mapped address).
inline void Host_SetV6Only(asio::ip::tcp::acceptor& acceptor, const sockaddr_storage& sa, asio::error_code& ec) {
  if (!ec && sa.ss_family == AF_INET6) acceptor.set_option(asio::ip::v6_only(true), ec);
}
