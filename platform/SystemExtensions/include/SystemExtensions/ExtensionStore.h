// The system's record of installed extensions (stand-in): shared by the SystemExtensions layer,
// which changes it, and the camera service, which runs what it holds.
//
// Folder: $PYXA_SYSTEM_EXTENSIONS_DIR, else $XDG_DATA_HOME/pyxa/SystemExtensions, else
// ~/.local/share/pyxa/SystemExtensions. It holds extensions.plist (one record per extension)
// and the installed copies, <identifier>/<build>/<name>.systemextension. Folder names come from
// the extension's own manifest and are checked; nothing from outside input names a path.
#pragma once

#include <string>
#include <vector>

namespace pyxa_sysext {

struct ExtensionRecord
{
    std::string identifier;
    std::string shortVersion;
    std::string version;
    std::string bundlePath; // the installed copy
    bool enabled = false;
    bool awaitingApproval = false;
    bool uninstalling = false;
};

// What a bundle's manifest says; empty fields when missing.
struct BundleManifest
{
    std::string identifier, shortVersion, version, executable;
    bool isCameraExtension = false; // it carries the camera extension registration
};
bool ReadManifest(const std::string& bundlePath, BundleManifest& out, std::string* error);
// The bundle's program: Contents/Linux/<executable>.
std::string ExecutableOf(const std::string& bundlePath, const BundleManifest& manifest);

class ExtensionStore
{
public:
    static std::string DefaultFolder();
    explicit ExtensionStore(std::string folder = DefaultFolder());

    const std::string& Folder() const { return m_Folder; }
    // Empty when nothing was ever stored; false only when the record cannot be read.
    bool Load(std::vector<ExtensionRecord>& out, std::string* error) const;
    // Replaces the record (atomically).
    bool Save(const std::vector<ExtensionRecord>& records, std::string* error) const;
    // Copies the bundle into the store; the copy's folder in `installed`.
    bool Install(const std::string& bundlePath, const BundleManifest& manifest, std::string& installed,
                 std::string* error) const;
    // Removes an installed copy, when it lies inside the store.
    void RemoveCopy(const std::string& installed) const;

    // Holds the store's lock (a file lock across processes) while it lives.
    class Lock
    {
    public:
        explicit Lock(const ExtensionStore& store);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        int m_Fd = -1;
    };

private:
    std::string m_Folder;
};

} // namespace pyxa_sysext
