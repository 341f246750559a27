/*
 * Keeps each page's text beside the stat data it was read under, and reads the file again when
 * they differ. A failed stat or read drops the entry, so the next call starts afresh.
 */
#include "http/page_cache.h"

#include "http/files.h"

SharedText PageCache::Read(const std::string& path, uint64_t batch) {
    if (batch != 0)
        if (const auto it = entries_.find(path); it != entries_.end() && it->second.checkedIn == batch)
            return it->second.content;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        entries_.erase(path);
        return nullptr;
    }
    Entry& entry = entries_[path];
    const bool same = entry.content && entry.inode == st.st_ino && entry.device == st.st_dev &&
                      entry.size == st.st_size && entry.modified.tv_sec == st.st_mtim.tv_sec &&
                      entry.modified.tv_nsec == st.st_mtim.tv_nsec;
    if (same) {
        entry.checkedIn = batch;
        return entry.content;
    }
    // The stat came before this read, so a change in between shows as a difference at the next
    // check.
    std::optional<std::string> content = ReadWholeFile(path);
    if (!content) {
        entries_.erase(path);
        return nullptr;
    }
    entry = Entry{st.st_ino, st.st_dev, st.st_size, st.st_mtim, std::make_shared<const std::string>(std::move(*content)), batch};
    return entry.content;
}
