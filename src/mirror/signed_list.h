// The publisher's signature over the checksum list, checked on the fetched bytes
// before the list or its signature file is put in place.
#pragma once

#include <string>

#include "mirror/download.h"
#include "sign/minisign.h"

/// The name of the list's signature file, beside the list.
extern const char kListSignatureName[];

/// Checks the whole list fetched into list (not yet in place) against the signature
/// file fetched from signatureUrl into signature, by key. True with *line the
/// [Info] line that shows the trusted comment; false with *line the one line that
/// says why the list is refused: the signature file missing, malformed or too
/// large, another key's, or a signature that does not verify.
bool checkSignedList(const PublicKey& key, const Download& list, const Download& signature,
                     const std::string& signatureUrl, std::string* line);
