// Files that the library writes itself (the wire trace), opened as the
// system allows.
#pragma once

#include <cstdio>

namespace quor {

// Opens path for binary writing, created or truncated, so that programs the
// application starts do not inherit it. Null, with errno set, when the
// system refuses.
std::FILE* OpenFileForWriting(const char* path);

}  // namespace quor
