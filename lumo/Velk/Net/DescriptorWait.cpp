#include "Velk/Net/DescriptorWait.h"

#include <errno.h>
#include <poll.h>

#include <climits>

#include "Velk/Time/TTLTimer.h"

namespace Velk {
namespace Net {

namespace {
// Below this a poll's lateness is the thread's timer slack (50 microseconds by default).
constexpr CUINT4 SHORT_WAIT_MS = 20;
}  // namespace

int waitForDescriptor(int fd, short events, const Velk::Time::TTLTimer& timer, short* revents) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    const CUINT4 left = timer.remaining();
    int ms = left > (CUINT4)INT_MAX ? INT_MAX : (int)left;
    const bool early = left > SHORT_WAIT_MS;
    if (early) ms -= ms / 500 + 1;  // twice the kernel's allowance, and the clock's millisecond
    pollfd p = {fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) {
      if (timer.isExpired()) return 0;
      continue;
    }
    if (rc == 0 && early && !timer.isExpired()) continue;
    if (revents != nullptr) *revents = p.revents;
    return rc;
  }
}

}  // namespace Net
}  // namespace Velk
