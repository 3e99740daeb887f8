#include "TempAppGroup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"

namespace norvia::test {

using platform::Bundle;
using platform::FileManager;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

struct Hooks {
    std::mutex m;
    std::vector<std::function<void()>> list;
};

Hooks& hooks() {
    static Hooks* h = new Hooks();
    return *h;
}

// On a memory file system where there is one: real files, real SQLite databases (WAL needs only
// mmap of its index file, which tmpfs has) and real processes, without the disk's flush latency.
std::string tempBase() {
    if (::access("/dev/shm", W_OK | X_OK) == 0 && FileManager::defaultManager().fileExists("/dev/shm"))
        return "/dev/shm";
    return FileManager::defaultManager().temporaryDirectory();
}

std::string makeTempRoot() {
    std::string base = tempBase();
    std::string tmpl = base + "/norvia-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp failed under " << base;
        return base;
    }
    return std::string(buf.data());
}

}  // namespace

void TempAppGroup::addResetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(hooks().m);
    hooks().list.push_back(std::move(hook));
}

void TempAppGroup::runResetHooks() {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> lk(hooks().m);
        copy = hooks().list;
    }
    for (auto& h : copy) h();
}

TempAppGroup::TempAppGroup(std::string hostBundleId) : hostBundleId_(std::move(hostBundleId)) {
    auto& fm = FileManager::defaultManager();
    savedContainerRoot_ = fm.containerRoot();
    savedDocuments_ = fm.documentsDirectory();
    savedTemporary_ = fm.temporaryDirectory();
    savedMainBundle_ = Bundle::mainBundlePathSetting();

    root_ = makeTempRoot();
    containerRoot_ = root_ + "/AppGroups";
    documents_ = root_ + "/Documents";
    temporary_ = root_ + "/tmp";
    appBundle_ = root_ + "/Host.app";
    for (const auto& d : {containerRoot_, documents_, temporary_}) fm.createDirectory(d, true, nullptr, 0700);
    fm.setContainerRoot(containerRoot_);
    fm.setDocumentsDirectory(documents_);
    fm.setTemporaryDirectory(temporary_);
    writeInfoPlist(appBundle_, PlistDictionary{{"CFBundleIdentifier", hostBundleId_},
                                               {"CFBundleShortVersionString", "1.0"},
                                               {"CFBundleName", "Host"}});
    useMainBundle(appBundle_);
}

TempAppGroup::~TempAppGroup() {
    auto& fm = FileManager::defaultManager();
    fm.setContainerRoot(savedContainerRoot_);
    fm.setDocumentsDirectory(savedDocuments_);
    fm.setTemporaryDirectory(savedTemporary_);
    Bundle::setMainBundlePath(savedMainBundle_);
    runResetHooks();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string TempAppGroup::makeExtension(const std::string& name, const std::string& identifier) const {
    std::string dir = appBundle_ + "/PlugIns/" + name + ".appex";
    writeInfoPlist(dir,
                   PlistDictionary{{"CFBundleIdentifier", identifier.empty() ? hostBundleId_ + "." + name : identifier},
                                   {"CFBundleShortVersionString", "1.0"}});
    return dir;
}

void TempAppGroup::writeInfoPlist(const std::string& dir, const PlistDictionary& info) {
    auto& fm = FileManager::defaultManager();
    ASSERT_TRUE(fm.createDirectory(dir, true));
    auto xml = PlistValue(info).toXML();
    ASSERT_TRUE(xml.has_value());
    ASSERT_TRUE(fm.writeFile(dir + "/Info.plist", *xml, true));
}

void TempAppGroup::setHostInfo(const PlistDictionary& extra) const {
    PlistDictionary info{
        {"CFBundleIdentifier", hostBundleId_}, {"CFBundleShortVersionString", "1.0"}, {"CFBundleName", "Host"}};
    for (const auto& [k, v] : extra) info.insert_or_assign(k, v);
    writeInfoPlist(appBundle_, info);
    useMainBundle(appBundle_);
}

void TempAppGroup::useMainBundle(const std::string& dir) const {
    Bundle::setMainBundlePath(dir);
    runResetHooks();
}

}  // namespace norvia::test
