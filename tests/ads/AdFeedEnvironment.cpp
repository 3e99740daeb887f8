// The ad tests' one feed server, installed for the whole program before any test (see AdFeed.h).
#include "AdFeed.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kFeedEnvironment =
    ::testing::AddGlobalTestEnvironment(new norvia::test::AdFeed::Environment);

}  // namespace
