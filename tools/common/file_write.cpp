/*
 * Replaces a file in one step. The entry point refuses an empty path and hands over to the
 * platform's Write, which checks what is at the path, fills a temporary in the same folder,
 * flushes and closes it, and only then moves it into place. The first error is kept and skips the
 * steps after it, except the close and the removal of the temporary. On POSIX systems the folder
 * is synced last, and devices and pipes bypass the temporary.
 */
#include "tools/common/file_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quor::tools {
namespace {

namespace fs = std::filesystem;

// Beside the file, hidden, and unlike any name another writer picks.
std::string TemporaryName(const fs::path& target) {
    // One generator per thread, seeded at its first use, so threads need no lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[32];
    // The mask keeps 48 bits, which is twelve hex digits: 42 gives ".tmp-00000000002a", 17
    // characters.
    std::snprintf(suffix, sizeof suffix, ".tmp-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    // The same folder means the same file system, which a rename needs.
    return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

#ifdef _WIN32

int WriteAll(HANDLE file, std::string_view contents) {
    while (!contents.empty()) {
        // WriteFile takes a 32-bit length, so large contents go in pieces of at most 1 MiB: 2.5
        // MiB takes three calls when each writes in full.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, contents.data(), chunk, &written, nullptr))
            return static_cast<int>(GetLastError());
        contents.remove_prefix(written);
    }
    return 0;
}

int Write(const std::string& path, std::string_view contents, FileWriteOptions options) {
    const fs::path target(path);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Tested before the directory check, so with keepExisting a directory also counts as an
        // existing file.
        if (options.keepExisting) return ERROR_FILE_EXISTS;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
    }
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    // CREATE_NEW fails on a name already taken; only that error earns another name, up to 16
    // tries.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = TemporaryName(target);
        file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return static_cast<int>(GetLastError());
    }
    if (file == INVALID_HANDLE_VALUE) return ERROR_FILE_EXISTS;
    int error = WriteAll(file, contents);
    if (error == 0 && !FlushFileBuffers(file)) error = static_cast<int>(GetLastError());
    if (!CloseHandle(file) && error == 0) error = static_cast<int>(GetLastError());
    // Without the replace flag the move itself fails on an existing target, which covers a file
    // created after the check above.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (options.keepExisting ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (error == 0 && !MoveFileExA(temporary.c_str(), path.c_str(), flags)) {
        error = static_cast<int>(GetLastError());
        if (error == ERROR_ALREADY_EXISTS) error = ERROR_FILE_EXISTS;  // a file made since the check
    }
    if (error != 0) DeleteFileA(temporary.c_str());
    return error;
}

#else

int WriteAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t written = ::write(fd, contents.data(), contents.size());
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Opens without O_CREAT, so a device that has vanished since the check gives an error rather than
// a new regular file in its place.
int WriteInPlace(const std::string& path, std::string_view contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = WriteAll(fd, contents);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// Puts the temporary in place; without replacing a file there when asked.
int Install(const std::string& temporary, const std::string& target, bool keepExisting) {
    if (!keepExisting) return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL means the file system lacks the flag and ENOSYS that the kernel lacks the call;
    // anything else, EEXIST included, is the final answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that rename: a link, which never replaces either.
    if (::link(temporary.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temporary.c_str());
    return 0;
}

// The rename lasts only once the folder that holds it is on the disk too.
int SyncFolder(const fs::path& folder) {
    // A bare file name has an empty parent path, which stands for the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // EINVAL comes from file systems that cannot sync a folder, and counts as done.
    int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error;
}

int Write(const std::string& path, std::string_view contents, FileWriteOptions options) {
    fs::path target(path);
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists) {
        if (options.keepExisting) return EEXIST;
        if (S_ISDIR(existing.st_mode)) return EISDIR;
        if (!S_ISREG(existing.st_mode)) return WriteInPlace(path, contents);
        // A file its owner made read-only stays as it is, as it did when written in place.
        if (::access(path.c_str(), W_OK) != 0) return errno;
        std::error_code code;
        // Renaming over a symbolic link would replace the link itself. With the path resolved, the
        // temporary and the rename both go to the folder of the real file.
        fs::path resolved = fs::canonical(target, code);
        if (code) return code.value();
        target = resolved;
    }
    const std::string destination = target.string();
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = TemporaryName(target);
        // The umask narrows 0666 for an ordinary new file; 0600 applies from creation, so a secret
        // is at no moment open to others.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int error = WriteAll(fd, contents);
    // An in-place write kept the file's permissions; so does this one.
    if (error == 0 && exists && !options.ownerOnly && ::fchmod(fd, existing.st_mode & 0777) != 0)
        error = errno;
    // The contents must reach the disk before the rename, or a crash could leave the new name on
    // an incomplete file.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) error = Install(temporary, destination, options.keepExisting);
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    return SyncFolder(target.parent_path());
}

#endif

}  // namespace

#ifdef _WIN32
const int kFileExistsError = ERROR_FILE_EXISTS;
#else
// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to this source.
const int kFileExistsError = EEXIST;
#endif

int WriteFileWhole(const std::string& path, std::string_view contents, FileWriteOptions options) {
    // Stops before a temporary is made in the current folder. ENOENT is 2, the same number as
    // ERROR_FILE_NOT_FOUND on Windows.
    if (path.empty()) return ENOENT;
    return Write(path, contents, options);
}

}  // namespace quor::tools
