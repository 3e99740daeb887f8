/*
 * Wraps POSIX calls and std::filesystem so that file errors come back as false, an empty optional
 * or a shorter list, with a text where the caller passes an error string. The container, documents
 * and temporary folders are resolved on each call: a value set in the program wins over the
 * environment, which wins over a default. The mutex guards only those three settings; the file
 * operations run without it. Moves across file systems are built from a copy and a removal, and
 * atomic writes from a temporary file and a rename.
 */
#include "NorviaPlatform/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/foundation/ForkRule.h"

namespace norvia::platform {

namespace fs = std::filesystem;

namespace {

// Unset and empty variables look the same to callers, so both lead to the fallback.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeDirectory() {
    std::string h = env("HOME");
    return h.empty() ? std::string("/tmp") : h;
}

// "/data//" becomes "/data", while a lone "/" is kept because stripping it would leave an empty
// path.
std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string errnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

// Accepts a name only if it is a single path component, which keeps a group's folder directly
// under the container root.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A write may take fewer bytes than asked: if 4 of 10 are accepted, the next call starts at offset
// 4 with 6 left. On false, errno holds the cause, so callers must read it before another call
// changes it.
bool writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

FileManager& FileManager::defaultManager() {
    static FileManager* fm = [] {
        auto* made = new FileManager();
        forking::renewInChild(&made->m_);
        return made;
    }();
    return *fm;
}

void FileManager::setContainerRoot(const std::string& root) {
    std::lock_guard<std::mutex> lk(m_);
    if (root.empty()) containerRoot_.reset();
    else containerRoot_ = withoutTrailingSlash(root);
}

std::string FileManager::containerRoot() const {
    // The mutex is not recursive, so containerPath calls this without holding it.
    std::lock_guard<std::mutex> lk(m_);
    if (containerRoot_) return *containerRoot_;
    std::string e = env("NORVIA_CONTAINER_ROOT");
    if (!e.empty()) return withoutTrailingSlash(e);
    return homeDirectory() + "/.local/share/NorviaVaask/AppGroups";
}

std::optional<std::string> FileManager::containerPath(const std::string& groupIdentifier) {
    if (!isPlainName(groupIdentifier)) return std::nullopt;
    std::string path = containerRoot() + "/" + groupIdentifier;
    // Mode 0700 applies to folders made here; one that already exists keeps its own mode.
    if (!createDirectory(path, true, nullptr, 0700)) return std::nullopt;
    return path;
}

std::string FileManager::documentsDirectory() const {
    std::lock_guard<std::mutex> lk(m_);
    if (documents_) return *documents_;
    std::string e = env("NORVIA_DOCUMENTS_DIR");
    if (!e.empty()) return withoutTrailingSlash(e);
    return homeDirectory() + "/.local/share/NorviaVaask/Documents";
}

void FileManager::setDocumentsDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lk(m_);
    if (path.empty()) documents_.reset();
    else documents_ = withoutTrailingSlash(path);
}

std::string FileManager::temporaryDirectory() const {
    std::lock_guard<std::mutex> lk(m_);
    if (temporary_) return *temporary_;
    std::string t = withoutTrailingSlash(env("TMPDIR"));
    // A TMPDIR of "/" is treated like an unset one.
    if (t.empty() || t == "/") return "/tmp";
    return t;
}

void FileManager::setTemporaryDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lk(m_);
    if (path.empty()) temporary_.reset();
    else temporary_ = withoutTrailingSlash(path);
}

bool FileManager::createDirectory(const std::string& path, bool withIntermediates, std::string* error, unsigned mode) {
    if (path.empty()) {
        setError(error, "empty path");
        return false;
    }
    std::string target = withoutTrailingSlash(path);
    // Without intermediates, a folder that already exists is an error; with them it counts as
    // success.
    if (!withIntermediates) {
        if (::mkdir(target.c_str(), static_cast<mode_t>(mode)) == 0) return true;
        setError(error, errnoText("cannot create", target, errno));
        return false;
    }
    // Usually the folder is there already: one look instead of a failing mkdir per component.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return true;
    // Make each missing component in turn, so every folder made gets the mode asked for.
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" tries "/a", then, once no
        // slash is found, the whole "/a/b", and the loop ends.
        pos = target.find('/', pos + 1);
        std::string part = target.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) continue;
        int err = errno;
        // Whatever mkdir reported, a folder now in place is good enough, for instance when another
        // process has just made it. Something else under that name is reported as ENOTDIR.
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            err = ENOTDIR;
        }
        setError(error, errnoText("cannot create", part, err));
        return false;
    }
    return true;
}

