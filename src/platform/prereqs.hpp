#pragma once
// Host checks before a command runs: root, a supported distribution, Docker
// with its Compose plugin, and the tool's base directories; plus the
// automatic installation of Docker from Docker's own package repositories.

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

// Build-time settings (override with -D...).
#ifndef QOR_DOCKER_INSTALL_GUIDE_URL
#define QOR_DOCKER_INSTALL_GUIDE_URL "https://docs.docker.com/engine/install/"
#endif
#ifndef QOR_DOCKER_DOWNLOAD_URL
#define QOR_DOCKER_DOWNLOAD_URL "https://download.docker.com"
#endif

namespace qor::platform {

inline constexpr const char* kOSReleasePath = "/etc/os-release";
// Docker's public Engine installation guide, shown when Docker must be installed by hand.
inline constexpr const char* kDockerInstallGuideURL = QOR_DOCKER_INSTALL_GUIDE_URL;
// Docker's public package download server (no trailing slash).
inline constexpr const char* kDockerDownloadURL = QOR_DOCKER_DOWNLOAD_URL;

Status CheckRoot();

// Accepts or refuses the distribution named in os-release.
Status CheckOS();
Status CheckOS(const std::string& os_release_path);

// Each asks the host afresh; a command that cannot run counts as "no".
bool IsDockerInstalled(base::ProcessRunner& runner);
bool IsDockerRunning(base::ProcessRunner& runner);
bool IsDockerComposeAvailable(base::ProcessRunner& runner);
// "nao instalado", "instalado, daemon parado", "instalado, sem docker-compose-plugin" or "ok".
std::string DockerStatus(base::ProcessRunner& runner);

// Installs Docker Engine and its plugins for the host's family, enables the
// daemon and prints the installed version. Progress goes to the terminal.
Status InstallDocker(const base::Context& ctx);
Status InstallDocker(const base::Context& ctx, const std::string& os_release_path);

// Creates the six base directories of the layout (0750, existing ones untouched).
Status EnsureDirectories();
Status EnsureDirectories(const config::Paths& paths);

// "debian", "rhel" or "" (unknown ID or unreadable file).
std::string detectDistroFamily(const std::string& os_release_path = kOSReleasePath);

// The shell lines of the two repository steps on Debian-family hosts.
std::string debianKeyCommand();
std::string debianRepoCommand();

}  // namespace qor::platform
