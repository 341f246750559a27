/*
 * Gets a key from its file, or makes the file with a fresh key, and checks and compares such
 * values. HostKeyFromFile opens the path: an opened file goes to ReadKey, a missing one to
 * MakeKeyFile, and other open errors become a Failure. Nothing is held in memory between calls, so
 * the file is the only state.
 */
#include "chat/host_key.h"

#include "chat/person_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A key file holds the key and a line end; anything much longer is no key file.
constexpr size_t kMostKeyFileBytes = 256;

// Reads errno, so it must be called before another system call can change it.
std::string Why(const std::string& path, const std::string& doing) {
    return "cannot " + doing + " the host key " + path + ": " + std::strerror(errno);
}

Result<std::string> ReadKey(const std::string& path, int fd) {
    char buffer[kMostKeyFileBytes];
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure{Why(path, "read")};
        if (n == 0) break;
        got += size_t(n);
        if (got == sizeof buffer) break;
    }
    std::string_view text(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (!IsHostToken(text))
        return Failure{"the host key file " + path + " holds no host key (" + std::to_string(kHostKeyHexDigits) +
                       " hexadecimal digits); remove it to make a new one"};
    // A key file that others may read is no secret: it is made the owner's alone.
    struct stat status {};
    // Works on the open descriptor, so the file that was read is the one changed. Mode 0644 has
    // 044 in the tested bits and becomes 0600.
    if (::fstat(fd, &status) == 0 && (status.st_mode & 077) != 0) ::fchmod(fd, S_IRUSR | S_IWUSR);
    return std::string(text);
}

Result<std::string> MakeKeyFile(const std::string& path) {
    const std::optional<std::string> key = NewHostToken();
    if (!key) return Failure{"cannot make a host key: the system gives no random bytes"};
    // O_EXCL makes this fail if the file has appeared since HostKeyFromFile looked, so an existing
    // key is not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return Failure{Why(path, "create")};
    const std::string text = *key + "\n";
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    written = ::fsync(fd) == 0 && written;
    // close and unlink may change errno, so the reason is saved for Why.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        errno = writeErrno;
        return Failure{Why(path, "write")};
    }
    return *key;
}

}  // namespace

std::optional<std::string> NewHostToken() {
    // The person keys come from the same source and have the same form.
    static_assert(kHostKeyHexDigits == kKeyHexDigits);
    return NewPersonKey();
}

bool IsHostToken(std::string_view text) {
    return text.size() == kHostKeyHexDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Result<std::string> HostKeyFromFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Another error, such as denied permission, must not lead to a new key.
    if (fd < 0 && errno == ENOENT) return MakeKeyFile(path);
    if (fd < 0) return Failure{Why(path, "open")};
    Result<std::string> key = ReadKey(path, fd);
    ::close(fd);
    return key;
}

bool SameHash(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // Differing bits are gathered without an early return: "a1" against "a3" leaves 2.
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}
