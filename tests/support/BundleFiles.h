#pragma once

// The files of bundles that tests make: an Info.plist of string entries, and a system extension
// as the extension store reads it.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Writes `file` (its folder made first) as an XML property list whose dictionary holds `strings`
// in order, then `moreXml` as it stands (further keys with their values). True when written.
inline bool WriteInfoPlist(const std::filesystem::path& file,
                           const std::vector<std::pair<std::string, std::string>>& strings,
                           const std::string& moreXml = std::string())
{
    const auto escaped = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
            }
        }
        return out;
    };
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream out(file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (const auto& entry : strings)
        out << "<key>" << escaped(entry.first) << "</key><string>" << escaped(entry.second) << "</string>";
    out << moreXml << "</dict></plist>\n";
    out.close();
    return !out.fail();
}

// Writes `<folder>/<id>.systemextension` anew, as the extension store reads a bundle: its
// Info.plist (the identifier, the executable "ext", the version "1.5" with the build `build`, and
// the camera extension's key when `camera`) and its executable, a shell script that may be run
// only when `executable`.
inline bool WriteSystemExtension(const std::filesystem::path& folder, const std::string& id,
                                 const std::string& build, bool camera = true, bool executable = true)
{
    namespace fs = std::filesystem;
    const fs::path bundle = folder / (id + ".systemextension");
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    fs::create_directories(bundle / "Contents/Linux", ignored);
    const bool plist = WriteInfoPlist(bundle / "Contents/Info.plist",
                                      {{"CFBundleIdentifier", id},
                                       {"CFBundleExecutable", "ext"},
                                       {"CFBundleShortVersionString", "1.5"},
                                       {"CFBundleVersion", build}},
                                      camera ? "<key>CMIOExtension</key><dict/>" : "");
    std::ofstream(bundle / "Contents/Linux/ext") << "#!/bin/sh\n";
    std::error_code error;
    fs::permissions(bundle / "Contents/Linux/ext",
                    executable ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write), error);
    return plist && !error;
}

} // namespace test_support
