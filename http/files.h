// The file system as the server uses it: a test for a regular file, and reading a file whole.
// Texts are bytes, one character per byte, never translated. Nothing here ever creates a file.
#pragma once

#include <optional>
#include <string>

// True when a regular file exists at the path; directories never count.
bool FileExists(const std::string& path);

// The whole content of a regular file, or nullopt when there is no regular file at the path or
// it cannot be read (the pages read a missing file as empty text).
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path);
