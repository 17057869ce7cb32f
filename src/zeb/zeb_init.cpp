// The vision core's two load-time initialisers, in this order.
#include "zeb_log.h"
#include "zeb_mat.h"

namespace {
const int kZebInit = (zebLogSinksInit(), zebDefaultAllocatorInit(), 0);
}
