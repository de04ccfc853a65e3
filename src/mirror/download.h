// Fetching one remote address into one local file.
#pragma once

#include <string>

class HttpClient;

/// Fetches url into path. The file is replaced only once the whole body of a 200
/// answer has arrived; on failure it is left as it was and *err gets a "[!] ERROR: "
/// text.
bool downloadFile(HttpClient& client, const std::string& url, const std::string& path,
                  std::string* err);
