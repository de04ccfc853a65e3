/*
 * Sorts curl results and HTTP statuses into passing and lasting failures, and works out the wait
 * before another try.
 */
#include "net/retry.h"

#include <algorithm>

bool isPassingFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

bool isPassingStatus(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

bool noAnswerPasses(CURLcode rc, long connectStatus) {
  // A proxy that refused the tunnel answered: only a passing refusal is tried again.
  if (connectStatus >= 300) return isPassingStatus(connectStatus);
  // CURLE_OK counts too: the transfer ended cleanly, yet without a complete header block.
  return rc == CURLE_OK || isPassingFailure(rc);
}

long backoffSeconds(int attempt) {
  // Capping the shift keeps late attempts from overflowing: attempt 4 gives 8, attempt 7 gives 64,
  // cut to 60.
  return std::min(kLongestWaitSeconds, 1L << std::min(attempt - 1, 6));
}

long retryAfterSeconds(const std::string& value, std::time_t now) {
  if (value.empty()) return -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Ten digits or more could overflow a 32-bit long and make stol throw.
    return value.size() > 9 ? kLongestWaitSeconds + 1 : std::stol(value);
  }
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return -1;
  return when > now ? static_cast<long>(std::min<time_t>(when - now, kLongestWaitSeconds + 1)) : 0;
}
