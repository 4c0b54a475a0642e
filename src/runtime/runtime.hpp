#pragma once
// Runtime locations, uv probes and package installation.
#include "command.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kelvro {

ojson check_uv_version(Invocation& inv);
ojson resolve_runtime_locations(Invocation& inv);
awaitable<ojson> install_pip_packages(Invocation& inv);

// The package indexes uv tries in turn: two mirrors of the main public index, then the main
// public index itself.
inline constexpr std::array<std::string_view, 3> PIP_INDEX_URLS = {
    "https://mirrors.aliyun.com/pypi/simple",
    "https://pypi.tuna.tsinghua.edu.cn/simple",
    "https://pypi.org/simple",
};

// True for a requirement whose name part is one of the packages that would shadow the
// standard library of Python 3.10+ (or that are obsolete there).
bool is_stdlib_shadow_package(std::string_view requirement);

}  // namespace kelvro
