#pragma once
// The configuration side of an install without questions: what the wizard
// would generate is generated, and everything it would ask is checked at
// once, so that a prepared file either installs or lists all it lacks.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "wizard/validators.hpp"

namespace qor::setup {

// Fills what the wizard generates for `stacks` where `cfg` leaves it empty:
// the encryption key, the tenant administrator's password, the passwords of
// the local databases and Redis servers and the local MinIO secret key. As
// the wizard does, the standalone database and s3 stacks set their services
// to local, the manager's URLs follow the HTTPS port and the worker's URL
// defaults to the manager's. Returns the keys it generated a secret for.
Result<std::vector<std::string>> FillGenerated(config::Config& cfg, const std::vector<std::string>& stacks,
                                               const wizard::RandomSource& random = wizard::SystemRandom);

// Fills the secrets `cfg` leaves empty from an installed configuration: the
// encryption key, the tenant administrator's password and every service's
// password and secret key. A prepared file without secrets never replaces
// the ones the installed data depends on. Returns the keys taken over.
std::vector<std::string> InheritSecrets(config::Config& cfg, const config::Config& installed);

// Every missing or invalid value an install of `stacks` needs, one text
// each ("tenant.slug eh obrigatorio"); empty when the record is complete.
// The record's own validation comes first, then what the wizard would ask.
std::vector<std::string> UnattendedProblems(const config::Config& cfg, const std::vector<std::string>& stacks);

// The stacks the per-stack unattended rules are written for, in table order:
// every catalogue stack once, in the catalogue's order.
std::vector<std::string_view> StackRuleNames();

}  // namespace qor::setup
