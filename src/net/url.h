// URLs as the client sends them: the schemes it speaks and the bytes on the wire.
#pragma once

#include <string>
#include <string_view>

/// True when url starts with "https://", in any case.
bool isHttps(std::string_view url);

/// True when url is an http or https URL; otherwise false with *err naming the
/// scheme it has (libcurl would guess one for "host:port/path").
bool checkScheme(const std::string& url, std::string* err);

/// url with the bytes that may not stand in a request line as they are
/// percent-encoded; everything else, "%" included, as written.
std::string encodeForWire(const std::string& url);
