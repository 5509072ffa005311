#pragma once
// The order in which an install brings its stacks up: in waves of stacks
// that do not depend on each other. The stacks that serve their data
// services to the others come first, then the stack that holds the tenants
// (the others register with it), then the rest. The stacks of one wave are
// brought up at the same time; the next wave starts once the whole wave is
// healthy. Within a wave, and in whatever the operator reads, the order is
// the catalogue's.

#include <vector>

#include "base/error.hpp"
#include "base/stacks.hpp"
#include "service/manager.hpp"

namespace qor::setup {

using Wave = std::vector<const base::StackEntry*>;

// `stacks` grouped in waves, each in catalogue order; empty waves are left out.
std::vector<Wave> StartWaves(const std::vector<const base::StackEntry*>& stacks);

// `up -d` of every stack of `wave` at the same time (its images as
// `built` says); returns once every one has finished. The outcome names
// each stack that failed, in catalogue order, with its error.
Status UpTogether(service::Manager& mgr, const service::BuiltSet& built, const Wave& wave);

}  // namespace qor::setup
