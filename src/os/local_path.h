// The local-path rule: which manifest names may be written below the target folder.
#pragma once

#include <string_view>

/// True when name is a relative path with no ".." element and no NUL byte, and on
/// Windows no drive or volume prefix, no device name and no element that Windows
/// would change (a trailing dot or space). One file per platform holds the rule.
bool isLocalPath(std::string_view name);

/// The folder a local path's file is in, as the path spells it ("" for the current
/// one): "a/b/c" gives "a/b", and on Windows "a\\b" gives "a".
std::string_view parentFolder(std::string_view path);
