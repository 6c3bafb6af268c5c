// The connect the "IP" plug-ins share: a non-blocking TCP socket to a
// service's "IPAddress" (or "HostName") and "IPPort", waited for in bounded
// time.
#pragma once
#include <cstdint>

#include "zkvalue.h"

namespace zksocket {

using zk::ns::Value;

// 0 with a connected non-blocking socket in *fd; -12 for parameters that
// name no address or port, a refused or unreachable peer; -14 when the wait
// passed first.
int16_t connect(const Value& params, int timeoutMillis, int* fd);

}  // namespace zksocket
