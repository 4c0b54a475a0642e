#include "migrations.hpp"

namespace kelvro {

std::vector<fw::Migration> build_migrations() {
  // Filled with the ten schema migrations by the database work.
  return {};
}

}  // namespace kelvro
