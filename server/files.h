// The file system as the server uses it: a test for a regular file, and reading a file whole.
// Texts are bytes, one character per byte, never translated. Nothing here ever creates a file.
#pragma once

#include <optional>
#include <string>

// True when a regular file exists at the path; directories never count.
bool FileExists(const std::string& path);

// The whole content of the file, or empty text when it is missing or cannot be read.
std::string ReadWholeFile(const std::string& path);

// The whole content of a regular file, or nullopt when there is no regular file at the path or
// it cannot be read. One open, one status query and one read for a page, which matters at
// thousands of requests a second.
std::optional<std::string> ReadRegularFile(const std::string& path);
