#include "http/files.h"

#include "net/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The first read of a file whose size the system does not tell; it doubles while more comes.
constexpr size_t kUnknownSizeFirstRead = 4096;

}  // namespace

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // A page is read as large as it was when opened; a size of 0 may be a file whose size the
    // system does not know, which is read to its end.
    const bool sizeKnown = st.st_size > 0;
    std::string content(sizeKnown ? size_t(st.st_size) : kUnknownSizeFirstRead, '\0');
    size_t filled = 0;
    while (!sizeKnown || filled < content.size()) {
        if (filled == content.size()) content.resize(content.size() * 2);
        const ssize_t n = ::read(fd.Get(), content.data() + filled, content.size() - filled);
        if (n > 0) {
            filled += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        break;  // the end came early: the file shrank
    }
    content.resize(filled);
    return content;
}
