#include "mirror/download.h"

#include "mirror/fs.h"
#include "mirror/http.h"

namespace {

bool fail(std::string* err, const char* what, const std::string& why) {
  *err = std::string("[!] ERROR: ") + what + why;
  return false;
}

}  // namespace

bool downloadFile(HttpClient& client, const std::string& url, const std::string& path,
                  std::string* err) {
  // The body goes into a temporary file that replaces path only when complete, so
  // a listed name never holds a half-written file and a kept copy survives a failure.
  ReplacementFile file;
  std::string createError, writeError;
  BodySink sink = [&](const char* data, size_t size) {
    if (!file.isOpen() && !file.create(path, &createError)) return false;
    return file.write(data, size, &writeError);
  };

  HttpAnswer answer;
  std::string why;
  if (!client.get(url, sink, &answer, &why)) return fail(err, "Failed to download file: ", why);
  if (!createError.empty()) return fail(err, "Failed to create file: ", createError);
  if (!writeError.empty()) return fail(err, "Failed to write to file: ", writeError);
  if (answer.status != 200) {
    return fail(err, "Failed to download file: HTTP status ", answer.statusText);
  }
  if (!answer.bodyError.empty()) return fail(err, "Failed to write to file: ", answer.bodyError);
  // An empty body calls no sink, yet the answer still makes an empty file.
  if (!file.isOpen() && !file.create(path, &why)) return fail(err, "Failed to create file: ", why);
  if (!file.close(&why)) return fail(err, "Failed to write to file: ", why);
  if (!file.commit(&why)) return fail(err, "Failed to create file: ", why);
  return true;
}
