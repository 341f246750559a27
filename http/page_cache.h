// PageCache: the page files, kept in memory and read again only when a file has changed. Every
// request still asks the file system once (stat: inode, size, modification time to the
// nanosecond), so a page edited while the server runs is served fresh, and a page removed is
// missing at once. A file that cannot be read is answered as a missing one.
#pragma once

#include "net/output_queue.h"

#include <sys/stat.h>

#include <string>
#include <unordered_map>

class PageCache {
public:
    // The file's content, or nullptr when there is no regular file at the path or it cannot be read.
    [[nodiscard]] SharedText Read(const std::string& path);

private:
    struct Entry {
        ino_t inode = 0;
        dev_t device = 0;
        off_t size = -1;
        timespec modified{};
        SharedText content;
    };
    std::unordered_map<std::string, Entry> entries_;
};
