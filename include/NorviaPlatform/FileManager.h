// The file manager: app-group containers, the Documents and temporary directories, and the few file
// operations the SDK needs. Paths are absolute std::string paths; byte buffers are std::string.
//
// Defaults (each can be replaced by the host or a test at any time; all members are thread-safe):
//   container root   $NORVIA_CONTAINER_ROOT, else $HOME/.local/share/NorviaVaask/AppGroups
//   documents        $NORVIA_DOCUMENTS_DIR, else $HOME/.local/share/NorviaVaask/Documents
//   temporary        $TMPDIR, else /tmp
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Export.h"

namespace norvia::platform {

class NORVIA_PLATFORM_API FileManager {
public:
    static FileManager& defaultManager();

    // Root under which app-group containers live. An empty root restores the default.
    void setContainerRoot(const std::string& root);
    std::string containerRoot() const;
    // <root>/<groupIdentifier>, created (mode 0700, with the root) on demand. Absent when the
    // identifier is not a plain name (empty, ".", "..", or holding '/' or NUL) or the folder cannot be
    // made.
    std::optional<std::string> containerPath(const std::string& groupIdentifier);

    // The app's Documents directory (not created by this call). An empty path restores the default.
    std::string documentsDirectory() const;
    void setDocumentsDirectory(const std::string& path);
    // The temporary directory, without a trailing '/'. An empty path restores the default.
    std::string temporaryDirectory() const;
    void setTemporaryDirectory(const std::string& path);

    // Creates the folder. With withIntermediates, missing parents are made too and an existing folder
    // counts as success; without it, the parent must exist and the folder must not. Folders made
    // here get `mode` (narrowed by the umask); pass 0700 for folders that hold private data.
    bool createDirectory(const std::string& path, bool withIntermediates, std::string* error = nullptr,
                         unsigned mode = 0755);
    // True when something exists at the path (symbolic links followed); isDirectory tells whether
    // it is a folder.
    bool fileExists(const std::string& path, bool* isDirectory = nullptr) const;
    // Removes a file, or a folder with everything in it (links are removed, not followed). Fails
    // when nothing is there.
    bool removeItem(const std::string& path, std::string* error = nullptr);
    // Moves (renames, or copies then removes across file systems); fails when the target exists.
    bool moveItem(const std::string& from, const std::string& to, std::string* error = nullptr);
    // Copies a file or a folder tree; fails when the target exists.
    bool copyItem(const std::string& from, const std::string& to, std::string* error = nullptr);
    // Names in the folder, sorted; empty when it cannot be read.
    std::vector<std::string> contentsOfDirectory(const std::string& path) const;
    // Relative paths of everything below the folder (folders and files, recursive, links not
    // followed), sorted.
    std::vector<std::string> enumerateDirectory(const std::string& path) const;
    // The file's bytes; absent when it is not a readable regular file.
    std::optional<std::string> contentsOfFile(const std::string& path) const;
    // Writes the bytes. Atomically: to a temporary file in the same folder, flushed, then renamed
    // over the target, so readers see the old or the new contents, never a part. New files get mode
    // 0600 (files written through here hold the app's private data).
    bool writeFile(const std::string& path, const std::string& bytes, bool atomically, std::string* error = nullptr);

private:
    FileManager() = default;
    mutable std::mutex m_;
    std::optional<std::string> containerRoot_, documents_, temporary_;
};

}  // namespace norvia::platform
