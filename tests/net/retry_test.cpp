#include "net/retry.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(RetryTest, PassingStatusesAreTheOnesThatSayNotNow) {
  struct Case {
    long status;
    bool passing;
  };
  const Case cases[] = {
      {408, true},  {429, true},  {500, true},  {502, true},  {503, true},  {504, true},
      {200, false}, {206, false}, {301, false}, {400, false}, {403, false}, {404, false},
      {407, false}, {410, false}, {501, false}, {505, false}, {599, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPassingStatus(c.status), c.passing) << c.status;
}

TEST(RetryTest, PassingFailuresAreThoseOfAConnectionThatBroke) {
  struct Case {
    CURLcode rc;
    bool passing;
  };
  const Case cases[] = {
      {CURLE_RECV_ERROR, true},
      {CURLE_SEND_ERROR, true},
      {CURLE_GOT_NOTHING, true},
      {CURLE_PARTIAL_FILE, true},
      {CURLE_OPERATION_TIMEDOUT, true},
      {CURLE_HTTP2, true},
      {CURLE_HTTP2_STREAM, true},
      // Trying again would meet the same refusal, name or certificate.
      {CURLE_OK, false},
      {CURLE_COULDNT_CONNECT, false},
      {CURLE_COULDNT_RESOLVE_HOST, false},
      {CURLE_COULDNT_RESOLVE_PROXY, false},
      {CURLE_SSL_CONNECT_ERROR, false},
      {CURLE_PEER_FAILED_VERIFICATION, false},
      {CURLE_UNSUPPORTED_PROTOCOL, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPassingFailure(c.rc), c.passing) << c.rc;
}

TEST(RetryTest, ATryWithNoAnswerPassesByItsFailureOrByTheProxysRefusal) {
  struct Case {
    CURLcode rc;
    long connectStatus;
    bool passing;
  };
  const Case cases[] = {
      // A clean close inside the header block: the connection, not the request.
      {CURLE_OK, 0, true},
      {CURLE_RECV_ERROR, 0, true},
      {CURLE_COULDNT_CONNECT, 0, false},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false},
      // A tunnel that was set up says nothing of the failure after it.
      {CURLE_RECV_ERROR, 200, true},
      {CURLE_COULDNT_CONNECT, 200, false},
      // A proxy's refusal of the tunnel decides, whatever libcurl made of it.
      {CURLE_COULDNT_CONNECT, 503, true},
      {CURLE_RECV_ERROR, 502, true},
      {CURLE_RECV_ERROR, 403, false},
      {CURLE_OK, 407, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noAnswerPasses(c.rc, c.connectStatus), c.passing)
        << "rc " << c.rc << ", CONNECT answered " << c.connectStatus;
  }
}

TEST(RetryTest, BackoffDoublesUpToTheLongestWait) {
  const long expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int attempt = 1; attempt <= 9; ++attempt) {
    EXPECT_EQ(backoffSeconds(attempt), expected[attempt - 1]) << "after try " << attempt;
  }
  EXPECT_EQ(backoffSeconds(40), kLongestWaitSeconds);
}

TEST(RetryTest, RetryAfterIsSecondsOrADate) {
  const std::time_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    std::string value;
    long seconds;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"60", 60},
      {"61", 61},
      {"999999999", 999999999},
      // Any longer number is only known to be too long; it must not overflow.
      {"1234567890", kLongestWaitSeconds + 1},
      {"99999999999999999999999", kLongestWaitSeconds + 1},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", 60},
      {"Wed Oct 21 07:28:05 2015", 5},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
      {"Thu, 22 Oct 2015 07:28:00 GMT", kLongestWaitSeconds + 1},
      {"", -1},
      {"soon", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryAfterSeconds(c.value, now), c.seconds) << "Retry-After: " << c.value;
  }
}

}  // namespace
