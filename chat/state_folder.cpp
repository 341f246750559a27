/*
 * Makes the state folder and holds it through a flock on one open descriptor, which a
 * StateFolderLock owns. Take writes the process id only once it has the lock, so a refused process
 * leaves the holder's note for HolderOf to read. Moving a lock hands the descriptor on and leaves
 * -1 behind.
 */
#include "chat/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

Result<void> MakeStateFolder(const std::string& dir) {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (fs::is_directory(status)) return {};
    if (fs::exists(status)) return Failure{"cannot use " + dir + " for the room's state: it is not a folder"};
    // False without an error means the folder appeared since the check above, which is no failure.
    if (!fs::create_directories(dir, ec) && ec) return Failure{"cannot create the folder " + dir + ": " + ec.message()};
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return {};
}

namespace {

// The process id the holder wrote, as text; empty when there is none to read.
std::string HolderOf(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    std::string_view id(text, size_t(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.remove_suffix(1);
    // One character that is no digit drops the whole note: "4711\n" gives "4711", "47a" gives
    // nothing.
    for (const char c : id)
        if (c < '0' || c > '9') return {};
    return std::string(id);
}

}  // namespace

Result<StateFolderLock> StateFolderLock::Take(const std::string& dir) {
    if (Result<void> folder = MakeStateFolder(dir); !folder) return Failure{folder.Error()};
    const std::string path = (fs::path(dir) / kFileName).string();
    // Never through a link: the lock is a file of the folder's own.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Failure{"cannot lock " + path + ": " + std::strerror(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept now, since the read and the close below may overwrite errno.
        const int why = errno;
        const std::string holder = HolderOf(fd);
        ::close(fd);
        if (why != EWOULDBLOCK) return Failure{"cannot lock " + path + ": " + std::strerror(why)};
        return Failure{"another framechat" + (holder.empty() ? std::string() : " (process " + holder + ")") +
                       " keeps its room in " + dir + " already; one folder holds one room"};
    }
    ::fchmod(fd, 0600);
    const std::string id = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter id would leave the tail of a longer one: "99\n" over "12345\n"
    // reads "99\n45\n", which HolderOf rejects.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != ssize_t(id.size())) {
        // The lock holds without its note; only the refusal's message is the poorer for it.
    }
    return StateFolderLock(fd);
}

StateFolderLock::StateFolderLock(StateFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateFolderLock& StateFolderLock::operator=(StateFolderLock&& other) noexcept {
    // Moving a lock onto itself must not close the descriptor it holds.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing releases the lock, but the file stays: were it removed, a newcomer could lock a fresh
// file of that name while another process still held the old one.
StateFolderLock::~StateFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}
