/*
 * Turns service parameters into a connected socket: host and port are checked, then resolved, and
 * the addresses found are tried in order until one connects. If none does, the last attempt's
 * status is returned. The caller's descriptor is written only on success and is then the caller's
 * to close.
 */
#include "ZKSocketConnect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "ADMServiceInfo.h"

namespace zksocket {
namespace {

// The port is text in service parameters; a number is taken too.
std::optional<uint16_t> portOf(const Value& v) {
  uint64_t port = 0;
  if (v.isNumber()) {
    port = v.toUInt();
  } else if (v.isString() && !v.str().empty() && v.str().size() <= 5 &&
             std::all_of(v.str().begin(), v.str().end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most five digits get here, so stoul cannot throw; "99999" parses and the range check
    // below refuses it.
    port = std::stoul(v.str());
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

int16_t connectTo(const addrinfo* a, int timeoutMillis, int* out) {
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return -12;
  int16_t status = 0;
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    status = -12;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Writable only means the attempt has ended; SO_ERROR then tells a connection from a
      // refusal.
      int ready = ::poll(&p, 1, timeoutMillis);
      int err = 0;
      socklen_t len = sizeof err;
      if (ready == 0)
        status = -14;
      else if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        status = 0;
    }
  }
  if (status != 0) {
    ::close(fd);
    return status;
  }
  *out = fd;
  return 0;
}

}  // namespace

int16_t connect(const Value& params, int timeoutMillis, int* fd) {
  Value host = params.get(kIPAddressParam);
  bool numeric = host.isString();
  if (!numeric) host = params.get(kHostNameParam);
  std::optional<uint16_t> port = portOf(params.get(kIPPortParam));
  if (!host.isString() || !port) return -12;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address given as such must be numeric, which avoids a name lookup.
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  if (getaddrinfo(host.str().c_str(), std::to_string(*port).c_str(), &hints, &found) != 0 || !found) return -12;
  int16_t status = -12;
  // The timeout applies to each address separately: at 1000 ms, two silent addresses take about
  // 2000 ms.
  for (addrinfo* a = found; a && status != 0; a = a->ai_next) status = connectTo(a, timeoutMillis, fd);
  freeaddrinfo(found);
  return status;
}

}  // namespace zksocket
