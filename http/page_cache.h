// PageCache: the page files, kept in memory and read again only when a file has changed. The
// file system is asked (stat: inode, size, modification time to the nanosecond) once for each
// file in each batch of socket events, and at every read outside one, so a page edited while the
// server runs is served fresh, and a page removed is missing at once: every request of a batch
// had begun to arrive before the batch began, so each is served the file as it was at a moment
// after that. A file that cannot be read is answered as a missing one.
#pragma once

#include "net/output_queue.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

class PageCache {
public:
    // The file's content, or nullptr when there is no regular file at the path or it cannot be read.
    // `batch`: the batch of socket events being handled (ControlArray::Batch), in which a file
    // is asked after once; 0: asked now.
    [[nodiscard]] SharedText Read(const std::string& path, uint64_t batch = 0);

private:
    struct Entry {
        ino_t inode = 0;
        dev_t device = 0;
        off_t size = -1;
        timespec modified{};
        SharedText content;
        uint64_t checkedIn = 0;  // the batch in which the file was last asked after

    };
    std::unordered_map<std::string, Entry> entries_;
};
