#pragma once
// The values logs passes on to docker compose logs, checked first: what
// reaches Compose is a number, a duration or a date, never an option.

#include <string_view>

#include "base/error.hpp"

namespace qor::cmd {

// A non-negative whole number or "all".
Status CheckTail(std::string_view tail);
// A duration of hours, minutes and seconds ("10m", "2h", "1h30m", "90s") or
// an RFC 3339 date ("2026-02-17") or time ("2026-02-17T08:00:00Z",
// "2026-02-17T08:00:00.5-03:00"); a time without zone is the host's.
Status CheckSince(std::string_view since);

}  // namespace qor::cmd
