#pragma once
// The database migrations of "sqlite:kelvro.db", in version order.
#include "services.hpp"

#include <vector>

namespace kelvro {

std::vector<fw::Migration> build_migrations();

}  // namespace kelvro
