#pragma once
// Pieces shared by backup and restore of the object storage and databases:
// the MinIO client shell lines and the docker calls around them.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "config/config.hpp"

namespace qor::backup {

// The MinIO secret key reaches the containers through this environment
// variable (docker's `-e NAME` takes the value from the client's own
// environment), so it never appears on a command line or in a log record.
inline constexpr const char* kSecretKeyVar = "QOR_S3_SECRET_KEY";

// The image of the throw-away client container and where the local MinIO
// server listens inside its own container (the containers are the catalogue's).
inline constexpr const char* kMcImage = "minio/mc:latest";
inline constexpr const char* kLocalMinioURL = "http://127.0.0.1:9000";

// The shell line that runs `mc <command>` (a command naming `alias`) with the
// alias pointing at `url` with the configured keys, every configured value one
// literal shell word. The secret key goes from kSecretKeyVar to mc's standard
// input (`mc alias set ALIAS URL ACCESS` reads it there), never onto any
// process's argument list: a process list of the host shows the arguments of
// the processes in its containers too. MC_HOST_<alias> would also keep it off
// the arguments, but mc releases read its credentials differently (older ones
// undo percent escapes, newer ones take the text as it stands and read a
// second colon as the start of a session token), so no one spelling of an
// arbitrary secret works with every release. The alias lives in a private
// configuration directory, `configDir`, removed with it when the line ends,
// whatever the outcome; the line's status is that of the mc commands.
std::string mcLine(const std::string& alias, const std::string& url, const config::InfraServiceConfig& minio,
                   const std::string& configDir, const std::string& command);

// `docker exec -e QOR_S3_SECRET_KEY <container> sh -c <line>` with output
// collected together and the secret in the child's environment.
base::Command mcExec(const std::string& container, const std::string& line, const config::InfraServiceConfig& minio);

// `docker run --rm -e QOR_S3_SECRET_KEY -v <volume> --entrypoint sh minio/mc:latest -c <line>`:
// the client image's own entrypoint is mc, so the shell is made the entrypoint.
base::Command mcRun(const std::string& volume, const std::string& line, const config::InfraServiceConfig& minio);

// "<prefix>: <collected output trimmed>: <error>" keeping the error as cause.
Error commandError(std::string_view prefix, const base::ProcessOutput& out);

}  // namespace qor::backup
