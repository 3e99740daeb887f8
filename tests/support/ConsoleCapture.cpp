/*
 * Puts a sink on the platform console that stores lines in shared, locked state, and gives the
 * earlier sink back on destruction.
 */
#include "ConsoleCapture.h"

namespace norvia::test {

ConsoleCapture::ConsoleCapture() : state_(std::make_shared<State>()) {
    previous_ = platform::console::setSink([state = state_](std::string_view line) {
        std::lock_guard<std::mutex> lk(state->m);
        state->lines.emplace_back(line);
    });
}

// Nested captures must end in reverse order of creation, or this puts back the sink of one already
// gone.
ConsoleCapture::~ConsoleCapture() { platform::console::setSink(std::move(previous_)); }

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->lines;
}

std::string ConsoleCapture::text() const {
    std::lock_guard<std::mutex> lk(state_->m);
    std::string out;
    for (const auto& l : state_->lines) out += l + "\n";
    return out;
}

// Searches the joined text, so a needle may span two lines.
bool ConsoleCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

void ConsoleCapture::clear() {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->lines.clear();
}

}  // namespace norvia::test
