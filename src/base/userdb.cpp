/*
 * Finds a name by reading the whole colon-separated account file on every call and taking the
 * first matching line; an unreadable file gives the same empty name as an unknown id.
 */
#include "base/userdb.hpp"

#include <charconv>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace qor::base {

namespace {

// "name:x:id:..." lines; the first line whose third field is `id`.
std::string nameById(const std::string& path, unsigned long id) {
  auto text = ReadFile(path);
  if (!text) return "";
  for (const auto& line : SplitLines(*text)) {
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    auto f = Split(line, ':');
    if (f.size() < 3 || f[0].empty()) continue;
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), v);
    // The parse must end exactly at the field's end, so "10a" does not pass for 10.
    if (ec == std::errc() && p == f[2].data() + f[2].size() && !f[2].empty() && v == id) return f[0];
  }
  return "";
}

}  // namespace

std::string UserName(uid_t uid, const std::string& passwd_file) { return nameById(passwd_file, uid); }
std::string GroupName(gid_t gid, const std::string& group_file) { return nameById(group_file, gid); }

}  // namespace qor::base
