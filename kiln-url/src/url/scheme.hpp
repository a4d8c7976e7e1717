#pragma once
// The special schemes (those whose URLs always have a host and a path made
// of segments) and their default ports.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiln_url::detail {

// True for "ftp", "file", "http", "https", "ws" and "wss".
[[nodiscard]] bool is_special_scheme(std::string_view scheme) noexcept;

// 21 for ftp, 80 for http and ws, 443 for https and wss; nothing otherwise.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace kiln_url::detail
