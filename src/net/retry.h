// When a GET that failed is tried again, and after how long: rules over the plain
// values a try ends with.
#pragma once

#include <curl/curl.h>

#include <ctime>
#include <string>

/// A try waits at most this long, and an answer that asks for more is not tried again.
constexpr long kLongestWaitSeconds = 60;

/// True for a failure of the connection rather than of the request, after which the
/// next try may well work; a refused connection, an unknown host and TLS failures
/// are not among them.
bool isPassingFailure(CURLcode rc);

/// True for an answer that says the server, or one on the way, cannot serve the
/// request just now.
bool isPassingStatus(long status);

/// True when a try that got no answer may be tried again: rc is how it ended, and
/// connectStatus what a proxy answered to the tunnel (0 for none).
bool noAnswerPasses(CURLcode rc, long connectStatus);

/// The wait in seconds after try attempt (from 1) when nothing asked for one:
/// 1, 2, 4, ... and at most kLongestWaitSeconds.
long backoffSeconds(int attempt);

/// The wait a Retry-After value asks for at the time now, in seconds: 0 for a date
/// gone by, more than kLongestWaitSeconds for any longer wait, -1 when the value
/// is neither a number of seconds nor a date.
long retryAfterSeconds(const std::string& value, std::time_t now);
