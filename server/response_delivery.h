// Putting a reply on a connection: a page file behind the standard header (or the file-missing
// text when there is no such file), and the 301 redirect. Each queues one text and returns; the
// caller then waits for the send.
#pragma once

#include "server/socket_control/socket_control.h"

#include <string>

inline constexpr std::string_view kFileMissingText = "<html><h1>Resource Not Found";

// `content`: the page file as read, nullptr when it is missing or cannot be read; `path` names it
// in the trace.
void ServeFile(SocketControl& sock, const std::string& path, const SharedText& content, const std::string& stdHeader);
void SendRedirect(SocketControl& sock, const std::string& location);
