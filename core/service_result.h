#pragma once
// Result of a remote or sync operation: a flag, the payload, a text for the user and a code (the HTTP status of a
// reply, 200 for other successes, 0 when no status applies).

#include <cstdint>
#include <string>
#include <utility>

namespace duskmere::core {

template <typename T>
struct ServiceResult {
    bool success = false;
    T value{};
    std::string message;
    std::uint32_t code = 0;

    static ServiceResult Ok(T value, std::uint32_t code = 200) { return {true, std::move(value), {}, code}; }
    static ServiceResult Fail(std::string message, std::uint32_t code = 0) { return {false, T{}, std::move(message), code}; }
};

}  // namespace duskmere::core
