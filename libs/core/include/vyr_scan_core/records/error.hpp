#pragma once
// The error value of the core's I/O: the system's error, or a sentence of our own.
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace vyr_scan_core {

struct IoError {
    std::error_code code;  // empty when the error is not the operating system's
    std::string message;   // our own sentence; empty means the system's text

    static IoError from_errno(int e) { return {std::error_code(e, std::generic_category()), {}}; }
    static IoError other(std::string text) { return {{}, std::move(text)}; }
    std::string text() const { return message.empty() ? code.message() : message; }
};

template <class T>
using IoResult = tl::expected<T, IoError>;

}  // namespace vyr_scan_core
