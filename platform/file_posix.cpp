/*
 * Opens a descriptor, then wraps it in a stdio stream that owns it from there on.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace quor {

// Closed on exec.
std::FILE* OpenFileForWriting(const char* path) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        // close may overwrite errno, and the caller needs the error from fdopen.
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

}  // namespace quor
