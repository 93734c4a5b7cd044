// Files written whole. The contents go to a temporary file beside the file,
// which is synced and then renamed over it (and the folder synced), so that
// a reader finds the old file or the new one and never a part of either,
// and a full disk or a crash leaves the old file as it was.
#pragma once

#include <string>
#include <string_view>

namespace quor::tools {

struct FileWriteOptions {
    bool ownerOnly = false;     // readable and writable by its owner only (a secret)
    bool keepExisting = false;  // fail with kFileExistsError rather than replace a file
};

// What WriteFileWhole gives when keepExisting finds a file there: EEXIST, or
// ERROR_FILE_EXISTS on Windows, whichever call saw it.
extern const int kFileExistsError;

// Writes contents as the file at path: 0, or the system's error number
// (errno; GetLastError on Windows), with the file as it was and no
// temporary left beside it. A replaced file keeps its permissions; a
// symbolic link is followed to the file it names; a device or a pipe,
// which cannot be replaced, is written to as it is.
int WriteFileWhole(const std::string& path, std::string_view contents, FileWriteOptions options = {});

}  // namespace quor::tools
