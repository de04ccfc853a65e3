// The checksum list's step of a run: the list fetched and, where its publisher's
// key is set, checked against the signature on the bytes fetched before either
// is put in place.
#pragma once

#include <string>
#include <vector>

#include "mirror/download.h"
#include "sign/minisign.h"

/// The name of the checksum list, in the folder mirrored and under the base URL.
extern const char kListName[];

/// The name of the list's signature file, beside the list.
extern const char kListSignatureName[];

/// How the list is fetched.
struct ListRequest {
  std::string baseUrl;             // ends with "/"
  const PublicKey* key = nullptr;  // the publisher's key; null for a list used unsigned
  int spareConnections = 0;        // connections opened beside the list's, for what follows
};

/// The list in place, and what it took.
struct PlacedList {
  std::string signedLine;          // the [Info] line of the signature that verified, or ""
  std::string keyId;               // the id of the key that verified it, as shown, or ""
  std::string trustedComment;      // the trusted comment it verified with
  std::vector<std::string> named;  // the names whose entries in the folder changed
};

/// Fetches the list, and its signature file where request.key is set, with
/// downloader, and puts them in place under their names: a signed list only
/// through a signature that verified on the very bytes put in place. True with
/// *placed; false with *line the one line that says why, the folder unchanged.
bool placeList(Downloader& downloader, const ListRequest& request, PlacedList* placed,
               std::string* line);
