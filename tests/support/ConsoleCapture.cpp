#include "ConsoleCapture.h"

namespace norvia::test {

ConsoleCapture::ConsoleCapture() {
    previous_ = platform::console::setSink([this](std::string_view line) {
        std::lock_guard<std::mutex> lk(m_);
        lines_.emplace_back(line);
    });
}

ConsoleCapture::~ConsoleCapture() { platform::console::setSink(std::move(previous_)); }

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
}

std::string ConsoleCapture::text() const {
    std::lock_guard<std::mutex> lk(m_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

bool ConsoleCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

void ConsoleCapture::clear() {
    std::lock_guard<std::mutex> lk(m_);
    lines_.clear();
}

}  // namespace norvia::test
