// KANDRELO_MANIFEST_KEY: the publisher's minisign public key, inline or in a file.
#pragma once

#include <optional>
#include <string>

#include "sign/minisign.h"

/// Reads the value of the environment variable name: a minisign public key given
/// as its base64 line ("RW..."), or the path of its .pub file. A missing or empty
/// value leaves *key as it is; otherwise false, with *err a one-line diagnostic.
bool readKeySetting(const char* name, const char* value, std::optional<PublicKey>* key,
                    std::string* err);
