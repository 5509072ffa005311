#pragma once
// The setup wizard: fills the configuration interactively before an
// installation and hands back only a configuration the operator confirmed.
// It writes no file; the caller saves the configuration.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/terminal.hpp"
#include "config/config.hpp"
#include "net/tcp_probe.hpp"
#include "wizard/validators.hpp"

namespace qor::wizard {

// The stacks RunForStack has steps for, in table order: every catalogue
// stack once, in the catalogue's order.
std::vector<std::string_view> StackStepNames();

class Wizard {
 public:
  // Asks on `term` and logs to `logger`; works on `cfg` (owned by the
  // caller), or on a fresh default configuration when `cfg` is null.
  Wizard(base::Terminal& term, log::Logger& logger, config::Config* cfg);

  // The full flow: nine steps, summary, confirmation. Returns the wizard's
  // configuration on success.
  Result<config::Config*> RunFull();
  // The flow of one stack (database, s3, manager, worker, alert-report);
  // steps whose answers the configuration already holds are skipped, so
  // successive calls on one wizard ask each shared question once.
  Result<config::Config*> RunForStack(const std::string& stack);

  config::Config& cfg() { return *cfg_; }

  // The secrets this wizard generated (dotted keys: "tenant.admin_password",
  // "crypt.key", ...) that still hold the generated value. Nothing the
  // wizard prints shows a secret; the install shows a generated one once,
  // at its end, with where it is stored.
  const std::set<std::string>& Generated() const { return generated_; }
  // Secrets a previous run generated (a draft's), counted as generated here
  // too until the operator types another value.
  void AddGenerated(const std::set<std::string>& keys) { generated_.insert(keys.begin(), keys.end()); }

  // Seams for tests: the connection-test time limit and the random source.
  void SetConnectLimit(std::chrono::milliseconds limit) { connect_limit_ = limit; }
  void SetRandomSource(RandomSource r) { random_ = std::move(r); }

  // The steps.
  Status stepPlatform();
  Status stepTenant();
  Status stepManager();
  Status stepInfraManager();
  Status stepWorker();
  Status stepInfraWorker();
  Status stepAlertReport();
  Status stepInfraAlertReport();
  Status stepInfraDatabase();
  Status stepInfraS3();
  Status stepCryptKey();
  void printSummary();

  // Infrastructure dialogues: local container or external server, with a
  // connection test and retry for an external one.
  Status promptInfraService(const std::string& label, config::InfraServiceConfig& svc, bool with_db);
  Status promptExternalService(const std::string& label, config::InfraServiceConfig& svc, bool with_db);
  Status promptInfraMinIO();
  Status promptExternalMinIO();

 private:
  Result<config::Config*> confirm();
  // A new secret typed by the operator, asked twice until both agree; Enter
  // on a non-empty current value keeps it.
  Result<std::string> askNewSecret(const std::string& label, const std::string& current,
                                   const std::function<Status(const std::string&)>& validate = {});
  // Fills an empty secret with `n` random characters and remembers it as generated.
  Status generateInto(std::string& field, int n, const std::string& key);
  base::Terminal& T() const { return term_; }
  log::Logger& logger() const { return logger_; }

  base::Terminal& term_;
  log::Logger& logger_;
  std::unique_ptr<config::Config> owned_;
  config::Config* cfg_;
  std::chrono::milliseconds connect_limit_ = net::kConnectLimit;
  RandomSource random_ = SystemRandom;
  std::set<std::string> generated_;
};

inline Wizard New(base::Terminal& term, log::Logger& logger, config::Config* cfg) { return Wizard(term, logger, cfg); }

// The error of a summary the operator did not confirm
// ("configuracao cancelada pelo usuario"); recognisable with Is().
const Error& ErrCancelled();

// How the wizard shows a secret it holds (typed, kept or generated): masked
// entirely, never in part.
inline constexpr const char* kSecretShown = config::kMaskedSecret;

}  // namespace qor::wizard