bool FileManager::fileExists(const std::string& path, bool* isDirectory) const {
    struct stat st {};
    // stat follows symbolic links, so a link whose target is missing counts as not existing. The
    // isDirectory result is written on both paths.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        if (isDirectory) *isDirectory = false;
        return false;
    }
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::removeItem(const std::string& path, std::string* error) {
    std::error_code ec;
    // Looks at the link itself, not its target, so a dangling link can still be removed.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
        setError(error, "no such item " + path);
        return false;
    }
    fs::remove_all(path, ec);
    if (ec) {
        setError(error, "cannot remove " + path + ": " + ec.message());
        return false;
    }
    return true;
}

bool FileManager::moveItem(const std::string& from, const std::string& to, std::string* error) {
    std::error_code ec;
    // Checked first because rename would replace an existing file without notice.
    if (fs::exists(fs::symlink_status(to, ec))) {
        setError(error, "item exists " + to);
        return false;
    }
    fs::rename(from, to, ec);
    if (!ec) return true;
    // rename cannot cross file systems. The source is removed only after the whole copy succeeded;
    // if that removal fails, the result is false and both items exist.
    if (ec == std::errc::cross_device_link) {
        if (!copyItem(from, to, error)) return false;
        return removeItem(from, error);
    }
    setError(error, "cannot move " + from + ": " + ec.message());
    return false;
}

bool FileManager::copyItem(const std::string& from, const std::string& to, std::string* error) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) {
        setError(error, "item exists " + to);
        return false;
    }
    // Links are copied as links, so the copy does not pull in what they point to.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        setError(error, "cannot copy " + from + ": " + ec.message());
        return false;
    }
    return true;
}

std::vector<std::string> FileManager::contentsOfDirectory(const std::string& path) const {
    std::vector<std::string> out;
    std::error_code ec;
    // An error ends the loop and keeps the names read so far; a missing folder gives an empty
    // list.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting makes results repeatable; the bundle search
    // relies on this to pick the same match each time.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> FileManager::enumerateDirectory(const std::string& path) const {
    std::vector<std::string> out;
    std::error_code ec;
    fs::path base(path);
    // Entries are relative to the base, such as "sub" and "sub/b.txt". Linked folders are listed
    // but not entered.
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        out.push_back(it->path().lexically_relative(base).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> FileManager::contentsOfFile(const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Checks the opened descriptor, so the type belongs to the very file that is read. Folders and
    // devices give nullopt, while an empty regular file gives an empty string.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool FileManager::writeFile(const std::string& path, const std::string& bytes, bool atomically, std::string* error) {
    if (path.empty()) {
        setError(error, "empty path");
        return false;
    }
    if (!atomically) {
        // O_TRUNC empties the file at once, so a failed write leaves it incomplete. Mode 0600
        // counts only when the file is created.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            setError(error, errnoText("cannot open", path, errno));
            return false;
        }
        bool ok = writeAll(fd, bytes);
        // Saved before close, which may overwrite errno. A close error counts only if the write
        // succeeded, so the first cause is the one reported.
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) setError(error, errnoText("cannot write", path, err));
        return ok;
    }
    static std::atomic<unsigned long> counter{0};
    // The temporary file lies beside the target because rename needs the same file system. Process
    // id and counter keep concurrent writers apart, as in "f.tmp.412.0" and "f.tmp.412.1".
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        setError(error, errnoText("cannot open", tmp, errno));
        return false;
    }
    // Contents are flushed before the rename, so the target name is not switched to data still
    // waiting to be written.
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The rename replaces the target in one step, so readers see the old or the new contents, and
    // until then the old file is untouched. The result has the temporary file's mode, not the old
    // one's.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        setError(error, errnoText("cannot write", path, err));
    }
    return ok;
}

}  // namespace norvia::platform
