#pragma once
// What an upgrade shows, shared by the tests that drive it through the
// action with a fake engine and those that run the installed binary: both
// must show the same plan.

#include <string>

#include "config/config.hpp"

namespace qor::testing {

// Where the platform's images live on the default registry.
inline const std::string kImageRepository = std::string(config::kDefaultImageRegistry) + "/qorvane/";

// The manager's part of a dry-run plan from tag stable to 2.0: its two images
// change, and its three application containers are recreated.
inline std::string ManagerPlanStableTo2() {
  const std::string& r = kImageRepository;
  return "\n=== Manager ===\n"
         "  Imagens:\n"
         "    " +
         r + "manager-frontend:stable -> " + r +
         "manager-frontend:2.0\n"
         "    " +
         r + "manager-api:stable -> " + r +
         "manager-api:2.0\n"
         "  Containers recriados: manager-frontend, manager-task, manager-api\n";
}

}  // namespace qor::testing
