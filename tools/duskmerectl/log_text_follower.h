#pragma once
// Tells which part of the server log buffer is new since the last look. The buffer keeps only its newest
// characters: once full it loses text at the front while it gains text at the back, so its length alone does
// not say what was added. The new text is what follows the longest tail of the previous copy that the
// current copy begins with. Header only, so the tool's test uses it without linking the tool.

#include <string>
#include <string_view>
#include <utility>

namespace duskmere::ctl {

// The text appended between two copies of the buffer; all of current when they share nothing.
inline std::string_view NewLogText(std::string_view previous, std::string_view current) {
    if (current.starts_with(previous)) return current.substr(previous.size());
    if (current.empty()) return {};
    // Candidates start where previous holds current's first byte; most fail at once, and the first that
    // matches to previous's end is the longest overlap.
    for (std::size_t start = previous.find(current.front(), 1); start != std::string_view::npos;
         start = previous.find(current.front(), start + 1)) {
        const std::string_view tail = previous.substr(start);
        if (current.starts_with(tail)) return current.substr(tail.size());
    }
    return current;
}

class LogTextFollower {
  public:
    // The text added since the previous call (everything on the first call).
    std::string Next(std::string current) {
        std::string added(NewLogText(previous_, current));
        previous_ = std::move(current);
        return added;
    }

  private:
    std::string previous_;
};

}  // namespace duskmere::ctl
