// The page's files, built into quorctl from tools/serve/web/ (no file is read at
// run time, so the page works wherever quorctl does).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quor::tools {

struct WebAsset {
    const char* path;  // "/index.html", "/app.js", ...
    const char* type;  // its Content-Type
    const char* data;
    std::size_t size;
};

// Made by the build from tools/serve/web/.
const std::vector<WebAsset>& WebAssets();

inline const WebAsset* FindWebAsset(const std::string& path) {
    for (const WebAsset& asset : WebAssets()) {
        if (path == asset.path) return &asset;
    }
    return nullptr;
}

}  // namespace quor::tools
