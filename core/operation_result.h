#pragma once
// Outcome of an operation that can fail in an expected way: a flag and a text for the user.

#include <string>
#include <utility>

namespace duskmere::core {

struct OperationResult {
    bool success = false;
    std::string message;  // UTF-8; empty on most successes

    static OperationResult Ok(std::string message = {}) { return {true, std::move(message)}; }
    static OperationResult Fail(std::string message) { return {false, std::move(message)}; }
};

}  // namespace duskmere::core
