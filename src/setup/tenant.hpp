#pragma once
// Provisioning of the configured tenant inside the API container, through
// the application's management commands run with `docker exec`.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/config.hpp"

namespace qor::setup {

inline constexpr const char* kAPIContainer = "manager-api";
inline constexpr const char* kAppDir = "/opt/app";
inline constexpr const char* kAppPython = "/opt/app/venv/bin/python";
// Placeholder e-mail given to the tenant's administrator.
inline constexpr const char* kAdminEmail = "admin@localhost";
inline constexpr std::chrono::seconds kPollInterval{3};

std::string TenantSchema(const std::string& slug);  // "tenant_" + slug
using config::TenantDomain;

// One provisioning step's outcome.
struct TenantSetupResult {
  std::string Step;
  bool Success = false;
  std::string Output;               // combined output, trimmed
  std::optional<qor::Error> Error;  // set when the step failed
};

// Polls `docker inspect` every 3 s (clock seam) until the container runs and
// is healthy or has no health check; "container %s nao ficou pronto em %v".
Status WaitForContainer(base::ProcessRunner& runner, base::Clock& clock, const std::string& name,
                        std::chrono::milliseconds limit);

// The four provisioning steps in order, stopping at the first failure.
// `results` receives one entry per step run; the failing step's error is
// also returned.
Status RunTenantSetup(base::ProcessRunner& runner, log::Logger& logger, const std::string& slug,
                      const std::string& admin_user, const std::string& admin_password,
                      std::vector<TenantSetupResult>& results);

// Initialises the default data of every active tenant (failures of single
// tenants only show in the command's output, which is not returned).
Status InitializeAllTenants(base::ProcessRunner& runner);

// The command line an operator can paste to create the tenant by hand: a
// docker exec running bash -c with one quoted script, the slug quoted inside
// it whenever it is not plain, so that any slug reaches the command as one
// word at both shell levels.
std::string ManualTenantCommand(const std::string& slug);

// Reads (creating when missing) the server UUID of the tenant's schema.
Result<std::string> FetchUUIDServer(base::ProcessRunner& runner, const std::string& slug);

}  // namespace qor::setup
