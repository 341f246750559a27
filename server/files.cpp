/*
 * Reads files whole through a descriptor; ReadRegularFile tells failure (nullopt) from an empty
 * file, while ReadWholeFile turns both into empty text.
 */
#include "server/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadWholeFile(const std::string& path) { return ReadRegularFile(path).value_or(""); }

std::optional<std::string> ReadRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Asked of the open descriptor, so type and size belong to the file being read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // The size is a hint: a file that is still growing is read to its end all the same.
    std::string content(size_t(st.st_size > 0 ? st.st_size : 4096), '\0');
    size_t filled = 0;
    for (;;) {
        // A read into a full buffer would return 0 and pass for the end of the file.
        if (filled == content.size()) {
            if (st.st_size > 0 && filled == size_t(st.st_size)) {
                // Exactly the expected size: one more read only if the file grew meanwhile.
                char probe;
                const ssize_t more = ::read(fd, &probe, 1);
                if (more == 0) break;
                if (more < 0) {
                    ::close(fd);
                    return std::nullopt;
                }
                content.push_back(probe);
                ++filled;
            }
            // A 100-byte file that grew holds 101 bytes here and gets 202; one reporting size 0
            // goes from 4096 to 8192.
            content.resize(content.size() * 2);
        }
        const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n > 0) {
            filled += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        break;
    }
    ::close(fd);
    // Cuts the unfilled zero bytes, left when the file shrank or reported size 0.
    content.resize(filled);
    return content;
}
