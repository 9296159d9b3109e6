// GoogleTest for the guest's static harness, without result streaming: the
// guest has no network, and its resolver would put glibc's getaddrinfo,
// which a static link warns about, into the harness.  GoogleTest offers no
// switch for it, and its header defines the macro; the guard keeps this
// definition when gtest-all.cc includes the header again.
#include "gtest/internal/gtest-port.h"
#undef GTEST_CAN_STREAM_RESULTS_
#define GTEST_CAN_STREAM_RESULTS_ 0
#include "src/gtest-all.cc"
