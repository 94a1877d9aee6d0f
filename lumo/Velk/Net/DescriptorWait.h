// The one wait of the socket classes: a descriptor, a set of poll events and a time-out timer.
#pragma once

#include "Velk/Types.h"

namespace Velk {
namespace Time {
class TTLTimer;
}
namespace Net {

// Waits until fd is ready for events (or shows an error or hang-up) within the timer's remaining
// time: poll's result (1 ready, 0 time out, -1 failure with errno); revents (when given) receives
// what poll saw. A signal does not end the wait early. A descriptor below 0 fails with EBADF.
//
// The kernel lets a poll end late by up to a thousandth of its time-out (a millisecond a second),
// so a long wait sleeps to just short of its end first and then for what is left: a time-out ends
// on time, not a millisecond or more after it.
int waitForDescriptor(int fd, short events, const Velk::Time::TTLTimer& timer, short* revents);

}  // namespace Net
}  // namespace Velk
