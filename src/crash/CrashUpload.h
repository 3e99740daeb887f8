// The upload of stored crash records: the request of one record and the pass over the log folder.
#pragma once

#include <memory>
#include <optional>

#include "NorviaPlatform/OperationQueue.h"
#include "NorviaPlatform/URLSession.h"
#include "crash/ZqCrashLogFile.h"

namespace norvia::crash {

// The upload request of a record: POST <base>/post.php?ver=..&addr=..&code=.. with the form body
// "stack=" + the form-encoded Base64 of the stack text. Absent without a record or a usable base URL.
//
// The stack text is "type:<type>\n<info>\n<frames joined by \n>"; a record with a reason (an uncaught
// exception) has "reason:<reason>" in the place of the info, after it when both are present.
std::optional<platform::URLRequest> requestWithZqCrashLogFile(const ZqCrashLogFile* record);

// What ZqCrashReporter::reportLogs() does; returns the queue that runs the uploads.
std::shared_ptr<platform::OperationQueue> startCrashUploads();

}  // namespace norvia::crash
