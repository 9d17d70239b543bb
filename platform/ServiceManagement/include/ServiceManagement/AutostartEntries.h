#pragma once

// The session's login items: the desktop entries of the user's XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), each starting one program at login.
// The main-application service (ServiceManagement.h) keeps its registration there too, so both
// views of launch at login see the same items.

#include <string>
#include <vector>

namespace autostart {

struct SEntry
{
    std::string path;    // the entry's file
    std::string program; // the program that Exec starts; empty when it names no absolute path
    bool enabled = true; // false when the user switched it off (Hidden, or the desktop's own key)
};

// The autostart folder; empty when neither XDG_CONFIG_HOME nor a home folder is known.
std::string Folder();

// The entries of the folder (a missing folder has none). False when the folder cannot be read.
bool List(std::vector<SEntry>& entries);
// One entry; false when the file cannot be read.
bool Read(const std::string& path, SEntry& entry);

// Writes, atomically, an entry named `fileName` (a plain file name ending in ".desktop") in the
// folder, which is made when missing. The entry starts `program` (an absolute path, quoted as
// the desktop entry format asks) and shows `name`. Returns 0 or an errno value.
int Write(const std::string& fileName, const std::string& name, const std::string& program);
// Writes a new entry for `program`, named after the program's file name. 0 or an errno value.
int Add(const std::string& program);
// Returns 0 or an errno value.
int Remove(const SEntry& entry);

// The program of this process (/proc/self/exe), or the one a test set.
std::string CurrentProgram();
void SetCurrentProgramForTesting(const std::string& program);

} // namespace autostart
