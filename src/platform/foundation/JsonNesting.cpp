/*
 * Checks that a JSON value nests no deeper than a limit, walking it with an explicit stack so that
 * deep input cannot exhaust the call stack.
 */
#include "NorviaPlatform/JsonNesting.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace norvia::platform {

namespace {

template <class J>
bool depthWithin(const J& root, std::size_t maxDepth) {
    std::vector<std::pair<const J*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [j, depth] = pending.back();
        pending.pop_back();
        if (!j->is_structured()) continue;
        // The root container counts as depth 1: [[1]] passes with maxDepth 2 and fails with 1,
        // while a bare scalar passes even with 0.
        if (depth > maxDepth) return false;
        for (auto it = j->begin(); it != j->end(); ++it)
            if (it->is_structured()) pending.emplace_back(&*it, depth + 1);
    }
    return true;
}

}  // namespace

bool jsonDepthWithin(const nlohmann::json& value, std::size_t maxDepth) { return depthWithin(value, maxDepth); }
bool jsonDepthWithin(const nlohmann::ordered_json& value, std::size_t maxDepth) { return depthWithin(value, maxDepth); }

}  // namespace norvia::platform
