/*
 * Sets up and starts a child process with its standard streams piped, then turns what can go wrong
 * and how it ended into the texts and JSON values that commands answer with. A failed start or an
 * absent pipe becomes a CommandError, whose text is the call's error.
 */
#include "child_commands.hpp"

namespace kelvro {

SpawnOptions piped_child_options(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::map<std::string, std::string>>& env) {
  SpawnOptions opt;
  opt.program = program;
  opt.args = args;
  if (env)
    for (const auto& [k, v] : *env) opt.env.emplace_back(k, v);
  opt.in = opt.out = opt.err = Stdio::Pipe;
  opt.kill_on_drop = true;
  return opt;
}

std::unique_ptr<ChildProcess> spawn_child(asio::any_io_executor ex, const SpawnOptions& opt,
                                          const std::string& error_prefix) {
  try {
    return ChildProcess::spawn(std::move(ex), opt);
  } catch (const SpawnError& e) {
    throw CommandError(error_prefix + e.what());
  }
}

std::unique_ptr<Pipe> required_pipe(std::unique_ptr<Pipe> pipe, const char* error) {
  if (!pipe) throw CommandError(error);
  return pipe;
}

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

awaitable<std::optional<ExitStatus>> wait_exit(ChildProcess& child) {
  try {
    co_return co_await child.wait();
  } catch (const std::exception&) {
    // A failed wait is treated as an exit without a status, so the caller can still report the
    // end.
    co_return std::nullopt;
  }
}

ojson exit_code_value(const std::optional<ExitStatus>& status) {
  // Presence is tested, not value: an exit code of 0 gives 0, not null.
  return status && status->code ? ojson(static_cast<std::int32_t>(*status->code)) : ojson(nullptr);
}

ojson id_record(std::uint64_t id) {
  ojson result = ojson::object();
  result["id"] = id;
  return result;
}

}  // namespace kelvro
