#include "core/Attachments.h"

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"

namespace norvia {

namespace {

bool usableAsFileName(const std::string& identifier) {
    return identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos &&
           identifier != "." && identifier != "..";
}

using platform::ui::ImageSource;
using WriteResult = ImageSource::WriteResult;

// The steps around the image's PNG form: the new folder, the file written by `writePng` (which gives
// notAnImage when there is no PNG form after all), the attachment.
template <typename WritePng>
std::shared_ptr<platform::notifications::NotificationAttachment> attachPng(
    const std::string& identifier, const std::optional<platform::notifications::AttachmentOptions>& options,
    WritePng writePng) {
    auto& files = platform::FileManager::defaultManager();
    const std::string folder =
        files.temporaryDirectory() + "/" + platform::ProcessInfo::processInfo().globallyUniqueString();
    std::string error;
    if (!files.createDirectory(folder, true, &error, 0700)) {
        platform::console::print("error " + error);
        return nullptr;
    }

    const std::string fileName = identifier + ".png";
    const std::string filePath = folder + "/" + fileName;
    // Written as it is encoded: the encoded image is never held in memory beside its pixels.
    const WriteResult written = writePng(filePath);
    if (written != WriteResult::written) {
        files.removeItem(folder);
        if (written == WriteResult::cannotWrite) platform::console::print("error cannot write " + filePath);
        return nullptr;
    }

    auto attachment = platform::notifications::NotificationAttachment::make(fileName, filePath, options, &error);
    if (!attachment) {
        platform::console::print("error " + error);
        return nullptr;
    }
    return attachment;
}

}  // namespace

std::shared_ptr<platform::notifications::NotificationAttachment> createAttachment(
    const std::string& identifier, const platform::ui::Image& image,
    const std::optional<platform::notifications::AttachmentOptions>& options) {
    // The identifier names a file inside the new folder; it must not reach outside it.
    if (!usableAsFileName(identifier)) return nullptr;

    // Without pixels there is no PNG form and nothing to attach; asked first so no empty folder is
    // left behind.
    if (image.width() <= 0 || image.height() <= 0) return nullptr;

    return attachPng(identifier, options, [&image](const std::string& path) {
        return image.writePng(path) ? WriteResult::written : WriteResult::cannotWrite;
    });
}

std::shared_ptr<platform::notifications::NotificationAttachment> createAttachment(
    const std::string& identifier, const ImageSource& image,
    const std::optional<platform::notifications::AttachmentOptions>& options) {
    if (!usableAsFileName(identifier)) return nullptr;
    return attachPng(identifier, options, [&image](const std::string& path) { return image.writePng(path); });
}

}  // namespace norvia
