#pragma once
// User and group names by id, read from /etc/passwd and /etc/group directly:
// the program is one static executable and cannot load the name-service
// modules the C library would use for getpwuid and getgrgid.

#include <sys/types.h>

#include <string>

namespace qor::base {

// The name of `uid` in `passwd_file`, or "" when it has none.
std::string UserName(uid_t uid, const std::string& passwd_file = "/etc/passwd");
// The name of `gid` in `group_file`, or "" when it has none.
std::string GroupName(gid_t gid, const std::string& group_file = "/etc/group");

}  // namespace qor::base
