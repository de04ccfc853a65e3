// Digest of a local file as text.
#pragma once

#include <string>

/// Computes the MD5 digest of the file at path as 32 lowercase hexadecimal digits.
/// On failure returns false and sets *err to a "[!] ERROR: " text.
bool calculateMD5(const std::string& path, std::string* digest, std::string* err);
