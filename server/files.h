// The file system as the server uses it: a test for a regular file, and reading a file whole.
// Texts are bytes, one character per byte, never translated.
#pragma once

#include <string>

// True when a regular file exists at the path; directories never count.
bool FileExists(const std::string& path);

// The whole content of the file, or empty text when it is missing or cannot be read. Nothing is
// ever created.
std::string ReadWholeFile(const std::string& path);
