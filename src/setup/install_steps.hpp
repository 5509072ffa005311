#pragma once
// The install command's steps that prepare the per-service directories and
// .env files and provision the tenant, with their operator output.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "setup/directories.hpp"

namespace qor::setup {

// Creates the service directories under a spinner and lists them.
Status stepCreateDirectories(base::Context& ctx, const std::vector<ServiceDir>& rows, const std::string& base);

// What to do with a service's existing .env file: ask the operator, or the
// same answer for every service without asking.
enum class EnvPolicy { Ask, Keep, Overwrite, Backup };
// "keep", "overwrite" or "backup" (the words of install --env).
Result<EnvPolicy> ParseEnvPolicy(const std::string& word);

// For each row with an existing .env: overwrite, back up, or keep it and
// leave the service out, as the operator answers or as `policy` says.
// Returns the rows still to be configured, in order.
Result<std::vector<ServiceDir>> stepHandleEnvFiles(base::Context& ctx, const std::vector<ServiceDir>& rows,
                                                   EnvPolicy policy = EnvPolicy::Ask);

// The .env text of one service. A value that the file could not hold as it
// is (a control character) is an error naming the variable.
Result<std::string> generateEnvContent(const config::Config& cfg, const ServiceDir& row);

// Waits for manager-api and provisions the configured tenant when the
// manager stack is among `stacks`; every failure becomes printed guidance.
Status stepTenantSetup(base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& stacks);

}  // namespace qor::setup
