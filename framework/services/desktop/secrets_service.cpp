// The secrets service ("secrets"): values that must not be kept in the clear (the sensitive
// options of plugins) in the desktop's protected storage.
//
//   get    {service?, key}         -> the value, or null when none is stored
//   set    {service?, key, value}  -> null
//   delete {service?, key}         -> null (also when nothing was stored)
//
// `service` names the owner of the value (a plugin's name); without it the value belongs to
// the application itself (the empty name).
#include "secrets_store.hpp"
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

namespace {

class SecretsService : public CommandService {
 public:
  explicit SecretsService(App& app) : CommandService("secrets") {
    auto file = app.headless() ? app.option("secrets-file") : std::nullopt;
    if (file)
      store_ = make_file_secret_store(*file);
    else
      store_ = make_libsecret_store(app.context().identifier.empty() ? "com.kelvro.app" : app.context().identifier);

    on_async("get", [this](ServiceCall& c) -> awaitable<ojson> {
      std::string service = service_of(c), key = key_of(c);
      // The work is named before it is awaited (GCC 12 destroys temporaries of a co_await twice).
      auto work = [this, service, key] { return store_->get(service, key); };
      auto v = co_await run_blocking(std::move(work));
      co_return v ? ojson(*v) : ojson(nullptr);
    });
    on_async("set", [this](ServiceCall& c) -> awaitable<ojson> {
      std::string service = service_of(c), key = key_of(c);
      std::string value = str_arg(c, "value");
      auto work = [this, service, key, value] { store_->set(service, key, value); };
      co_await run_blocking(std::move(work));
      co_return nullptr;
    });
    on_async("delete", [this](ServiceCall& c) -> awaitable<ojson> {
      std::string service = service_of(c), key = key_of(c);
      auto work = [this, service, key] { store_->remove(service, key); };
      co_await run_blocking(std::move(work));
      co_return nullptr;
    });
  }

 private:
  static std::string service_of(const ServiceCall& c) { return opt_str_arg(c, "service").value_or(""); }
  static std::string key_of(const ServiceCall& c) {
    std::string key = str_arg(c, "key");
    if (key.empty()) throw ServiceError("invalid args for command " + c.command + ": `key` must not be empty");
    return key;
  }

  std::unique_ptr<SecretStore> store_;
};

}  // namespace

std::unique_ptr<Service> make_secrets_service(App& app) { return std::make_unique<SecretsService>(app); }

}  // namespace kelvro::fw
