// Small readers of the files quorctl writes, independent of its writers:
// lines, SPE sections, CSV counts, and XML (well formed? what text and
// attributes do its elements hold?).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define QUOR_TEST_PROCESS_ID _getpid()
#else
#include <unistd.h>
#define QUOR_TEST_PROCESS_ID getpid()
#endif

namespace quor::testing {

// The files TempPath named, removed when the test process ends.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const std::string& path : paths) std::remove(path.c_str());
    }
};

// A file of the running test case in the temporary folder. The process id
// keeps apart the same test run at once from other build folders.
inline std::string TempPath(const std::string& name) {
    static TempFiles files;
    std::string path = ::testing::TempDir() + "quorctl-" + std::to_string(QUOR_TEST_PROCESS_ID) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
    files.paths.push_back(path);
    return path;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// SPE: "$KEY:" lines, each followed by its section's lines.
inline std::map<std::string, std::vector<std::string>> ReadSpeSections(const std::string& text) {
    std::map<std::string, std::vector<std::string>> sections;
    std::string current;
    for (const std::string& line : Lines(text)) {
        if (!line.empty() && line[0] == '$') {
            EXPECT_EQ(line.back(), ':') << line;
            current = line.substr(1, line.size() - 2);
            sections[current];
        } else {
            EXPECT_FALSE(current.empty()) << "text before the first section: " << line;
            sections[current].push_back(line);
        }
    }
    return sections;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "channel,counts,range F-L,live S s,real S s" then one line per channel:
// the counts, checking that the channels run on from first and the range
// names them.
inline std::vector<std::uint32_t> ReadCsvCounts(const std::string& text, int first) {
    std::vector<std::string> lines = Lines(text);
    std::vector<std::uint32_t> counts;
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return counts;
    std::string range = "channel,counts,range " + std::to_string(first) + "-" +
                        std::to_string(first + static_cast<int>(lines.size()) - 2);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(range + ",live [0-9]+\\.[0-9]{3} s,real [0-9]+\\.[0-9]{3} s")))
        << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t comma = lines[i].find(',');
        EXPECT_EQ(std::stoi(lines[i].substr(0, comma)), first + static_cast<int>(i) - 1);
        counts.push_back(static_cast<std::uint32_t>(std::stoull(lines[i].substr(comma + 1))));
    }
    return counts;
}

// A minimal XML reader: checks that the document is well formed (one root,
// every element closed in order, attributes quoted, entities known) and
// collects the text of each element by name.
struct XmlDocument {
    bool wellFormed = true;
    std::string error;
    std::string root;
    std::map<std::string, std::vector<std::string>> texts;
    std::map<std::string, std::map<std::string, std::string>> attributes;  // last element of each name
};

inline bool CheckEntities(const std::string& text) {
    for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
        std::size_t end = text.find(';', at);
        if (end == std::string::npos) return false;
        std::string entity = text.substr(at, end - at + 1);
        if (entity != "&lt;" && entity != "&gt;" && entity != "&amp;" && entity != "&quot;" &&
            entity != "&apos;") {
            return false;
        }
    }
    return text.find('<') == std::string::npos;
}

inline bool ReadAttributes(const std::string& body, std::map<std::string, std::string>* attributes) {
    std::size_t at = 0;
    while (at < body.size()) {
        while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
        if (at >= body.size()) break;
        std::size_t equals = body.find('=', at);
        if (equals == std::string::npos || equals + 1 >= body.size() || body[equals + 1] != '"') return false;
        std::size_t close = body.find('"', equals + 2);
        if (close == std::string::npos) return false;
        std::string name = body.substr(at, equals - at);
        std::string value = body.substr(equals + 2, close - equals - 2);
        if (name.empty() || name.find_first_of(" \t\n") != std::string::npos || !CheckEntities(value))
            return false;
        (*attributes)[name] = value;
        at = close + 1;
    }
    return true;
}

inline XmlDocument ReadXml(const std::string& text) {
    XmlDocument doc;
    std::vector<std::pair<std::string, std::string>> open;  // name, text so far
    auto fail = [&doc](const std::string& why) {
        doc.wellFormed = false;
        doc.error = why;
        return doc;
    };
    std::size_t at = text.rfind("<?xml", 0) == 0 ? text.find("?>") + 2 : 0;
    while (at < text.size()) {
        std::size_t tag = text.find('<', at);
        std::string between = text.substr(at, tag == std::string::npos ? std::string::npos : tag - at);
        if (!CheckEntities(between)) return fail("bad character data: " + between.substr(0, 40));
        if (open.empty() && between.find_first_not_of(" \t\r\n") != std::string::npos)
            return fail("text outside root");
        if (!open.empty()) open.back().second += between;
        if (tag == std::string::npos) break;
        std::size_t end = text.find('>', tag);
        if (end == std::string::npos) return fail("unclosed tag");
        std::string body = text.substr(tag + 1, end - tag - 1);
        at = end + 1;
        if (!body.empty() && body[0] == '/') {
            if (open.empty() || open.back().first != body.substr(1))
                return fail("mismatched </" + body.substr(1) + ">");
            doc.texts[open.back().first].push_back(open.back().second);
            open.pop_back();
            continue;
        }
        bool empty = !body.empty() && body.back() == '/';
        if (empty) body.pop_back();
        std::string name = body.substr(0, body.find_first_of(" \t\n"));
        if (name.empty()) return fail("element without a name");
        std::map<std::string, std::string> attributes;
        if (!ReadAttributes(body.substr(name.size()), &attributes))
            return fail("bad attributes in <" + name + ">");
        doc.attributes[name] = attributes;
        if (open.empty()) {
            if (!doc.root.empty()) return fail("second root element " + name);
            doc.root = name;
        }
        if (empty) {
            doc.texts[name].push_back("");
        } else {
            open.emplace_back(name, "");
        }
    }
    if (!open.empty()) return fail("unclosed <" + open.back().first + ">");
    if (doc.root.empty()) return fail("no root element");
    return doc;
}

}  // namespace quor::testing
