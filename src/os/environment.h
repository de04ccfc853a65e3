// Process service: environment variables as UTF-8 text.
#pragma once

/// The value of the environment variable name, or nullptr when it is not set. On
/// Windows the UTF-16 environment is read (names in any case, as Windows has them),
/// so a value such as a CA file's path arrives whole whatever the code page.
/// The text stays valid until the process ends; safe from any thread.
const char* environmentVariable(const char* name);
